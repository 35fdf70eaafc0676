// The backup page's controller: it owns the backup form and page (their cards), the
// runner of the backup and the one of the security test, and the state of the backup
// running. From the click on "Lancer la sauvegarde" to the final box: the form is
// checked, the destination settled, the engine runs on the runner and each of its
// reports becomes an event of the operation's context, then the cards are refreshed.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "model/progress_model.hpp"
#include "model/speed_meter.hpp"
#include "shell/main_window.hpp"
#include "veldran/api.hpp"
#include "veldran/operation_progress.hpp"

class QWidget;

namespace vdr::ui {

class BackupTab;
class BackupPageV2;
class OperationRunner;

class BackupController : public QObject {
    Q_OBJECT

  public:
    explicit BackupController(MainWindow& window);
    ~BackupController() override;
    BackupController(const BackupController&) = delete;
    BackupController& operator=(const BackupController&) = delete;

    [[nodiscard]] BackupTab* tab() const { return _tab; }
    [[nodiscard]] BackupPageV2* page() const { return _page; }
    // The page inside its scroll area, as the stack holds it.
    [[nodiscard]] QWidget* container() const { return _container; }

    // Handler of "Lancer la sauvegarde": checks the form, settles the destination,
    // asks before an internal destination, then starts the backup on its runner.
    void _start_backup();
    // Handler of "Annuler": asks, then cancels through the engine's token.
    void _cancel_backup();
    // Without a question (closing the window).
    void _request_backup_cancel();
    // True while a backup runs or its end has not been handled.
    [[nodiscard]] bool backup_running() const;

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

    // A fresh operation context bound to both cards, as a start makes it.
    OperationContext& _new_context(const std::string& operation_id);
    // The context of the last backup started (null before the first).
    [[nodiscard]] const std::shared_ptr<OperationContext>& context() const { return _context; }

    // Runs the engine's self-test on a runner, journals every check and shows the
    // outcome; the button is disabled meanwhile.
    void _test_security();
    [[nodiscard]] bool security_test_running() const { return _security_test_running; }

  Q_SIGNALS:
    // The security test has ended and its outcome has been shown.
    void security_test_finished(bool all_passed);
    // A backup has been recorded in the history.
    void backup_recorded();

  private:
    void _on_backup_cancelled();
    void _on_security_test_done(const std::vector<SecurityCheckResult>& results);
    void _refresh_cards();
    [[nodiscard]] WindowSeams& seams() const { return _w.seams(); }

    MainWindow& _w;
    BackupTab* _tab = nullptr;
    BackupPageV2* _page = nullptr;
    QWidget* _container = nullptr;
    OperationRunner* _runner = nullptr;
    OperationRunner* _security_runner = nullptr;
    bool _security_test_running = false;
    bool _registered = false;

    // The running backup: from its start until its outcome has been handled.
    bool _running = false;
    QString _operation_id;
    // The context of the last backup started; stays bound to the two cards.
    std::shared_ptr<OperationContext> _context;
    // The engine's latest report of the running backup.
    std::optional<vdr::OperationProgress> _last_snapshot;
    // The container name as typed, before a unique name replaced it.
    QString _typed_container;
    // Speed and time left from the engine's reports of the running backup.
    SpeedMeter _meter;
    // The highest percent shown for the running backup: it never goes down.
    int _percent_shown = 0;
    // The user confirmed "Annuler".
    bool _cancel_requested = false;
};

}  // namespace vdr::ui
