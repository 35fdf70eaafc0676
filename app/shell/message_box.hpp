// Themed message boxes. Every warning, information and critical box of the application
// goes through MessageBox, which dispatches to the themed dialog once
// _veldran_install_messagebox_override() has run (main does so at start-up).
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QWidget;

namespace vdr::ui {

using StandardButton = QMessageBox::StandardButton;
using StandardButtons = QMessageBox::StandardButtons;

// The themed dialog: violet header, message, right-aligned French buttons. Gives the
// code of the button pressed, Ok when closed otherwise. `kind`, `title` and
// `default_button` do not change what is shown.
[[nodiscard]] StandardButton _veldran_message_box(
    QWidget* parent, const QString& kind, const QString& title, const QString& text,
    std::optional<StandardButtons> buttons = std::nullopt,
    StandardButton default_button = QMessageBox::NoButton);

// Same arguments and codes as QMessageBox::warning / information / critical.
StandardButton _veldran_qwarning(QWidget* parent, const QString& title, const QString& text,
                                 StandardButtons buttons = QMessageBox::Ok,
                                 StandardButton defaultButton = QMessageBox::NoButton);
StandardButton _veldran_qinformation(QWidget* parent, const QString& title, const QString& text,
                                     StandardButtons buttons = QMessageBox::Ok,
                                     StandardButton defaultButton = QMessageBox::NoButton);
StandardButton _veldran_qcritical(QWidget* parent, const QString& title, const QString& text,
                                  StandardButtons buttons = QMessageBox::Ok,
                                  StandardButton defaultButton = QMessageBox::NoButton);

// Routes MessageBox's three entry points to the themed functions above.
void _veldran_install_messagebox_override();

// The application's entry points for boxes (Qt's standard dialogs until the override
// is installed).
class MessageBox {
  public:
    static StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                  StandardButtons buttons = QMessageBox::Ok,
                                  StandardButton defaultButton = QMessageBox::NoButton);
    static StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                      StandardButtons buttons = QMessageBox::Ok,
                                      StandardButton defaultButton = QMessageBox::NoButton);
    static StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                   StandardButtons buttons = QMessageBox::Ok,
                                   StandardButton defaultButton = QMessageBox::NoButton);
};

// One themed box as it was shown.
struct ShownBox {
    QString kind;
    QString title;  // the caller's title (never displayed)
    QString text;
    QStringList buttons;  // labels, left to right
    StandardButton answer = QMessageBox::Ok;
};

// Lets tests answer themed boxes without a person. While answers are queued, each box
// is built, recorded and answered with the next queued code instead of being run.
// While recording, every themed box (answered or run) is recorded.
class MessageBoxSeam {
  public:
    static void setNextAnswer(StandardButton answer);
    static void setRecording(bool on);
    [[nodiscard]] static std::vector<ShownBox> shown();
    // Clears the queue and the record and stops recording.
    static void reset();
    [[nodiscard]] static std::optional<StandardButton> takeNextAnswer();
    static void record(ShownBox box);
};

}  // namespace vdr::ui
