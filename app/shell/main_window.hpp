// The application's single window: sidebar on the left, a stack of five pages on the
// right (backup, restore, journal, settings, history). Member definitions are split by
// concern: main_window.cpp (frame, journal, settings, closing, notifications),
// main_window_pages.cpp (form pages and file dialogs), main_window_backup.cpp,
// main_window_restore.cpp and main_window_verify.cpp (the three workflows, and their
// cancelling), main_window_history.cpp (the history page).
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
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace vdr {
struct BackupReport;
struct OperationProgress;
}  // namespace vdr

namespace vdr::ui {

class OperationRunner;
class SidebarV2;
class BackupTab;
class RestoreTab;
class BackupPageV2;
class RestorePageV2;
class HistoryPage;
struct HistoryEntry;

// Page indices of the stack.
inline constexpr int PAGE_BACKUP = 0;
inline constexpr int PAGE_RESTORE = 1;
inline constexpr int PAGE_JOURNAL = 2;
inline constexpr int PAGE_SETTINGS = 3;
inline constexpr int PAGE_HISTORY = 4;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- frame and journal
    SidebarV2* sidebar = nullptr;
    QStackedWidget* stack_widget = nullptr;
    QPlainTextEdit* log_output = nullptr;
    QPushButton* btn_clear_logs = nullptr;
    QTimer* _log_timer = nullptr;

    // Queues "[HH:MM:SS] message" for the journal; callable from any thread.
    void _log(const QString& message);
    // Shows the queued lines in one append (runs every 100 ms on the UI thread).
    void _flush_logs();
    // Empties the journal, then logs "Journal effacé".
    void _clear_logs();
    // Shows page `index` and marks its sidebar item active.
    void _switch_premium_page(int index);

    // ---- closing while an operation runs
    // A workflow registers a probe that answers true while its operation runs, and how
    // to cancel it. Closing the window then asks for confirmation and, when confirmed,
    // cancels every running operation and waits (at most `close_wait_limit_ms`) for
    // every probe to answer false before the window closes.
    using RunningProbe = std::function<bool()>;
    using Canceller = std::function<void()>;
    void register_running_operation(RunningProbe probe, Canceller cancel = {});
    int close_wait_limit_ms = 30000;
    // Tells the window (UI thread) that an operation has ended; completes a pending close.
    void operation_finished();
    // True once the user confirmed closing and the window waits for operations to end.
    [[nodiscard]] bool close_pending() const { return _close_pending; }
    [[nodiscard]] bool any_operation_running() const;

    // ---- notifications
    // Tells the person that an operation has ended when the window is not the active
    // one: a system tray message where the desktop has a tray.
    void _notify_operation_end(const QString& text);
    // How a notification is shown; the tray message unless replaced (tests record it).
    std::function<void(const QString& title, const QString& text)> notifier;
    // Whether the window is the active one; isActiveWindow() unless replaced.
    std::function<bool()> is_window_active;
    QSystemTrayIcon* _tray_icon = nullptr;

    // Test seam: called on an operation's own thread after each report of the engine,
    // with the operation's type.
    std::function<void(OperationType)> engine_report_hook;

    // ---- form pages
    // Builds both form pages and sets the two containers that go to indices 0 and 1.
    void _build_form_pages();
    void _connect_signals();
    QWidget* _backup_page_container = nullptr;
    QWidget* _restore_page_container = nullptr;

    BackupTab* backup_tab = nullptr;
    RestoreTab* restore_tab = nullptr;
    BackupPageV2* backup_page_v2 = nullptr;
    RestorePageV2* restore_page_v2 = nullptr;
    QProgressBar* progress_bar = nullptr;  // the backup page's
    QLabel* progress_label = nullptr;      // the backup page's status line
    QPushButton* btn_test = nullptr;
    QPushButton* btn_backup = nullptr;
    QPushButton* btn_restore = nullptr;
    QPushButton* btn_verify = nullptr;
    // "Annuler" beside the start button, shown while its operation runs: one for the
    // backup, one for the restore page (its restore or its verification).
    QPushButton* btn_cancel_backup = nullptr;
    QPushButton* btn_cancel_restore = nullptr;

    // File dialogs filling `edit` (a line edit); a cancelled dialog changes nothing.
    void _browse_dir(QWidget* edit);
    void _browse_file(QWidget* edit);
    void _browse_dest_dir(QWidget* edit);
    // Shows the start button of the visible page only.
    void _on_tab_changed(int index);
    // Runs the engine's self-test off the user-interface thread, journals every
    // check and shows the outcome; the button is disabled meanwhile.
    void _test_security();
    [[nodiscard]] bool security_test_running() const { return _security_test_running; }

    struct SecurityCheckResult {
        QString name;
        bool passed = false;
        QString detail;
    };
    // The checks that "Tester la sécurité" runs (on a background thread); the
    // engine's self-test unless replaced.
    std::function<std::vector<SecurityCheckResult>()> security_test_runner;

  Q_SIGNALS:
    // The security test has ended and its outcome has been shown.
    void security_test_finished(bool all_passed);
    // The content tree shows the container named in the restore form.
    void restore_contents_loaded();

  public:
    void _on_security_test_done(const std::vector<SecurityCheckResult>& results);
    bool _security_test_running = false;
    OperationRunner* _security_runner = nullptr;
    // ---- end form pages

