// The application's single window, as a frame: the sidebar on the left, a stack of
// pages on the right (backup, restore, journal, settings, history, plans), the
// journal and the close guard. Each operation page has its controller, which owns
// its form, its cards and its runner: BackupController (backup and the security
// test), RestoreController (restore, verification and the container's contents),
// HistoryController (the history page). main_window.cpp holds the frame,
// main_window_pages.cpp the file dialogs the controllers share.
#pragma once

#include <QMainWindow>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "model/progress_model.hpp"
#include "theme/theme.hpp"

class QCloseEvent;
class QScrollArea;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace vdr::ui {

class OperationRunner;
class SidebarV2;
class BackupController;
class RestoreController;
class HistoryController;

// Page indices of the stack.
inline constexpr int PAGE_BACKUP = 0;
inline constexpr int PAGE_RESTORE = 1;
inline constexpr int PAGE_JOURNAL = 2;
inline constexpr int PAGE_SETTINGS = 3;
inline constexpr int PAGE_HISTORY = 4;

// One check of "Tester la sécurité".
struct SecurityCheckResult {
    QString name;
    bool passed = false;
    QString detail;
};

// What the window's operations take from outside: settings, and the seams through
// which tests replace the desktop (notifications, the file manager, the self-test).
struct WindowSeams {
    // Whether a destination lies on an external volume ("/Volumes/..." unless replaced).
    std::function<bool(const QString&)> is_external_destination;
    // Key derivation cost of the backups started here.
    qint64 backup_iterations = 300000;
    // The history file the engine records in and the history page reads (relative:
    // against the working directory).
    QString history_file = QStringLiteral("backups.json");
    // Called on an operation's own thread after each report of the engine.
    std::function<void(OperationType)> engine_report_hook;
    // Opens a folder in the desktop's file manager (QDesktopServices unless replaced).
    std::function<void(const QString& folder)> folder_opener;
    // The checks that "Tester la sécurité" runs (on a runner); the engine's self-test
    // unless replaced.
    std::function<std::vector<SecurityCheckResult>()> security_test_runner;
    // How a notification is shown; the tray message unless replaced.
    std::function<void(const QString& title, const QString& text)> notifier;
    // Whether the window is the active one; isActiveWindow() unless replaced.
    std::function<bool()> is_window_active;
    // How long closing waits for cancelled operations to stop.
    int close_wait_limit_ms = 30000;
};

// A page inside a scroll area as the stack holds it: content resizable, no frame,
// transparent, no focus of its own (Tab goes from the sidebar to the first field).
[[nodiscard]] QScrollArea* page_scroll_area(QWidget* page, Qt::ScrollBarPolicy horizontal);

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    [[nodiscard]] BackupController& backup() { return *_backup; }
    [[nodiscard]] RestoreController& restore() { return *_restore; }
    [[nodiscard]] HistoryController& history() { return *_history; }
    [[nodiscard]] WindowSeams& seams() { return _seams; }

    [[nodiscard]] SidebarV2* sidebar() const { return _sidebar; }
    [[nodiscard]] QStackedWidget* stack_widget() const { return _stack_widget; }
    [[nodiscard]] QPlainTextEdit* log_output() const { return _log_output; }

    // ---- journal
    // Queues "[HH:MM:SS] message" for the journal; callable from any thread.
    void _log(const QString& message);
    // Shows the queued lines in one append (runs every 100 ms on the UI thread).
    void _flush_logs();
    // Empties the journal, then logs "Journal effacé".
    void _clear_logs();
    // Shows page `index` and marks its sidebar item active.
    void _switch_premium_page(int index);

    // ---- file dialogs filling `edit` (a line edit); a cancelled dialog changes nothing
    void _browse_dir(QWidget* edit);
    void _browse_file(QWidget* edit);
    void _browse_dest_dir(QWidget* edit);

    // ---- closing while an operation runs
    // A controller registers a probe that answers true while its operation runs, and
    // how to cancel it. Closing the window then asks for confirmation and, when
    // confirmed, cancels every running operation and waits (at most the seams'
    // `close_wait_limit_ms`) for every probe to answer false before the window closes.
    using RunningProbe = std::function<bool()>;
    using Canceller = std::function<void()>;
    void register_running_operation(RunningProbe probe, Canceller cancel = {});
    // Tells the window (UI thread) that an operation has ended; completes a pending close.
    void operation_finished();
    // True once the user confirmed closing and the window waits for operations to end.
    [[nodiscard]] bool close_pending() const { return _close_pending; }
    [[nodiscard]] bool any_operation_running() const;

    // Tells the person that an operation has ended when the window is not the active
    // one: a system tray message where the desktop has a tray.
    void _notify_operation_end(const QString& text);

    // A runner owned by the window; destroyed (its call cancelled and joined) before
    // the journal, so that a call still running can write to it to the end.
    [[nodiscard]] OperationRunner* make_runner();

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Return and Enter on a focused button of the window activate it.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _setup_ui();
    void _connect_signals();
    // Shows the start button of the visible page only.
    void _on_tab_changed(int index);
    [[nodiscard]] QWidget* _build_journal_page();
    [[nodiscard]] QWidget* _build_settings_page();
    void _check_pending_close();

    WindowSeams _seams;
    SidebarV2* _sidebar = nullptr;
    QStackedWidget* _stack_widget = nullptr;
    QPlainTextEdit* _log_output = nullptr;
    QPushButton* _btn_clear_logs = nullptr;
    QTimer* _log_timer = nullptr;
    QSystemTrayIcon* _tray_icon = nullptr;

    QMutex _log_mutex;
    QStringList _log_buffer;  // guarded by _log_mutex

    struct RunningOperation {
        RunningProbe probe;
        Canceller cancel;
    };
    std::vector<RunningOperation> _running_operations;
    qint64 _close_deadline_ms = 0;
    bool _close_pending = false;
    bool _closing_confirmed = false;
    QTimer* _close_wait_timer = nullptr;

    // Declared after the journal: destroyed before it.
    std::vector<std::unique_ptr<OperationRunner>> _runners;
    std::unique_ptr<BackupController> _backup;
    std::unique_ptr<RestoreController> _restore;
    std::unique_ptr<HistoryController> _history;
};

}  // namespace vdr::ui

Q_DECLARE_METATYPE(std::vector<vdr::ui::SecurityCheckResult>)
