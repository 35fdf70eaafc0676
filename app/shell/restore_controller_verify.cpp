// RestoreController: the verification workflow. "Vérifier" on the restore page reads the
// chosen container end to end with its password on the page's OperationRunner; its
// reports reach the restore page's card and, at the end, the outcome a box.
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QVariant>
#include <exception>
#include <utility>

#include "model/clock.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "veldran/backup_core.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {
namespace {

// Goes through milliseconds since the epoch, a count that does not depend on the time zone carried
// by the QDateTime.
WallClock::time_point to_time_point(const QDateTime& t) {
    return WallClock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

}  // namespace

// A non-empty description from the engine goes through safe_display_name(); an empty one becomes a
// generic French text, so the messages built from this reason have no gap after "Échec : ".
QString verify_failure_reason(const vdr::OperationError& e) {
    const std::string cause = vdr::describe(e);
    return cause.empty() ? QStringLiteral("erreur inattendue") : safe_display_name(cause);
}

// `_verify` keeps its run after the outcome, so the pointer alone does not mean that a
// verification is going on: `running` decides.
bool RestoreController::verify_running() const {
    return _verify && _verify->running;
}

// Checks the form, builds a new run, binds it to the card, connects the runner, then starts the
// job. A restore blocks a verification too, since both use `_runner`.
void RestoreController::_start_verify() {
    if (restore_running() || verify_running()) return;
    const QString title = QString::fromUtf8(APP_TITLE);
    const QString backup = _tab->backup_edit->text();
    const QString password = _tab->restore_password->text();

    // Only the first failed check is reported, in the order name, file, password. Nothing has
    // changed at this point, so a refusal leaves the previous operation on the card.
    QString refusal;
    if (backup.isEmpty())
        refusal = QStringLiteral("Veuillez sélectionner un fichier de sauvegarde");
    else if (!QFileInfo::exists(backup))
        refusal = QStringLiteral("Fichier de sauvegarde introuvable:\n") + backup;
    else if (password.isEmpty())
        refusal = QStringLiteral("Veuillez saisir le mot de passe de la sauvegarde");
    if (!refusal.isEmpty()) {
        MessageBox::warning(&_w, title, refusal);
        return;
    }
    _w._log(QStringLiteral("[VERIFY] Vérification de: ") + backup);

    _verify.reset();  // a finished verification's thread has stored its outcome
    // The id holds the local time to the second: a start on 5 March 2024 at 14:07:09 gives
    // "verify-20240305140709".
    _verify = std::make_shared<VerifyRun>(
        (QStringLiteral("verify-") + format_local_time(to_time_point(Clock::now()), "%Y%m%d%H%M%S"))
            .toStdString(),
        backup);
    // Registered once for the controller. Both callbacks look up the current `_verify` when
    // called, so the same registration serves later runs.
    if (!_verify_registered) {
        _verify_registered = true;
        _w.register_running_operation([this] { return verify_running(); },
                                      [this] { _request_verify_cancel(); });
    }
    VerifyRun& run = *_verify;
    run.context = std::make_shared<OperationContext>(run.operation_id, OperationType::VERIFY);
    // This first event gives the context its phase, archive name and 0 % before the card is bound
    // to it, so the card does not start on an empty context.
    run.context->apply(ProgressEvent{
        .operation_id = run.operation_id,
        .operation_type = OperationType::VERIFY,
        .phase = Phase::VERIFYING,
        .event_type = EventType::PHASE_CHANGE,
        .status = std::string("Vérification en cours"),
        .progress_percent = 0,
        .archive_name = QFileInfo(backup).fileName().toStdString(),
    });
    // The card and the run share this context: the run's methods apply events to it, then call
    // refresh() on the card.
    _page->restore_progress_card->bind_context(run.context);

    // The handlers hold the run weakly, so they do not keep it alive. Once another start has
    // replaced `_verify`, a late report for the old run fails to lock and is dropped.
    const std::weak_ptr<VerifyRun> weak = _verify;
    connect_runner<vdr::VerifyReport>(
        *_runner, *this,
        [this, weak](const vdr::OperationProgress& snapshot) {
            if (auto r = weak.lock()) r->_on_progress(*this, snapshot);
        },
        [this, weak](const vdr::VerifyReport& report) {
            if (auto r = weak.lock()) r->_on_finished(*this, report);
        },
        [] {  // the call failed outside the engine
            // Same result and code as in the job's own catch below, but without a message. The
            // code is not Cancelled, so this report is not taken for a cancellation.
            vdr::VerifyReport failed;
            failed.result = {false, "exception"};
            failed.error.code = vdr::ErrorCode::Internal;
            return failed;
        });
    // The job works on copies taken here and reads no widget: the password, the encoded file name
    // and the hook. The secret is held by pointer because the lambda's captures are const, while
    // the job must still be able to replace the secret with an empty one.
    auto secret = std::make_shared<vdr::SecretString>(utf8_secret(password));
    (void)_runner->start([secret, container = QFile::encodeName(backup).toStdString(),
                          hook = seams().engine_report_hook](const OperationRunner::Job& job) {
        vdr::VerifyReport report;
        // An exception becomes a failed report here, so control still reaches the wiping of the
        // secret below and the page receives an outcome.
        try {
            vdr::BackupCore core;
            vdr::VerifyOptions options;
            options.cancel = job.cancel;
            // Capturing `job` and `hook` by reference is enough, since `options` lives only inside
            // this call of the job.
            options.progress = [&job, &hook](const vdr::OperationProgress& snap) {
                job.progress(snap);
                if (hook) hook(OperationType::VERIFY);
            };
            report = core.verify_backup_ex(container, secret->view(), options);
        } catch (const std::exception& e) {
            report = vdr::VerifyReport{};
            report.result = {false, "exception"};
            report.error.code = vdr::ErrorCode::Internal;
            report.error.message = e.what();
        }
        *secret = vdr::SecretString();  // wiped before the outcome is shared
        return QVariant::fromValue(report);
    });
    // `running` has been true since the run was built, so the page now offers "Annuler".
    _sync_restore_page_buttons();
}

// Only asks the runner to stop. The run counts as running until _on_finished() receives its
// report, and a second request is ignored meanwhile.
void RestoreController::_request_verify_cancel() {
    // The verification may have ended while the question was open.
    if (!verify_running() || _runner->cancel_requested()) return;
    _runner->cancel();
    _w._log(QStringLiteral("[VERIFY] Annulation demandée"));
    _sync_restore_page_buttons();
}

void RestoreController::VerifyRun::_on_progress(RestoreController& c,
                                                const vdr::OperationProgress& latest) {
    // A report that arrives after the outcome is dropped; otherwise it would put the VERIFYING
    // phase back over the final one.
    if (!running || !context) return;
    // A verification counts frames; bytes, speed and time left are not its figures.
    context->apply(ProgressEvent{
        .operation_id = operation_id,
        .operation_type = OperationType::VERIFY,
        .phase = Phase::VERIFYING,
        .event_type = EventType::PROGRESS,
        .status = std::string("Vérification en cours"),
        .progress_percent = latest.percent,
        .files_processed = latest.files_processed,
    });
    c._page->restore_progress_card->refresh();
}

// Does the common clean-up first, then takes one of three ways: cancelled, verified or failed.
// Each applies a COMPLETION event, refreshes the card, logs, notifies and ends with
// operation_finished(); a cancellation shows no box.
void RestoreController::VerifyRun::_on_finished(RestoreController& c,
                                                const vdr::VerifyReport& report) {
    auto* card = c._page->restore_progress_card;
    // Cleared before the buttons are updated, because their state depends on whether an operation
    // is running.
    running = false;
    c._sync_restore_page_buttons();
    // Emptied whatever the outcome: another verification needs the password typed again, as
    // _start_verify() refuses an empty one.
    c._tab->restore_password->clear();
    const QString title = QString::fromUtf8(APP_TITLE);
    // The frame count travels in `files_processed`, as in the progress events: 12 frames checked
    // give 12 there and "(12 trames)" in the journal.
    const auto frames = static_cast<std::int64_t>(report.frames_checked);

    // Tested before the other outcomes, since a cancelled report is not ok() either and would
    // otherwise be shown as a failure.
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
        c._w._log(QStringLiteral("[VERIFY] Vérification annulée"));
        c._w._notify_operation_end(QStringLiteral("Vérification annulée"));
        c._w.operation_finished();
        return;
    }
    if (report.ok()) {
        if (context) {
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
        // `container` is the run's own copy of the path from the start, so the message does not
        // depend on what the form holds now.
        c._w._log(QStringLiteral("[VERIFY] Sauvegarde vérifiée: %1 (%2 trames)")
                      .arg(container)
                      .arg(frames));
        c._w._notify_operation_end(QStringLiteral("Vérification terminée : sauvegarde intacte"));
        MessageBox::information(
            &c._w, title,
            QStringLiteral("Sauvegarde vérifiée : toutes les trames sont authentifiées et "
                           "l'archive est complète.\n\n") +
                container);
    } else {
        // Two reasons are kept apart: this one is worded for the user, while
        // `report.result.reason` is the engine's own and goes to the verification status and the
        // journal. After an exception in the job, the latter is "exception".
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
        c._w._log(QStringLiteral("[VERIFY] Échec de la vérification: %1 (raison backend: '%2')")
                      .arg(reason, QString::fromStdString(report.result.reason)));
        c._w._notify_operation_end(QStringLiteral("La vérification a échoué"));
        MessageBox::critical(
            &c._w, title,
            QStringLiteral("La vérification a échoué : %1.\n\n").arg(reason) + container);
    }
    // Reached after a success or a failure. The cancelled branch makes its own call before
    // returning, so each outcome makes this call once.
    c._w.operation_finished();
}

}  // namespace vdr::ui
