// MainWindow: the backup workflow, from the click on "Lancer la sauvegarde" to the
// final box. The backup runs on the page's OperationRunner; its reports arrive as
// queued signals; each report becomes one
// event of the operation's context, then the two cards are refreshed.
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <utility>

#include "backup_core/operations/front_end.hpp"
#include "model/clock.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/window_flows.hpp"
#include "views/backup_page.hpp"
#include "views/content_tree.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/restore_page.hpp"
#include "views/summary_card.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/backup_run.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {
namespace {

// QDateTime counts in milliseconds, so the instants passed on for the unique name and the
// operation id carry no finer digits than that.
WallClock::time_point to_time_point(const QDateTime& t) {
    return WallClock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// The handlers below call this after apply(), so that both cards show the context as it stands
// once the event is in. The cards must have been bound to that context first, which
// _start_backup() does.
void refresh_cards(MainWindow& w) {
    w.backup_page_v2->progress_card->refresh();
    w.backup_page_v2->summary_card->refresh();
}

}  // namespace

// To be called once, when the buttons exist. Each lambda connection is added to the earlier ones,
// so a second call would make one click run its action twice.
void MainWindow::_connect_workflow_signals() {
    connect(btn_backup, &QPushButton::clicked, this, [this] { _start_backup(); });
    connect(btn_restore, &QPushButton::clicked, this, [this] {
        // Some files ticked, not all: the person says which restore is meant.
        const ContentTree& tree = *restore_tab->content_tree;
        // isVisibleTo() tells whether the card would show with its page, whatever the state of the
        // windows above it. With 3 files ticked out of 10 the question is asked; with 0 or 10
        // ticked the click goes straight to the full restore.
        if (restore_page_v2->content_card->isVisibleTo(restore_page_v2) &&
            tree.checked_files() > 0 && !tree.everything_checked()) {
            const StandardButton answer = MessageBox::information(
                this, QString::fromUtf8(APP_TITLE),
                counted(tree.checked_files(), "%1 fichier coché", "%1 fichiers cochés") +
                    QStringLiteral(" sur %1.\n\nRestaurer la sélection ou toute la sauvegarde ?")
                        .arg(QLocale(QLocale::French, QLocale::France)
                                 .toString(static_cast<qulonglong>(tree.total_files()))),
                QMessageBox::Apply | QMessageBox::YesToAll | QMessageBox::Cancel,
                QMessageBox::Apply);
            if (answer == QMessageBox::Apply) {
                _vdr_run_real_restore(tree.selected_paths());
                return;
            }
            // Closing the box or pressing Cancel stops here; "YesToAll" falls through to the full
            // restore, which passes no selection.
            if (answer != QMessageBox::YesToAll) return;
        }
        _vdr_run_real_restore();
    });
    connect(btn_restore_selection, &QPushButton::clicked, this, [this] {
        const ContentTree& tree = *restore_tab->content_tree;
        // An empty selection means the whole backup to _vdr_run_real_restore(), so a click with
        // nothing ticked has to stop here instead of restoring everything.
        if (tree.checked_files() == 0) return;
        // With everything ticked the list is left empty on purpose: the run is then the same full
        // restore as the one btn_restore starts.
        _vdr_run_real_restore(tree.everything_checked() ? std::vector<std::string>{}
                                                        : tree.selected_paths());
    });
    connect(btn_verify, &QPushButton::clicked, this, [this] { _start_verify(); });
    connect(btn_cancel_backup, &QPushButton::clicked, this, [this] { _cancel_backup(); });
    connect(btn_cancel_restore, &QPushButton::clicked, this, [this] { _cancel_restore_page(); });
}

// Asks first, with "No" as the default button so that a stray Enter keeps the backup going. The
// request itself is left to _request_backup_cancel(), which closing the window also uses, without
// this question.
void MainWindow::_cancel_backup() {
    if (!backup_running() || _backup->cancel_requested) return;
    const StandardButton answer = MessageBox::warning(
        this, QString::fromUtf8(APP_TITLE),
        QStringLiteral("La sauvegarde en cours va être annulée. Le fichier partiel sera "
                       "supprimé ; aucune sauvegarde existante n'est modifiée.\n\n"
                       "Voulez-vous continuer ?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _request_backup_cancel();
}

void MainWindow::_request_backup_cancel() {
    // The backup may have ended while the question was open.
    if (!backup_running() || _backup->cancel_requested) return;
    // Set before the runner is told, so that a second request ends at the guard above. `running`
    // stays true: cancelling is a request, and the backup counts as running until its final report
    // has been handled.
    _backup->cancel_requested = true;
    _backup_runner->cancel();
    btn_cancel_backup->setEnabled(false);
    _log(QStringLiteral("[BACKUP] Annulation demandée"));
    // A STATUS event changes the text and leaves the phase where it was. PREPARING stands in for a
    // context that has not been given a phase yet.
    if (OperationContext* ctx = _backup->_current_operation_context.get()) {
        ctx->apply(ProgressEvent{
            .operation_id = ctx->operation_id,
            .operation_type = ctx->operation_type,
            .phase = ctx->phase.value_or(Phase::PREPARING),
            .event_type = EventType::STATUS,
            .status = std::string("Annulation en cours…"),
        });
        refresh_cards(*this);
    }
}

// The flow object outlives its backup and is reused by the next one, so its existence proves
// nothing: `running` holds the answer, and the null test covers the time before the first backup.
bool MainWindow::backup_running() const {
    return _backup && _backup->running;
}

// The call has to be qualified: inside the class the plain name would find this member, not the
// free function that takes the time and the log callback.
QString MainWindow::_ensure_unique_backup_path(const QString& dest) {
    return vdr::ui::_ensure_unique_backup_path(dest, to_time_point(Clock::now()),
                                               [this](const QString& line) { _log(line); });
}

QString MainWindow::_format_size(qint64 n) {
    return vdr::ui::_format_size(n);
}

// Works in three stages: check the form, settle the destination, then reset the flow and hand a
// request to the runner. A refused form leaves the window as it was; a declined internal disk
// leaves just the destination field changed, since the resolved path is written there before the
// question.
void MainWindow::_start_backup() {
    const QString title = QString::fromUtf8(APP_TITLE);
    const QString source = backup_tab->source_edit->text();
    QString dest = backup_tab->dest_edit->text();
    const QString password = backup_tab->password_edit->text();
    const QString confirm = backup_tab->confirm_edit->text();

    // The checks run in order and the first failure gives the message. Trimming serves the
    // emptiness tests alone: a password of twelve spaces is refused, but spaces around other
    // characters are kept and counted. Length is counted in code points through toUcs4(), so an
    // emoji outside the basic plane counts as one character, where QString::size() would count
    // two.
    const char* refusal = nullptr;
    if (source.trimmed().isEmpty())
        refusal = "Veuillez sélectionner un dossier source";
    else if (dest.trimmed().isEmpty())
        refusal = "Veuillez sélectionner une destination";
    else if (password.trimmed().isEmpty())
        refusal = "Veuillez saisir un mot de passe";
    else if (password != confirm)
        refusal = "Les mots de passe ne correspondent pas";
    else if (static_cast<std::size_t>(password.toUcs4().size()) < vdr::MIN_PASSWORD_CHARACTERS)
        refusal = "Le mot de passe doit contenir au moins 12 caractères";
    if (refusal != nullptr) {
        MessageBox::warning(this, title, QString::fromUtf8(refusal));
        return;
    }

    // The source is listed once, by the engine on the runner's thread: its size reaches
    // the journal with the engine's first report.
    // The name the typed destination gets with its extension, before a unique name
    // may replace it: the final box says when they differ.
    const QString typed_container = container_name_for(dest);
    // Done before the disk question and the journal line, so that the form, the journal and the
    // request below agree on one path.
    dest = _ensure_unique_backup_path(dest);
    backup_tab->dest_edit->setText(dest);

    // is_external_destination, when set, decides alone. Otherwise the path prefix does:
    // "/Volumes/Disk/a.orxh" passes without a question, while a path in the home folder leads to
    // the warning.
    const bool external = is_external_destination ? is_external_destination(dest)
                                                  : dest.startsWith(QStringLiteral("/Volumes/"));
    if (!external) {
        const StandardButton answer = MessageBox::warning(
            this, title,
            QStringLiteral(
                "Vous avez choisi un emplacement sur le disque interne.\n\n"
                "En cas de panne, vol, suppression ou virus, cette sauvegarde peut être perdue "
                "en même temps que vos données originales.\n\n"
                "Recommandation : utiliser un disque externe ou un volume séparé.\n\n"
                "Voulez-vous continuer quand même ?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        // Cancel is the default and closing the box counts as a refusal. Nothing has been started
        // or disabled yet, so returning is enough.
        if (answer != QMessageBox::Yes) {
            _log(QStringLiteral(
                "[GUARD UX] Sauvegarde annulée par l'utilisateur : destination interne"));
            return;
        }
        _log(QStringLiteral("[GUARD UX] Destination interne acceptée par l'utilisateur"));
    }

    _log(QStringLiteral("Demarrage sauvegarde: %1 -> %2").arg(source, dest));

    // _on_backup_finished() undoes both changes when the final report arrives, whatever the
    // outcome.
    btn_backup->setEnabled(false);
    btn_backup->setText(QStringLiteral("Sauvegarde en cours..."));
    progress_bar->setValue(0);

    // The flow is created by the first backup and kept, so the window's close handling is
    // registered once. Both lambdas go through the member functions and therefore see the state of
    // the current backup, not that of the first.
    if (!_backup) {
        _backup = std::make_shared<BackupFlow>();
        // Closing the window cancels a running backup and waits for it.
        register_running_operation([this] { return backup_running(); },
                                   [this] { _request_backup_cancel(); });
    }
    BackupFlow& flow = *_backup;

    // Doubles as the context's identifier; the events below copy it back from the context, so they
    // can't carry the id of an earlier backup.
    _current_operation_id = QStringLiteral("backup-") +
                            format_local_time(to_time_point(Clock::now()), "%Y%m%d%H%M%S%f");
    // A new context for each backup, bound to both cards before the first event is applied.
    // Otherwise the cards would go on showing the figures of the previous one.
    flow._current_operation_context = std::make_shared<OperationContext>(
        _current_operation_id.toStdString(), OperationType::BACKUP);
    backup_page_v2->progress_card->bind_context(flow._current_operation_context);
    backup_page_v2->summary_card->bind_context(flow._current_operation_context);
    // What the last backup left must go before the runner starts. An absent snapshot is what marks
    // the key derivation and triggers the size line in the journal; percent_shown can only rise
    // during a run, so a leftover 100 would pin the bar at the end.
    flow._last_progress_snapshot.reset();
    flow.meter = SpeedMeter();
    flow.percent_shown = 0;
    flow.cancel_requested = false;
    // Only a name that existed already is replaced; the typed one is told then.
    flow.typed_container = typed_container == dest ? QString() : typed_container;

    BackupRequest request;
    request.source = source;
    request.dest = dest;
    // Held through a shared pointer, so that copying the request shares this one secret instead of
    // duplicating the password.
    request.password = std::make_shared<vdr::SecretString>(utf8_secret(password));
    request.iterations = backup_iterations;
    // The engine side takes file names as bytes in the file system's encoding, hence encodeName()
    // and not toUtf8().
    request.history_file = QFile::encodeName(history_file).toStdString();
    request.journal = [this](const QString& line) { _log(line); };  // thread-safe
    // The hook is copied into the request with its operation type already bound, so replacing
    // engine_report_hook later doesn't touch a backup under way.
    if (engine_report_hook)
        request.report_hook = [hook = engine_report_hook] { hook(OperationType::BACKUP); };
    // Connected before start(), so that even a very short backup finds its handlers in place. The
    // last callable builds a failed report with the code Internal, which lets an unknown failure
    // go through _on_backup_finished() like the others.
    connect_runner<vdr::BackupReport>(
        *_backup_runner, *this,
        [this](const vdr::OperationProgress& s) { _on_backup_progress_snapshot(s); },
        [this](const vdr::BackupReport& report) { _on_backup_finished(report); },
        [] {
            vdr::BackupReport failed;
            failed.result = {false, "error"};
            failed.error.code = vdr::ErrorCode::Internal;
            failed.error.raised = true;
            failed.error.detail = "unknown failure";
            return failed;
        });
    // start() says whether the body was accepted. The cancel button and the first phase belong to
    // a running backup, so they come after this test.
    flow.running = _backup_runner->start(backup_body(std::move(request)));
    if (!flow.running) return;
    btn_cancel_backup->setEnabled(true);
    btn_cancel_backup->show();
    progress_bar->setValue(0);
    // The runner's reports are queued and wait for this function to return, so this event comes
    // before them. No snapshot is stored yet: _on_backup_phase() therefore replaces the text given
    // here with the one for the key derivation.
    _on_backup_phase(Phase::ENCRYPTING, QStringLiteral("Sauvegarde en cours"));
}

// Runs on the window's thread for each engine report. The order matters: the first report is
// recognised by the missing snapshot, so the size is logged before the snapshot is stored.
void MainWindow::_on_backup_progress_snapshot(const vdr::OperationProgress& s) {
    if (!_backup) return;
    BackupFlow& flow = *_backup;
    if (!flow._last_progress_snapshot)
        _log(QStringLiteral("Taille source: ") + _format_size(s.total_bytes));
    flow._last_progress_snapshot = s;
    OperationContext* ctx = flow._current_operation_context.get();
    if (ctx == nullptr) return;
    // The meter wants seconds: 1500 ms becomes 1.5. It is fed before the event is built, so that
    // the speed and the remaining time below include this report.
    flow.meter.add(s.processed_bytes, s.total_bytes,
                   static_cast<double>(Clock::now().toMSecsSinceEpoch()) / 1000.0);
    // Clamped to 0..100, then kept from going back: with 40 shown, a report of 38 leaves 40 and
    // one of 130 gives 100.
    flow.percent_shown = std::max(flow.percent_shown, std::clamp(s.percent, 0, 100));
    progress_bar->setValue(flow.percent_shown);
    ctx->apply(ProgressEvent{
        .operation_id = ctx->operation_id,
        .operation_type = ctx->operation_type,
        .phase = Phase::ENCRYPTING,
        .event_type = EventType::PROGRESS,
        .status = std::string("Sauvegarde en cours"),
        .progress_percent = flow.percent_shown,
        .files_processed = s.files_processed,
        .files_total = s.files_total,
        .bytes_processed = s.processed_bytes,
        .bytes_total = s.total_bytes,
        .instant_speed = flow.meter.speed(),
        .remaining_time = flow.meter.remaining(),
        .current_file = s.current_file,
    });
    refresh_cards(*this);
}

// Moves the bar without an engine report, under the same rule that it does not go back.
// _on_backup_finished() uses it to reach 100, which the last report may not have done. The event
// carries neither file nor byte counts, and the phase stays as it is.
void MainWindow::_on_backup_progress(int value) {
    if (!_backup) return;
    BackupFlow& flow = *_backup;
    flow.percent_shown = std::max(flow.percent_shown, std::clamp(value, 0, 100));
    progress_bar->setValue(flow.percent_shown);
    OperationContext* ctx = flow._current_operation_context.get();
    if (ctx == nullptr) return;
    ctx->apply(ProgressEvent{
        .operation_id = ctx->operation_id,
        .operation_type = ctx->operation_type,
        .phase = ctx->phase.value_or(Phase::PREPARING),
        .event_type = EventType::PROGRESS,
        .progress_percent = flow.percent_shown,
    });
    refresh_cards(*this);
}

// Label and cards receive the same text, chosen here: the caller's, or the derivation text when
// ENCRYPTING is announced before a snapshot exists. The label is updated even without a flow; the
// cards need a context.
void MainWindow::_on_backup_phase(Phase phase, const QString& given) {
    // Until the engine's first report, the key is being derived: no figure to show.
    const bool deriving =
        phase == Phase::ENCRYPTING && _backup && !_backup->_last_progress_snapshot;
    const QString shown = deriving ? QStringLiteral("Dérivation de la clé…") : given;
    progress_label->setText(shown);
    OperationContext* ctx = _backup ? _backup->_current_operation_context.get() : nullptr;
    if (ctx == nullptr) return;
    ctx->apply(ProgressEvent{
        .operation_id = ctx->operation_id,
        .operation_type = ctx->operation_type,
        .phase = phase,
        .event_type = EventType::PHASE_CHANGE,
        .status = shown.toStdString(),
    });
    refresh_cards(*this);
}

// The single end point of a backup: success, failure and cancellation arrive here. The buttons are
// restored first, then the context gets its last event, `running` drops, and the box comes after
// that.
void MainWindow::_on_backup_finished(const vdr::BackupReport& report) {
    btn_backup->setEnabled(true);
    btn_backup->setText(QStringLiteral("Lancer la sauvegarde"));
    btn_cancel_backup->hide();
    // Cleared for every outcome, cancellation included, so the next backup asks for the password
    // again.
    backup_tab->password_edit->clear();
    backup_tab->confirm_edit->clear();

    // A cancellation is neither a success nor an error to explain: it has its own phase, and no
    // box, since the cancellation was requested on this side.
    if (report.error.code == vdr::ErrorCode::Cancelled) {
        _on_backup_cancelled();
        return;
    }

    const bool success = report.ok();
    // Left-out items count as warnings on a successful backup only; a failed one is reported as a
    // failure even if it also skipped files.
    const bool warnings = success && backup_left_out(report);
    // Comes before the COMPLETION event, because this step still sends a PROGRESS event with the
    // running phase, and the final phase has to be the last word.
    if (success) _on_backup_progress(100);
    QString typed_container;
    if (_backup) {
        BackupFlow& flow = *_backup;
        typed_container = flow.typed_container;
        if (OperationContext* ctx = flow._current_operation_context.get()) {
            // A backup that fails before its first report has no snapshot; the file counts are
            // then left unset rather than shown as zero.
            const auto& snap = flow._last_progress_snapshot;
            ctx->apply(ProgressEvent{
                .operation_id = ctx->operation_id,
                .operation_type = ctx->operation_type,
                .phase = success ? Phase::COMPLETED : Phase::FAILED,
                .event_type = EventType::COMPLETION,
                .status = !success   ? std::string("Échec")
                          : warnings ? std::string("Terminée avec avertissements")
                                     : std::string("Sauvegarde terminée"),
                .severity = warnings  ? Severity::WARNING
                            : success ? Severity::INFO
                                      : Severity::ERROR,
                .files_processed = snap ? snap->files_processed : std::nullopt,
                .files_total = snap ? snap->files_total : std::nullopt,
                .error = success ? std::nullopt : std::optional(vdr::describe(report.error)),
                .warning = warnings ? std::optional<std::string>("éléments non sauvegardés")
                                    : std::nullopt,
                .completion_time = now_epoch_seconds(),
                .success = success,
            });
        }
        refresh_cards(*this);
        // Must precede the boxes below: they run their own event loop, and a window closed from
        // there must not find a backup to cancel.
        flow.running = false;
    }

    const QString title = QString::fromUtf8(APP_TITLE);
    if (success) {
        const QString container = safe_display_name(report.container_path);
        // Logged before the box opens, so the journal already has the details while the person
        // reads the summary.
        for (const QString& line : left_out_journal(report)) _log(line);
        const QString text = backup_success_text(report, typed_container);
        if (warnings) {
            progress_label->setText(QStringLiteral("Sauvegarde terminée avec avertissements"));
            _log(QStringLiteral("Sauvegarde terminée avec avertissements: ") + container);
            // Sent before the box, which blocks this function until it is answered: someone away
            // from the screen is told at once.
            _notify_operation_end(QStringLiteral("Sauvegarde terminée avec avertissements"));
            MessageBox::warning(this, title, text);
        } else {
            progress_label->setText(QStringLiteral("Sauvegarde terminée"));
            _log(QStringLiteral("Sauvegarde terminée: ") + container);
            _notify_operation_end(QStringLiteral("Sauvegarde terminée"));
            MessageBox::information(this, title, text);
        }
        // Reloads the page from the history file once the box is closed, so that the new record
        // shows. Failures and cancellations don't reload it.
        _refresh_history();
    } else {
        progress_label->setText(QStringLiteral("Erreur lors de la sauvegarde"));
        _log(QStringLiteral("Erreur: ") + diagnosis_line(report.error) + QStringLiteral(" [") +
             QString::fromUtf8(vdr::error_code_name(report.error.code).data()) + QLatin1Char(']'));
        _notify_operation_end(QStringLiteral("La sauvegarde a échoué"));
        MessageBox::critical(this, title, failure_box_text(report.error, QStringLiteral("backup")));
    }
    operation_finished();
}

// Needs an existing flow: it is reached from _on_backup_finished(), after a backup that
// _start_backup() set up. The CANCELLED event goes out before `running` drops, and both flags end
// up false, ready for the next start.
void MainWindow::_on_backup_cancelled() {
    BackupFlow& flow = *_backup;
    if (OperationContext* ctx = flow._current_operation_context.get()) {
        ctx->apply(ProgressEvent{
            .operation_id = ctx->operation_id,
            .operation_type = ctx->operation_type,
            .phase = Phase::CANCELLED,
            .event_type = EventType::COMPLETION,
            .status = std::string("Annulée"),
            .completion_time = now_epoch_seconds(),
            .success = false,
        });
    }
    refresh_cards(*this);
    flow.running = false;
    flow.cancel_requested = false;
    progress_label->setText(QStringLiteral("Annulée"));
    _log(QStringLiteral("[BACKUP] Sauvegarde annulée : aucun fichier n'a été conservé"));
    _notify_operation_end(QStringLiteral("Sauvegarde annulée"));
    operation_finished();
}

}  // namespace vdr::ui