    // ---- backup workflow
    // Connects the two start buttons to their workflows (called by _connect_signals).
    void _connect_workflow_signals();
    // Handler of btn_backup: checks the form, settles the destination, asks before an
    // internal destination, then starts the backup on its runner.
    void _start_backup();
    // The container path for the typed destination (journals a renaming).
    [[nodiscard]] QString _ensure_unique_backup_path(const QString& dest);
    [[nodiscard]] static QString _format_size(qint64 n);
    // One report of the engine: its bytes and files, the speed and time left measured
    // from its reports (SpeedMeter), the percent never lower than before.
    void _on_backup_progress_snapshot(const vdr::OperationProgress& snapshot);
    void _on_backup_progress(int value);
    // The stage the backup has reached: the phase of the cards and the status line.
    void _on_backup_phase(Phase phase, const QString& given);
    // The engine's report: the cards, the journal and the box say what it holds.
    void _on_backup_finished(const vdr::BackupReport& report);
    // True while a backup runs or its end has not been handled.
    [[nodiscard]] bool backup_running() const;
    // Handler of btn_cancel_backup: asks, then cancels through the engine's token.
    void _cancel_backup();
    // Without a question (closing the window).
    void _request_backup_cancel();
    // The end of a backup that the engine stopped on the user's request.
    void _on_backup_cancelled();

    QString _current_operation_id;
    // Whether a destination lies on an external volume ("/Volumes/..." unless replaced).
    std::function<bool(const QString&)> is_external_destination;
    // Key derivation cost of the backups started here.
    qint64 backup_iterations = 300000;
    // Runs the backup's engine call.
    OperationRunner* _backup_runner = nullptr;
    // The operation's context and the engine's latest report (shell/window_flows.hpp).
    struct BackupFlow;
    std::shared_ptr<BackupFlow> _backup;
    // ---- end backup workflow

    // ---- restore workflow
    // Handler of btn_restore (everything) and of btn_restore_selection (`include`: the
    // checked members). `salvage`: skip damaged frames and restore what they spare.
    void _vdr_run_real_restore(std::vector<std::string> include = {}, bool salvage = false);
    QPushButton* btn_restore_selection = nullptr;
    // Reads the clear content of the container named in the restore form into the
    // content tree (shown only for a readable container), on its own runner; emits
    // restore_contents_loaded() once the tree shows it.
    void _load_restore_contents();
    // True while the tree does not yet show the container named in the form.
    [[nodiscard]] bool restore_contents_pending() const;
    QTimer* _contents_timer = nullptr;
    QString _contents_loaded_for;
    OperationRunner* _contents_runner = nullptr;
    [[nodiscard]] static QString _resolve_restore_failure_message(const QString& reason,
                                                                  const QString& fallback_error);
    // True from the click on "Restaurer" until the tick that shows the outcome.
    [[nodiscard]] bool restore_running() const;

    // Handler of btn_cancel_restore: asks, then cancels the restore or verification.
    void _cancel_restore_page();
    void _request_restore_cancel();
    // Shows "Annuler" and disables both start buttons while either operation runs.
    void _sync_restore_page_buttons();

    // Runs the restore page's engine calls (its restore or its verification).
    OperationRunner* _restore_runner = nullptr;
    // One restore: its id, context and figures (shell/window_flows.hpp).
    struct RestoreRun;
    std::shared_ptr<RestoreRun> _restore;
    // ---- end restore workflow

    // ---- verification workflow
    // Handler of btn_verify: checks the container of the restore form end to end with
    // its password, on a background thread.
    void _start_verify();
    void _request_verify_cancel();
    [[nodiscard]] bool verify_running() const;
    struct VerifyRun;
    std::shared_ptr<VerifyRun> _verify;
    // ---- end verification workflow

    // ---- history page
    HistoryPage* history_page = nullptr;
    // The history file the page reads (relative: against the working directory).
    QString history_file = QStringLiteral("backups.json");
    // Rereads the history file into the page.
    void _refresh_history();
    // Fills the restore form with a recorded container and shows the restore page.
    void _use_history_entry(const HistoryEntry& entry, bool for_verification);
    // ---- end history page

    // Opens a folder in the desktop's file manager (QDesktopServices unless replaced).
    std::function<void(const QString& folder)> folder_opener;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void _setup_ui();
    [[nodiscard]] QWidget* _build_journal_page();
    [[nodiscard]] QWidget* _build_settings_page();
    [[nodiscard]] QWidget* _build_history_page();
    void _check_pending_close();

    QMutex _log_mutex;
    QStringList _log_buffer;  // guarded by _log_mutex

    // A runner owned by the window; destroyed (its call cancelled and joined) before
    // the journal.
    [[nodiscard]] OperationRunner* _make_runner();
    std::vector<std::unique_ptr<OperationRunner>> _runners;

    struct RunningOperation {
        RunningProbe probe;
        Canceller cancel;
    };
    std::vector<RunningOperation> _running_operations;
    qint64 _close_deadline_ms = 0;
    bool _close_pending = false;
    bool _closing_confirmed = false;
    QTimer* _close_wait_timer = nullptr;
};

}  // namespace vdr::ui

Q_DECLARE_METATYPE(std::vector<vdr::ui::MainWindow::SecurityCheckResult>)
