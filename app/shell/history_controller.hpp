// The history page's controller: it owns the page and reads the history file into
// it each time the page is shown; a recorded container goes to the restore form.
#pragma once

#include <QObject>

#include "shell/main_window.hpp"

class QWidget;

namespace vdr::ui {

class HistoryPage;
class RestoreController;

class HistoryController : public QObject {
    Q_OBJECT

  public:
    HistoryController(MainWindow& window, RestoreController& restore);
    ~HistoryController() override;
    HistoryController(const HistoryController&) = delete;
    HistoryController& operator=(const HistoryController&) = delete;

    [[nodiscard]] HistoryPage* page() const { return _page; }
    // The page inside its scroll area, as the stack holds it.
    [[nodiscard]] QWidget* container() const { return _container; }

    // Rereads the history file into the page.
    void _refresh_history();

  private:
    MainWindow& _w;
    RestoreController& _restore;
    HistoryPage* _page = nullptr;
    QWidget* _container = nullptr;
};

}  // namespace vdr::ui
