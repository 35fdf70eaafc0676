// MainWindow: the history page. It lists the history file's records each time it is
// shown, and hands a recorded container to the restore form.
#include <QLineEdit>
#include <QScrollArea>

#include "shell/main_window.hpp"
#include "views/history_page.hpp"
#include "views/restore_page.hpp"

namespace vdr::ui {

// The scroll area is what the caller must place: setWidget() gives it ownership of the page, so
// history_page is a plain pointer that lives as long as the area does.
QWidget* MainWindow::_build_history_page() {
    history_page = new HistoryPage();
    connect(history_page, &HistoryPage::refresh_requested, this, [this] { _refresh_history(); });
    connect(history_page, &HistoryPage::verify_requested, this, [this](int row) {
        const auto& entries = history_page->entries();
        // The signal carries a row number, checked against the entries held now; -1 or a row past
        // the end does nothing.
        if (row >= 0 && row < static_cast<int>(entries.size()))
            _use_history_entry(entries[static_cast<std::size_t>(row)], true);
    });
    connect(history_page, &HistoryPage::restore_requested, this, [this](int row) {
        const auto& entries = history_page->entries();
        if (row >= 0 && row < static_cast<int>(entries.size()))
            _use_history_entry(entries[static_cast<std::size_t>(row)], false);
    });
    auto* area = new QScrollArea();
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    area->setWidget(history_page);
    // Has to follow setWidget(), which turns the page's background filling on.
    area->viewport()->setAutoFillBackground(false);
    history_page->setAutoFillBackground(false);
    return area;
}

// Also called at the end of a successful backup, when the page may not have been built; the null
// test covers that.
void MainWindow::_refresh_history() {
    if (history_page == nullptr) return;
    history_page->set_entries(load_history(history_file));
}

// Fills in the form and starts nothing: the password is still missing. Verification and restore
// differ in the journal line and in the field that gets the focus.
void MainWindow::_use_history_entry(const HistoryEntry& entry, bool for_verification) {
    restore_tab->backup_edit->setText(entry.container);
    _log((for_verification ? QStringLiteral("[HISTORY] Sauvegarde choisie pour vérification: ")
                           : QStringLiteral("[HISTORY] Sauvegarde choisie pour restauration: ")) +
         entry.container);
    _switch_premium_page(PAGE_RESTORE);
    // What is left to type: the password, and for a restore the folder first.
    if (!for_verification && restore_tab->restore_edit->text().isEmpty())
        restore_tab->restore_edit->setFocus();
    else
        restore_tab->restore_password->setFocus();
}

}  // namespace vdr::ui
