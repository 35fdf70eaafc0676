// The history page's controller: it owns the page and the runner that reads the
// history file (off the user-interface thread) each time the page is shown, and that
// forgets a record or deletes a container when the person asks and confirms. A
// recorded container goes to the restore form.
#pragma once

#include <QMetaType>
#include <QObject>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/history_entries.hpp"
#include "shell/main_window.hpp"

class QWidget;

namespace vdr::ui {

class HistoryPage;
class OperationRunner;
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

    // Rereads the history file into the page, on the runner; history_loaded() once shown.
    void _refresh_history();
    // The time of the newest backup the history showed last; absent when it holds none.
    [[nodiscard]] std::optional<std::int64_t> newest_backup() const { return _newest; }
    // True from a request until the page shows the history as the file holds it.
    [[nodiscard]] bool busy() const;

    // Asks, then removes the record of `row` from the history (its container stays).
    void _forget_entry(int row);
    // Asks, then deletes the container of `row` and forgets its record.
    void _delete_container(int row);
    void _confirm_edit(int row, bool remove_file);

  Q_SIGNALS:
    void history_loaded();

  private:
    void _start_load();
    void _run_edit(const HistoryEntry& entry, bool delete_container);

    MainWindow& _w;
    RestoreController& _restore;
    HistoryPage* _page = nullptr;
    QWidget* _container = nullptr;
    OperationRunner* _runner = nullptr;
    bool _reload_pending = false;
    std::optional<std::int64_t> _newest;
};

}  // namespace vdr::ui

Q_DECLARE_METATYPE(std::vector<vdr::ui::HistoryEntry>)
