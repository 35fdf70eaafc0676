// MainWindow: the verification workflow. "Vérifier" on the restore page reads the
// chosen container end to end with its password on a plain thread that only writes
// into a shared record; a timer on this thread shows the engine's reports on the
// restore page's card and, at the end, the outcome in a box.
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <exception>
#include <utility>

#include "backup_core/operations/backup_core.hpp"
#include "shell/clock.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/window_flows.hpp"

namespace vdr::ui {
namespace {

constexpr int VERIFY_TICK_MS = 250;

WallClock::time_point to_time_point(const QDateTime& t) {
    return WallClock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// The verification thread's body; touches nothing but the shared record.
void _verify_bg(std::shared_ptr<VerifyShared> shared, std::string container,
                vdr::SecretString password, vdr::CancellationToken cancel,
                std::function<void(OperationType)> hook) {
    vdr::VerifyReport report;
    // An exception leaving a std::thread's function ends the process, and without done the timer
    // would tick for ever; both handlers therefore turn it into a failed report and fall through
    // to the final store.
    try {
        vdr::BackupCore core;
        vdr::VerifyOptions options;
        options.cancel = cancel;
        // Each report overwrites the last one, so of 10, 11 and 12 percent arriving between two
        // ticks only 12 is shown.
        options.progress = [&shared, &hook](const vdr::OperationProgress& snap) {
            {
                std::lock_guard lock(shared->mutex);
                shared->latest = snap;
            }
            // Called after the lock is released, so a slow hook cannot hold up the window's tick;
            // calling an empty std::function would throw, hence the test.
            if (hook) hook(OperationType::VERIFY);
        };
        report = core.verify_backup_ex(container, password.view(), options);
    } catch (const std::exception& e) {
        report.result = {false, "exception"};
        report.error.code = vdr::ErrorCode::Internal;
        report.error.message = e.what();
    } catch (...) {
        report.result = {false, "exception"};
        report.error.code = vdr::ErrorCode::Internal;
    }
    password = vdr::SecretString();  // wiped before the outcome is shared
    std::lock_guard lock(shared->mutex);
    // The report and the flag change under one lock, so a tick that sees done also reads the
    // complete report.
    shared->report = std::move(report);
    shared->done = true;
}

}  // namespace

// Gives the one wording used by the card's event, the log and the failure box; an error with an
// empty description still yields a readable text.
QString verify_failure_reason(const vdr::OperationError& e) {
    const std::string cause = vdr::describe(e);
    return cause.empty() ? QStringLiteral("erreur inattendue") : safe_display_name(cause);
}

// The pointer is null before the first run; afterwards a finished run stays in place with running
// false until the next start replaces it.
bool MainWindow::verify_running() const {
    return _verify && _verify->running;
}

// Checks the input, builds the run and its context, starts the timer and launches the thread last,
// so everything the tick reads exists before the engine can report. A start during a restore or
// another verification is ignored without a message.
void MainWindow::_start_verify() {
    if (restore_running() || verify_running()) return;
    const QString title = QString::fromUtf8(APP_TITLE);
    const QString backup = restore_tab->backup_edit->text();
    const QString password = restore_tab->restore_password->text();

    QString refusal;
    // The first failing test decides, so one box appears at most: with no path and no password,
    // only the missing file is mentioned. Existence is all that is tested here; the content is
    // left to the engine.
    if (backup.isEmpty())
        refusal = QStringLiteral("Veuillez sélectionner un fichier de sauvegarde");
    else if (!QFileInfo::exists(backup))
        refusal = QStringLiteral("Fichier de sauvegarde introuvable:\n") + backup;
    else if (password.isEmpty())
        refusal = QStringLiteral("Veuillez saisir le mot de passe de la sauvegarde");
    if (!refusal.isEmpty()) {
        MessageBox::warning(this, title, refusal);
        return;
    }
    _log(QStringLiteral("[VERIFY] Vérification de: ") + backup);

    // Must be read before the reset below, which leaves the pointer null every time.
    const bool first = !_verify;
    _verify.reset();  // a finished verification's thread has stored its outcome
    _verify = std::make_shared<VerifyRun>(
        (QStringLiteral("verify-") + format_local_time(to_time_point(Clock::now()), "%Y%m%d%H%M%S"))
            .toStdString(),
        backup);
    // Registered on the first start only: the lambdas look up the current _verify when called, so
    // they serve later runs too.
    if (first)
        register_running_operation([this] { return verify_running(); },
                                   [this] { _request_verify_cancel(); });
    VerifyRun& run = *_verify;
    run.context = std::make_shared<OperationContext>(run.operation_id, OperationType::VERIFY);
    run.context->apply(ProgressEvent{
        .operation_id = run.operation_id,
        .operation_type = OperationType::VERIFY,
        .phase = Phase::VERIFYING,
        .event_type = EventType::PHASE_CHANGE,
        .status = std::string("Vérification en cours"),
        .progress_percent = 0,
        .archive_name = QFileInfo(backup).fileName().toStdString(),
    });
    restore_page_v2->restore_progress_card->bind_context(run.context);
    _sync_restore_page_buttons();

    if (_verify_timer == nullptr) {
        _verify_timer = new QTimer(this);
        _verify_timer->setInterval(VERIFY_TICK_MS);
        connect(_verify_timer, &QTimer::timeout, this, [this] {
            if (_verify) _verify->_verify_tick(*this);
        });
    }
    _verify_timer->start();

    // std::thread stores its own copies of these arguments, so the worker shares ownership of the
    // record and reads no widget or run member.
    run.thread = std::thread(_verify_bg, run.shared, QFile::encodeName(backup).toStdString(),
                             utf8_secret(password), run.cancel_token, engine_report_hook);
}

// Only asks for the stop: running stays true until the tick sees the thread's report. The
// cancel_requested flag makes a second request do nothing.
void MainWindow::_request_verify_cancel() {
    // The verification may have ended while the question was open.
    if (!verify_running() || _verify->cancel_requested) return;
    _verify->cancel_requested = true;
    // The report alone decides the outcome, so a verification that completes before noticing this
    // still ends as a success.
    _verify->cancel_token.cancel();
    _log(QStringLiteral("[VERIFY] Annulation demandée"));
    _sync_restore_page_buttons();
}

// Runs on the window's thread at each timer interval: takes what the worker left, shows progress
// and, once done is set, closes the run as cancelled, intact or failed.
void MainWindow::VerifyRun::_verify_tick(MainWindow& w) {
    std::optional<vdr::OperationProgress> latest;
    bool done = false;
    vdr::VerifyReport report;
    {
        std::lock_guard lock(shared->mutex);
        // Taking the progress out leaves the slot empty, so a tick with nothing new skips the card
        // update.
        latest = std::exchange(shared->latest, std::nullopt);
        done = shared->done;
        if (done) report = shared->report;
    }
    auto* card = w.restore_page_v2->restore_progress_card;
    // A verification counts frames; bytes, speed and time left are not its figures.
    if (latest && context) {
        context->apply(ProgressEvent{
            .operation_id = operation_id,
            .operation_type = OperationType::VERIFY,
            .phase = Phase::VERIFYING,
            .event_type = EventType::PROGRESS,
            .status = std::string("Vérification en cours"),
            .progress_percent = latest->percent,
            .files_processed = latest->files_processed,
        });
        card->refresh();
    }
    if (!done) return;

    // Stopped before any box opens: the box runs its own event loop, where another tick would find
    // done still set and report the outcome again.
    w._verify_timer->stop();
    running = false;
    w._sync_restore_page_buttons();
    // Emptied for every outcome; _start_verify refuses an empty password, so the next verification
    // needs it typed again.
    w.restore_tab->restore_password->clear();
    const QString title = QString::fromUtf8(APP_TITLE);
    const auto frames = static_cast<std::int64_t>(report.frames_checked);

    // Cancellation arrives as an error code on a report that is not ok, so it is sorted out before
    // the failure branch; it was asked for, and no box is shown.
    if (!report.ok() && report.error.code == vdr::ErrorCode::Cancelled) {
        if (context) {
            context->apply(ProgressEvent{
                .operation_id = operation_id,
                .operation_type = OperationType::VERIFY,
                .phase = Phase::CANCELLED,
                .event_type = EventType::COMPLETION,
                .status = std::string("Annulée"),
                .files_processed = frames,
                .completion_time = now_epoch_seconds(),
                .success = false,
            });
        }
        card->refresh();
        w._log(QStringLiteral("[VERIFY] Vérification annulée"));
        w._notify_operation_end(QStringLiteral("Vérification annulée"));
        w.operation_finished();
        return;
    }
    if (report.ok()) {
        if (context) {
            // The percentage is set outright, because the last progress taken may have been lower,
            // for instance 97.
            context->apply(ProgressEvent{
                .operation_id = operation_id,
                .operation_type = OperationType::VERIFY,
                .phase = Phase::COMPLETED,
                .event_type = EventType::COMPLETION,
                .status = std::string("Sauvegarde vérifiée"),
                .progress_percent = 100,
                .files_processed = frames,
                .integrity_status = std::string("intact"),
                .verification_status = std::string("ok"),
                .completion_time = now_epoch_seconds(),
                .success = true,
            });
        }
        card->refresh();
        w._log(QStringLiteral("[VERIFY] Sauvegarde vérifiée: %1 (%2 trames)")
                   .arg(container)
                   .arg(frames));
        // Sent before the box, which blocks here until it is closed; operation_finished() runs
        // only afterwards.
        w._notify_operation_end(QStringLiteral("Vérification terminée : sauvegarde intacte"));
        MessageBox::information(
            &w, title,
            QStringLiteral("Sauvegarde vérifiée : toutes les trames sont authentifiées et "
                           "l'archive est complète.\n\n") +
                container);
    } else {
        const QString reason = verify_failure_reason(report.error);
        if (context) {
            context->apply(ProgressEvent{
                .operation_id = operation_id,
                .operation_type = OperationType::VERIFY,
                .phase = Phase::FAILED,
                .event_type = EventType::COMPLETION,
                .status = (QStringLiteral("Échec : ") + reason).toStdString(),
                .files_processed = frames,
                .verification_status = report.result.reason,
                .error = reason.toStdString(),
                .completion_time = now_epoch_seconds(),
                .success = false,
            });
        }
        card->refresh();
        w._log(QStringLiteral("[VERIFY] Échec de la vérification: %1 (raison backend: '%2')")
                   .arg(reason, QString::fromStdString(report.result.reason)));
        w._notify_operation_end(QStringLiteral("La vérification a échoué"));
        MessageBox::critical(
            &w, title,
            QStringLiteral("La vérification a échoué : %1.\n\n").arg(reason) + container);
    }
    w.operation_finished();
}

}  // namespace vdr::ui
