// HistoryController: the history page. It lists the history file's records each time
// it is shown, and hands a recorded container to the restore form.
#include "shell/history_controller.hpp"

#include <QScrollArea>

#include "model/history_entries.hpp"
#include "shell/restore_controller.hpp"
#include "views/history_page.hpp"

namespace vdr::ui {

HistoryController::HistoryController(MainWindow& window, RestoreController& restore)
    : QObject(&window), _w(window), _restore(restore) {
    _page = new HistoryPage();
    connect(_page, &HistoryPage::refresh_requested, this, [this] { _refresh_history(); });
    connect(_page, &HistoryPage::verify_requested, this, [this](int row) {
        const auto& entries = _page->entries();
        if (row >= 0 && row < static_cast<int>(entries.size()))
            _restore._use_history_entry(entries[static_cast<std::size_t>(row)], true);
    });
    connect(_page, &HistoryPage::restore_requested, this, [this](int row) {
        const auto& entries = _page->entries();
        if (row >= 0 && row < static_cast<int>(entries.size()))
            _restore._use_history_entry(entries[static_cast<std::size_t>(row)], false);
    });
    _container = page_scroll_area(_page, Qt::ScrollBarAlwaysOff);
}

HistoryController::~HistoryController() = default;

void HistoryController::_refresh_history() {
    _page->set_entries(load_history(_w.seams().history_file));
}

}  // namespace vdr::ui
