// The window's file dialogs behind one seam. Tests queue the answer of the next
// dialog (a path, or an empty text for a cancelled dialog) and read what was
// asked; no real dialog opens while an answer is queued.
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace vdr::ui {

class FileDialog {
  public:
    enum class Kind { ExistingDirectory, OpenFile };

    struct Request {
        Kind kind;
        QString caption;
        QString directory;
        QString filter;
    };

    // Modal existing-folder dialog; empty when cancelled.
    [[nodiscard]] static QString getExistingDirectory(QWidget* parent, const QString& caption,
                                                      const QString& directory = {});
    // Modal open-file dialog; empty when cancelled.
    [[nodiscard]] static QString getOpenFileName(QWidget* parent, const QString& caption,
                                                 const QString& directory, const QString& filter);

    // The answer of the next dialog of either kind, used once. An empty text
    // answers as a cancelled dialog.
    static void setNextFileName(const QString& answer);
    static void setNextDirName(const QString& answer) { setNextFileName(answer); }
    // Forgets a queued answer and the recorded request.
    static void reset();
    // The last dialog asked for, while answers are queued by tests.
    [[nodiscard]] static std::optional<Request> lastRequest();
};

}  // namespace vdr::ui
