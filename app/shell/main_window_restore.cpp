// MainWindow: the restore workflow. The engine runs on a plain thread that only
// writes into the restore record; a 500 ms timer on this thread reads the record,
// estimates progress while the engine is silent and shows the outcome at the end.
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <functional>
#include <utility>

#include "backup_core/operations/backup_core.hpp"
#include "backup_core/operations/contents.hpp"
#include "shell/clock.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/window_flows.hpp"

namespace vdr::ui {
namespace {

// Millisecond precision, which is what the stamp in the target folder's name can tell apart.
WallClock::time_point to_time_point(const QDateTime& t) {
    return WallClock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// Gives the engine the path in the file system's encoding. The tick goes the other way with
// QFile::decodeName() when it has to show or open the restored folder.
std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The restore thread's body: the engine call, then the outcome, `done` last. It
// touches nothing but the shared record. The engine's typed report tells why a
// restore failed from the restore's own reads, without a second pass.
void _restore_bg(std::shared_ptr<RestoreState> state, std::unique_ptr<vdr::BackupCore> core,
                 std::string backup, std::string target, vdr::SecretString password,
                 vdr::CancellationToken cancel, std::function<void(OperationType)> hook,
                 std::vector<std::string> include, bool salvage) {
    // The try covers the whole body because an exception that leaves a thread's function ends the
    // program. Each way out stores an outcome, which is what the timer waits for.
    try {
        vdr::RestoreOptions options;
        options.cancel = cancel;
        options.include = std::move(include);
        options.salvage = salvage;
        // Capturing the parameters by reference is sound here because `options` is a local that
        // does not outlive them. The lambda runs during the engine call below.
        options.progress = [&state, &hook](const vdr::OperationProgress& snap) {
            // _snap_cb: store the report; a failure here is ignored.
            try {
                state->store_report(snap);
            } catch (...) {
            }
            if (hook) hook(OperationType::RESTORE);
        };
        // The engine borrows a view of the password, so the secret has to stay intact until the
        // call returns; the wipe comes right after.
        const vdr::RestoreReport report =
            core->restore_backup_ex(backup, target, password.view(), options);
        password = vdr::SecretString();  // wiped before the outcome is shared
        if (report.error.code == vdr::ErrorCode::Cancelled) {
            // The engine has removed its staging folder; the target was never created.
            state->journal("[RESTORE] Retour: " +
                           format_result_pair(false, QStringLiteral("cancelled")).toStdString());
            // The tick recognises a cancellation by this exact reason, so the two strings must
            // stay the same.
            state->store_outcome(false, std::string("cancelled"), std::nullopt);
            return;
        }
        if (report.error.raised) {
            // Findings go in before the outcome here and below: once the outcome is visible, the
            // window may read the record and stop its timer, and what is stored later would not be
            // shown.
            state->store_findings(report, false);
            state->store_outcome(false, std::nullopt, report.error.detail);
            return;
        }
        const vdr::Result& result = report.result;
        state->journal(
            "[RESTORE] Retour: " +
            format_result_pair(result.ok, QString::fromStdString(result.reason)).toStdString());
        // The second argument says whether a recovery can be offered: for a damaged frame or a
        // truncated container, and not after a salvage run, which would otherwise propose itself
        // again.
        state->store_findings(report,
                              !salvage && (report.error.code == vdr::ErrorCode::DamagedFrame ||
                                           report.error.code == vdr::ErrorCode::Truncated));
        if (report.salvaged) {
            state->journal(
                "[RESTORE] Récupération : " + std::to_string(report.damaged_frames.size()) +
                " trame(s) endommagée(s) écartée(s), " +
                std::to_string(report.lost_members.size()) + " fichier(s) perdu(s)");
        }
        // An existing target gets no diagnosis text: the reason says it all, and the tick turns it
        // into its own error code.
        std::optional<std::string> diagnosis;
        if (!result.ok && result.reason != "restore_target_exists")
            diagnosis = diagnosis_line(report.error).toStdString();
        state->store_outcome(
            result.ok, result.reason,
            result.ok ? std::nullopt : std::optional<std::string>("Restauration echouee"),
            std::move(diagnosis));
    } catch (const std::exception& e) {
        // The wipe after the engine call is skipped when that call throws, so it is repeated here
        // and in the handler below.
        password = vdr::SecretString();
        // A report made up from the exception gives the tick an error code and a message, so that
        // this case goes through the same failure box as the others.
        vdr::RestoreReport failed;
        failed.error.code = vdr::ErrorCode::Internal;
        failed.error.message = e.what();
        state->store_findings(failed, false);
        state->store_outcome(false, std::nullopt, std::string(e.what()));
    } catch (...) {
        password = vdr::SecretString();
        state->store_outcome(false, std::nullopt, std::string("unknown failure"));
    }
}

// The box after a salvage restore: where the rest went, and what is lost.
QString salvage_summary(const RestoreRecord& r) {
    // Numbers are grouped the French way whatever the system's language, to match the text.
    const QLocale french(QLocale::French, QLocale::France);
    // The five values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, a folder name containing "%3" would be taken for a marker and filled in.
    QString text = QStringLiteral(
                       "Récupération partielle : %1 fichier(s) restauré(s) dans\n%2\n\n"
                       "%3 trame(s) endommagée(s) écartée(s) ; %4 fichier(s) perdu(s), "
                       "dont %5 coupé(s) par une trame endommagée. Aucun fichier restauré "
                       "n'est partiel.")
                       .arg(french.toString(static_cast<qulonglong>(r.files_restored)),
                            QFile::decodeName(QByteArray::fromStdString(r.final_folder)),
                            french.toString(static_cast<qulonglong>(r.damaged_frames.size())),
                            french.toString(static_cast<qulonglong>(r.lost_members.size())),
                            french.toString(static_cast<qulonglong>(r.cut_members.size())));
    // Keeps the box readable: with 20 lost files, 15 are listed and the last line announces 5
    // more. The tick writes the full list to the journal.
    constexpr std::size_t shown = 15;
    if (!r.lost_members.empty()) text += QStringLiteral("\n\nFichiers perdus :");
    for (std::size_t i = 0; i < r.lost_members.size() && i < shown; ++i)
        text += QStringLiteral("\n• ") + safe_display_name(r.lost_members[i]);
    if (r.lost_members.size() > shown)
        text += QStringLiteral("\n… et %1 autre(s), listés dans le journal")
                    .arg(r.lost_members.size() - shown);
    return text;
}

}  // namespace

// Turned off by the tick, not by the thread: a restore counts as running until the window has
// picked up its outcome, up to one timer interval after the engine is done.
bool MainWindow::restore_running() const {
    return _restore && _restore->running;
}

// Derives the buttons from the state of both operations, so it has to be called after a change of
// `running`, of a cancel flag or of the loaded contents. Restore and verification exclude each
// other, hence the shared conditions.
void MainWindow::_sync_restore_page_buttons() {
    const bool restoring = restore_running();
    const bool verifying = verify_running();
    btn_restore->setEnabled(!restoring && !verifying);
    btn_verify->setEnabled(!restoring && !verifying);
    btn_restore_selection->setEnabled(!restoring && !verifying &&
                                      restore_tab->content_tree->checked_files() > 0);
    btn_restore->setText(restoring ? QStringLiteral("Restauration...")
                                   : QStringLiteral("Restaurer"));
    btn_verify->setText(verifying ? QStringLiteral("Vérification…") : QStringLiteral("Vérifier"));
    // The running flags come first in each test: they are true only if the object behind the
    // pointer exists. During a cancellation the button stays visible but disabled until the
    // operation has ended.
    const bool cancelling =
        (restoring && _restore->cancel_requested) || (verifying && _verify->cancel_requested);
    btn_cancel_restore->setVisible(restoring || verifying);
    btn_cancel_restore->setEnabled(!cancelling);
}

// One button serves two operations. Which one is meant is decided before the question, so the text
// and the request match; the request functions check again that it is still running.
void MainWindow::_cancel_restore_page() {
    const bool restoring = restore_running();
    if (!restoring && !verify_running()) return;
    const StandardButton answer = MessageBox::warning(
        this, QString::fromUtf8(APP_TITLE),
        restoring ? QStringLiteral("La restauration en cours va être annulée. Les fichiers déjà "
                                   "extraits seront supprimés ; rien d'existant n'est "
                                   "modifié.\n\nVoulez-vous continuer ?")
                  : QStringLiteral("La vérification en cours va être annulée.\n\n"
                                   "Voulez-vous continuer ?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    if (restoring)
        _request_restore_cancel();
    else
        _request_verify_cancel();
}

void MainWindow::_request_restore_cancel() {
    // The restore may have ended while the question was open.
    if (!restore_running() || _restore->cancel_requested) return;
    // The token is what the engine's thread watches; the flag is for this side and stops a second
    // request. The run ends when the thread stores its outcome and the tick reads it, so nothing
    // is waited for here.
    _restore->cancel_requested = true;
    _restore->cancel_token.cancel();
    _log(QStringLiteral("[RESTORE] Annulation demandée"));
    _sync_restore_page_buttons();
}

QString MainWindow::_resolve_restore_failure_message(const QString& reason,
                                                     const QString& fallback_error) {
    // An existing target has its own wording. Otherwise the error text is preferred, and the
    // reason is used when that text is empty.
    if (reason == QStringLiteral("restore_target_exists"))
        return QStringLiteral(
            "Le dossier de destination existe déjà. Choisissez un autre emplacement.");
    return _humanize_error(fallback_error.isEmpty() ? reason : fallback_error,
                           QStringLiteral("restore"));
}

// An empty `include` restores the whole backup, and `salvage` goes on past damaged frames. The
// password is read from the form, so the field must still be filled when a recovery starts from
// the tick.
void MainWindow::_vdr_run_real_restore(std::vector<std::string> include, bool salvage) {
    // One operation at a time on the restore page.
    if (restore_running() || verify_running()) return;
    const QString title = QString::fromUtf8(APP_TITLE);
    const QString backup = restore_tab->backup_edit->text();
    const QString dest = restore_tab->restore_edit->text();
    const QString password = restore_tab->restore_password->text();

    _log(QStringLiteral("[RESTORE] Fichier: ") + backup);
    _log(QStringLiteral("[RESTORE] Destination: ") + dest);

    // The first failed check gives the message, and the file is looked up only when a path was
    // typed. Nothing has been created by then, so a refusal leaves an earlier run untouched.
    QString refusal;
    if (backup.isEmpty())
        refusal = QStringLiteral("Veuillez selectionner un fichier de sauvegarde");
    else if (!QFileInfo::exists(backup))
        refusal = QStringLiteral("Fichier de sauvegarde introuvable:\n") + backup;
    else if (dest.isEmpty())
        refusal = QStringLiteral("Veuillez selectionner un dossier de restauration");
    else if (password.isEmpty())
        refusal = QStringLiteral("Veuillez saisir le mot de passe de la sauvegarde");
    if (!refusal.isEmpty()) {
        MessageBox::warning(this, title, refusal);
        return;
    }

    // Covers everything from the engine object to the thread's creation, so that a failure in any
    // step leads to the same box and gives the buttons back.
    try {
        auto core = std::make_unique<vdr::BackupCore>();

        QString target;
        try {
            const QString folder = expand_home(dest);
            // The container's name without its last extension.
            QString name = backup;
            while (name.size() > 1 && name.endsWith(QLatin1Char('/'))) name.chop(1);
            name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
            // A dot counts as the start of an extension if it has text on both sides:
            // "photos.tar.orxh" gives "photos.tar", while ".orxh" and "photos." are kept whole.
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString base_name = dot > 0 && dot < name.size() - 1 ? name.left(dot) : name;
            // With the stamp, each restore aims at a new folder inside the chosen one instead of
            // writing into a folder that already has files. Restoring "photos.orxh" gives a name
            // that starts with "photos_".
            const QString stamp =
                format_local_time(to_time_point(Clock::now()), "%Y%m%d_%H%M%S_%f");
            target = QDir(folder).filePath(base_name + QLatin1Char('_') + stamp);
            _log(QStringLiteral("[RESTORE] Dossier cible calcule: ") + target);
        } catch (const std::exception& e) {
            _log(QStringLiteral("[RESTORE] erreur calcul dossier cible: ") +
                 QString::fromUtf8(e.what()));
            // Logged here for the precise step, then passed to the outer handler, which shows the
            // box.
            throw;
        }

        _log(QStringLiteral("[RESTORE] Appel de restore_backup..."));

        const qint64 container_size = std::max<qint64>(QFileInfo(backup).size(), 0);
        // Read before `_restore` is replaced. The close handling is registered for the first run
        // alone; its lambdas look up the current run when called, so later runs are covered too.
        const bool first = !_restore;
        // A finished restore's thread has stored its outcome; joining it is quick.
        _restore.reset();
        _restore = std::make_shared<RestoreRun>(
            (QStringLiteral("restore-") +
             format_local_time(to_time_point(Clock::now()), "%Y%m%d%H%M%S"))
                .toStdString(),
            container_size);
        if (first)
            register_running_operation([this] { return restore_running(); },
                                       [this] { _request_restore_cancel(); });
        RestoreRun& run = *_restore;
        // A copy, taken before the list is moved into the thread below: a recovery after a failure
        // reuses it to ask for the same files.
        run.include = include;
        run.salvage = salvage;
        if (!include.empty())
            _log(QStringLiteral("[RESTORE] Sélection: %1 élément(s)").arg(include.size()));
        if (salvage)
            _log(
                QStringLiteral("[RESTORE] Récupération de ce qui peut l'être (trames "
                               "endommagées écartées)"));
        _sync_restore_page_buttons();

        run.context = std::make_shared<OperationContext>(run.operation_id, OperationType::RESTORE);
        try {
            restore_page_v2->restore_progress_card->bind_context(run.context);
        } catch (...) {  // the card shows nothing until the next refresh
        }

        // Each run has its own timer, because the connection below is tied to that run.
        // deleteLater() leaves the old one to the event loop instead of destroying it on the spot.
        if (_restore_timer != nullptr) {
            _restore_timer->stop();
            _restore_timer->deleteLater();
        }
        _restore_timer = new QTimer(this);
        _restore_timer->setInterval(500);
        // The timer must not keep a replaced run alive, hence the weak pointer. The lock in the
        // lambda does hold the run during a tick, which can last as long as a box stays open.
        const std::weak_ptr<RestoreRun> weak = _restore;
        connect(_restore_timer, &QTimer::timeout, this, [this, weak] {
            if (auto r = weak.lock()) r->_restore_tick(*this);
        });
        _restore_timer->start();

        // The last step that can fail, once record, context and timer are ready. The arguments are
        // copied or moved into the thread; what both sides share is run.state and the cancellation
        // token, so the thread doesn't reach the window.
        run.thread = std::thread(_restore_bg, run.state, std::move(core), native(backup),
                                 native(target), utf8_secret(password), run.cancel_token,
                                 engine_report_hook, std::move(include), salvage);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        _log(QStringLiteral("[RESTORE] Exception: ") + text);
        // The window stays usable: no timer left running, the button back.
        if (_restore_timer != nullptr) _restore_timer->stop();
        // When the failure came before the new run was created, this is null or an earlier run
        // that had ended already, so clearing the flag is harmless.
        if (_restore) _restore->running = false;
        _sync_restore_page_buttons();
        vdr::OperationError failure;
        failure.code = vdr::ErrorCode::Internal;
        failure.message = e.what();
        MessageBox::critical(this, title, failure_box_text(failure, QStringLiteral("restore")));
        operation_finished();
    }
}

// Called every 500 ms on the window's thread. While the restore runs, a tick updates the card and
// returns; the first one that sees `done` stops the timer and handles the outcome: cancelled,
// partly recovered, restored or failed.
void MainWindow::RestoreRun::_restore_tick(MainWindow& w) {
    for (const std::string& line : state->take_journal()) w._log(QString::fromStdString(line));
    // The tick works on this local record to its end, so the texts, the card and the box describe
    // the same state.
    const RestoreRecord r = state->tick();

    // Real byte counts win as soon as the engine has reported some. Until then the branch below
    // shows the record's estimated percentage, for instance "Déchiffrement... (12 %)".
    if (!r.done && r.bytes_real > 0) {
        try {
            if (context) context->apply(engine_restore_event(operation_id, r));
            w.restore_page_v2->restore_progress_card->refresh();
        } catch (...) {  // the next tick tries again
        }
        return;
    }
    if (!r.done) {
        _update_rpc(w, r, r.progress, QStringLiteral("Déchiffrement... (%1 %)").arg(r.progress));
        return;
    }

    // Stopped before a box opens: the box runs an event loop, and another tick there would handle
    // the same outcome a second time.
    w._restore_timer->stop();
    running = false;
    w._sync_restore_page_buttons();
    // The password leaves the form once the restore has ended; a recovery asked for
    // below takes it first.
    bool keep_password = false;
    // The destructor clears the field on every way out of this function, early returns included.
    // It holds a reference to keep_password, so a change made further down still counts.
    struct ClearPassword {
        MainWindow& w;
        bool& keep;
        ~ClearPassword() {
            if (!keep) w.restore_tab->restore_password->clear();
        }
    } clear_password{w, keep_password};
    const QString title = QString::fromUtf8(APP_TITLE);
    // A cancellation ends without a box: the card, the journal and the notification tell it.
    if (!r.success && r.reason == std::optional<std::string>("cancelled")) {
        try {
            if (context) {
                context->apply(ProgressEvent{
                    .operation_id = operation_id,
                    .operation_type = OperationType::RESTORE,
                    .phase = Phase::CANCELLED,
                    .event_type = EventType::COMPLETION,
                    .status = std::string("Annulée"),
                    .completion_time = now_epoch_seconds(),
                    .success = false,
                });
            }
            w.restore_page_v2->restore_progress_card->refresh();
        } catch (...) {  // the card keeps its last figures
        }
        w._log(QStringLiteral("[RESTORE] Restauration annulée : aucun fichier n'a été conservé"));
        w._notify_operation_end(QStringLiteral("Restauration annulée"));
        w.operation_finished();
        return;
    }
    // Tested apart from plain failures: files were written, so the card goes to 100, but the run
    // isn't marked as a success because some are lost.
    if (!r.success && r.salvaged) {
        _update_rpc(w, r, 100, QStringLiteral("Récupération partielle"), true, false);
        const QString text = salvage_summary(r);
        w._log(QStringLiteral("[RESTORE] ") + text.section(QLatin1Char('\n'), 0, 0));
        // The box lists 15 names at most and refers to the journal for the others, so each lost
        // file gets its line here.
        for (const std::string& lost : r.lost_members)
            w._log(QStringLiteral("[RESTORE] Perdu : ") + safe_display_name(lost));
        w._notify_operation_end(QStringLiteral("Récupération partielle terminée"));
        MessageBox::warning(&w, title, text);
        w.operation_finished();
        return;
    }
    if (r.success) {
        _update_rpc(w, r, 100, QStringLiteral("Restauration terminée"), true, true);
        // This form is for display. The folder is opened from the recorded bytes instead, decoded
        // below, because a name prepared for the screen may differ from the real path.
        const QString folder = safe_display_name(r.final_folder);
        w._log(QStringLiteral("Restauration terminee avec succes: ") + folder);
        w._notify_operation_end(QStringLiteral("Restauration terminée"));
        // The folder the restore created, and a way to it.
        const StandardButton answer = MessageBox::information(
            &w, title,
            QStringLiteral("Restauration terminee avec succes\n\nDossier restauré : ") + folder,
            QMessageBox::Ok | QMessageBox::Open, QMessageBox::Ok);
        if (answer == QMessageBox::Open) {
            const QString native_folder =
                QFile::decodeName(QByteArray::fromStdString(r.final_folder));
            // folder_opener, when set, replaces the call to the desktop.
            if (w.folder_opener)
                w.folder_opener(native_folder);
            else
                QDesktopServices::openUrl(QUrl::fromLocalFile(native_folder));
        }
    } else {
        const QString reason = r.reason ? QString::fromStdString(*r.reason) : QString();
        const QString error = r.error ? QString::fromStdString(*r.error) : QString();
        // A copy, since the code may have to be completed: for an existing target the thread may
        // leave just the reason, and the box text is chosen from the code.
        vdr::OperationError failure = r.failure;
        if (failure.code == vdr::ErrorCode::None &&
            reason == QStringLiteral("restore_target_exists"))
            failure.code = vdr::ErrorCode::TargetExists;
        QString box = failure_box_text(failure, QStringLiteral("restore"));
        // The card has room for one line, so it takes the first line of the box's text and keeps
        // the percentage reached instead of jumping to 100.
        const QString message = box.section(QLatin1Char('\n'), 0, 0);
        _update_rpc(w, r, r.progress, message, true, false);
        w._log(QStringLiteral("Restauration echouee: %1 (raison backend: %2)")
                   .arg(error,
                        r.reason ? QStringLiteral("'%1'").arg(reason) : QStringLiteral("None")));
        if (failure.code != vdr::ErrorCode::None)
            w._log(QStringLiteral("[RESTORE] ") + diagnosis_line(failure));
        w._notify_operation_end(QStringLiteral("La restauration a échoué"));
        if (r.salvage_possible) {
            box += QStringLiteral(
                "\n\nRécupérer ce qui peut l'être ? Les fichiers intacts seront restaurés dans "
                "un nouveau dossier, sans les trames endommagées ; les fichiers perdus seront "
                "listés.");
            // "No" is the default: a recovery gives an incomplete folder and has to be chosen.
            const StandardButton answer = MessageBox::critical(
                &w, title, box, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer == QMessageBox::Yes) {
                w._log(QStringLiteral("[RESTORE] Récupération demandée"));
                // This run is replaced by the next one: start it once this tick is over.
                std::vector<std::string> selection = include;
                // The next run reads the password from the form, so the guard above must leave it
                // there this time.
                keep_password = true;
                // A zero delay runs the lambda from the event loop, after this tick has returned.
                // The selection is moved into it because `include` belongs to the run about to be
                // replaced. With the window as context object, the call is dropped if the window
                // is destroyed first.
                QTimer::singleShot(0, &w, [&w, selection = std::move(selection)]() mutable {
                    w._vdr_run_real_restore(std::move(selection), true);
                    // By now the new run has taken its own copy of the password or has been
                    // refused, so the field can be emptied as after other restores.
                    w.restore_tab->restore_password->clear();
                });
            }
        } else {
            MessageBox::critical(&w, title, box);
        }
    }
    // Reached after success and failure, once the box is closed; the two branches that return
    // early make this call themselves.
    w.operation_finished();
}

// Serves both the estimates during the run and the last state of the card, where `done` and
// `success` are given. Exceptions stop here because the card is only a display: a failed refresh
// must not keep the tick from reaching its box and operation_finished().
void MainWindow::RestoreRun::_update_rpc(MainWindow& w, const RestoreRecord& record, int pct,
                                         const QString& msg, bool done,
                                         std::optional<bool> success) {
    try {
        if (context)
            context->apply(estimated_restore_event(operation_id, record, pct, msg.toStdString(),
                                                   done, success));
        w.restore_page_v2->restore_progress_card->refresh();
    } catch (...) {  // the next tick tries again
    }
}

void MainWindow::_load_restore_contents() {
    const QString backup = restore_tab->backup_edit->text();
    if (backup == _contents_loaded_for) return;
    // Remembered before the read, so that an unreadable container isn't opened again at each call
    // while the path stays the same. Another path, or an emptied field, triggers a new load.
    _contents_loaded_for = backup;
    std::optional<vdr::ContainerContents> contents;
    if (!backup.isEmpty() && QFileInfo(backup).isFile()) {
        try {
            contents = vdr::read_container_contents(native(backup));
        } catch (const std::exception&) {  // unreadable: no tree
        }
    }
    // A container without entries is treated like an unreadable one: no tree and no selection
    // button, while the full restore remains available.
    const bool shown = contents.has_value() && !contents->entries.empty();
    // Called in both cases: an empty list replaces the entries of the previous container, so its
    // ticks can't pass for a selection in this one.
    restore_tab->content_tree->set_entries(shown ? contents->entries
                                                 : std::vector<vdr::ContentEntry>{});
    restore_page_v2->content_card->setVisible(shown);
    btn_restore_selection->setVisible(shown);
    // Comes last because the selection button depends on the ticks in the tree that has just been
    // filled.
    _sync_restore_page_buttons();
}

}  // namespace vdr::ui
