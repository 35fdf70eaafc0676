// RestoreController: the restore workflow. The engine runs on the page's
// OperationRunner; its reports and its outcome arrive here as queued signals.
#include "shell/restore_controller.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "model/clock.hpp"
#include "model/content_index.hpp"
#include "model/history_entries.hpp"
#include "shell/message_box.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/contents.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/operation_runner.hpp"
#include "workflows/restore_state.hpp"

namespace vdr::ui {
namespace {

// QDateTime counts in milliseconds, so a stamp formatted from the result holds nothing finer than
// a millisecond.
WallClock::time_point to_time_point(const QDateTime& t) {
    return WallClock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// Encodes the name the way the platform's file system expects it, for the engine and
// std::filesystem. QFile::decodeName is the way back, used wherever a folder from a report is
// shown or opened.
std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The box after a salvage restore: where the rest went, and what is lost.
QString salvage_summary(const RestoreRecord& r) {
    // The line break after "dans" matters to _on_finished, which logs the first line of this text:
    // the counts stay on that line and the folder starts the second.
    QString text =
        QStringLiteral("Récupération partielle : ") +
        counted(r.files_restored, "%1 fichier restauré", "%1 fichiers restaurés") +
        QStringLiteral(" dans\n") + QFile::decodeName(QByteArray::fromStdString(r.final_folder)) +
        QStringLiteral("\n\n") +
        counted(r.damaged_frames.size(), "%1 trame endommagée écartée",
                "%1 trames endommagées écartées") +
        QStringLiteral(" ; ") +
        counted(r.lost_members.size(), "%1 fichier perdu", "%1 fichiers perdus") +
        QStringLiteral(", dont ") + counted(r.cut_members.size(), "%1 coupé", "%1 coupés") +
        QStringLiteral(" par une trame endommagée. Aucun fichier restauré n'est partiel.");
    // Keeps the box to a readable height. With 18 lost files, 15 are named and the last line
    // counts the other 3; _on_finished writes the full list to the log.
    constexpr std::size_t shown = 15;
    if (!r.lost_members.empty()) text += QStringLiteral("\n\nFichiers perdus :");
    for (std::size_t i = 0; i < r.lost_members.size() && i < shown; ++i)
        text += QStringLiteral("\n• ") + safe_display_name(r.lost_members[i]);
    // The comparison also protects the subtraction below: both sizes are unsigned, so with fewer
    // than 15 lost files the difference would wrap to a huge count.
    if (r.lost_members.size() > shown)
        text += QLatin1Char('\n') + counted(r.lost_members.size() - shown,
                                            "… et %1 autre, listé dans le journal",
                                            "… et %1 autres, listés dans le journal");
    return text;
}

}  // namespace

// Builds the hidden form and the page around it, then the runners, and connects the signals last,
// so that each handler finds the objects it uses. The window is the QObject parent and so owns the
// controller.
RestoreController::RestoreController(MainWindow& window) : QObject(&window), _w(window) {
    // The content listing hands its result over as a QVariant holding this shared pointer, so the
    // type is registered before a runner can deliver one.
    qRegisterMetaType<std::shared_ptr<const ContentIndex>>();
    _tab = new RestoreTab(&_w);
    _tab->hide();
    _page = new RestorePageV2(_tab);
    _container = page_scroll_area(_page, Qt::ScrollBarAsNeeded);
    // Restore and verification share this runner, which is why they exclude each other. The
    // content listing has its own below, so naming a container does not wait for a restore to end.
    _runner = _w.make_runner();
    _contents_runner = _w.make_runner();
    _tab->btn_restore_selection->hide();  // until the form names a readable container

    connect(_tab->btn_browse_backup, &QPushButton::clicked, this,
            [this] { _w._browse_file(_tab->backup_edit); });
    connect(_tab->btn_browse_restore, &QPushButton::clicked, this,
            [this] { _w._browse_dir(_tab->restore_edit); });
    // The content tree follows the container named in the form: once typing
    // pauses, or at once when a whole name arrives (chosen, pasted, dropped).
    _contents_timer = new QTimer(this);
    // Each change of the text restarts the timer, so a burst of keystrokes leads to one listing,
    // after the last of them.
    _contents_timer->setSingleShot(true);
    connect(_contents_timer, &QTimer::timeout, this, [this] { _load_restore_contents(); });
    connect(_tab->backup_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        // A change of length by at most one character is taken for typing. Going from 10 to 11
        // characters waits 300 ms; pasting 40 characters into an empty field starts the timer at
        // 0. Replacing a name by another of the same length also waits 300 ms.
        const bool keystroke = std::abs(text.size() - _contents_text_size) <= 1;
        _contents_text_size = text.size();
        _contents_timer->start(keystroke ? 300 : 0);
    });
    // The selection button is enabled only with at least one file ticked, so each change of the
    // ticks has to refresh it.
    connect(_tab->content_tree, &ContentTree::selection_changed, this,
            [this] { _sync_restore_page_buttons(); });
    connect(_tab->btn_restore, &QPushButton::clicked, this, [this] { _on_restore_clicked(); });
    connect(_tab->btn_restore_selection, &QPushButton::clicked, this, [this] {
        const ContentTree& tree = *_tab->content_tree;
        if (tree.checked_files() == 0) return;
        // An empty list stands for the whole backup. With everything ticked the list is therefore
        // left empty rather than naming each path, and with nothing ticked the line above must
        // return, or the whole backup would be restored.
        _vdr_run_real_restore(tree.everything_checked() ? std::vector<std::string>{}
                                                        : tree.selected_paths());
    });
    connect(_tab->btn_verify, &QPushButton::clicked, this, [this] { _start_verify(); });
    // Return in the form's last field starts the restore, as the button would.
    connect(_tab->restore_password, &QLineEdit::returnPressed, this, [this] {
        // Return still arrives from the field while the button is disabled, so the button's state
        // is tested here to keep the same rule for both.
        if (_tab->btn_restore->isEnabled()) _on_restore_clicked();
    });
    connect(_tab->btn_cancel_restore, &QPushButton::clicked, this,
            [this] { _cancel_restore_page(); });
}

RestoreController::~RestoreController() = default;

void RestoreController::_on_restore_clicked() {
    // Some files ticked, not all: the person says which restore is meant.
    const ContentTree& tree = *_tab->content_tree;
    // isVisibleTo() asks whether the card itself is shown within the page, whatever the state of
    // the page's own parents. A hidden card means no listing is on show, so its ticks do not
    // count.
    if (_page->content_card->isVisibleTo(_page) && tree.checked_files() > 0 &&
        !tree.everything_checked()) {
        const StandardButton answer = MessageBox::information(
            &_w, QString::fromUtf8(APP_TITLE),
            counted(tree.checked_files(), "%1 fichier coché", "%1 fichiers cochés") +
                QStringLiteral(" sur %1.\n\nRestaurer la sélection ou toute la sauvegarde ?")
                    .arg(QLocale(QLocale::French, QLocale::France)
                             .toString(static_cast<qulonglong>(tree.total_files()))),
            QMessageBox::Apply | QMessageBox::YesToAll | QMessageBox::Cancel, QMessageBox::Apply);
        // Apply restores the ticked files and YesToAll the whole backup. Any other code starts
        // nothing, including the Ok that a themed box gives when it is closed without a button.
        if (answer == QMessageBox::Apply) {
            _vdr_run_real_restore(tree.selected_paths());
            return;
        }
        if (answer != QMessageBox::YesToAll) return;
    }
    _vdr_run_real_restore();
}

// Fills in the form and starts no operation. Changing the container's name fires textChanged,
// which schedules the content listing as if the name had been pasted.
void RestoreController::_use_history_entry(const HistoryEntry& entry, bool for_verification) {
    _tab->backup_edit->setText(entry.container);
    _w._log((for_verification
                 ? QStringLiteral("[HISTORY] Sauvegarde choisie pour vérification: ")
                 : QStringLiteral("[HISTORY] Sauvegarde choisie pour restauration: ")) +
            entry.container);
    _w._switch_premium_page(PAGE_RESTORE);
    // What is left to type: the password, and for a restore the folder first.
    if (!for_verification && _tab->restore_edit->text().isEmpty())
        _tab->restore_edit->setFocus();
    else
        _tab->restore_password->setFocus();
}

// Replaces the previous run with a fresh one. Callbacks of the old run hold weak pointers, so once
// nothing else owns it, its late signals find nothing to act on.
RestoreController::RestoreRun& RestoreController::_new_restore_run(std::string operation_id,
                                                                   std::int64_t container_size) {
    // Registered once for the life of the controller: both lambdas look up the current _restore
    // when called, so they serve the later runs too. Registering per run would pile up duplicates.
    if (!_restore_registered) {
        _restore_registered = true;
        _w.register_running_operation([this] { return restore_running(); },
                                      [this] { _request_restore_cancel(); });
    }
    _restore = std::make_shared<RestoreRun>(std::move(operation_id), container_size);
    _restore->context =
        std::make_shared<OperationContext>(_restore->operation_id, OperationType::RESTORE);
    // Bound before the first event is applied, so that the card already follows this run's context
    // when _show() refreshes it.
    _page->restore_progress_card->bind_context(_restore->context);
    return *_restore;
}

// False before the first restore, when there is no run yet. An ended run stays in _restore with
// its flag down until the next one replaces it.
bool RestoreController::restore_running() const {
    return _restore && _restore->running;
}

// Derives labels, enabled states and visibility from the current state alone, so it can be called
// at any time. Whatever changes that state (a start, a cancel request, an end, a tick in the tree)
// must call it afterwards.
void RestoreController::_sync_restore_page_buttons() {
    const bool restoring = restore_running();
    const bool verifying = verify_running();
    _tab->btn_restore->setEnabled(!restoring && !verifying);
    _tab->btn_verify->setEnabled(!restoring && !verifying);
    _tab->btn_restore_selection->setEnabled(!restoring && !verifying &&
                                            _tab->content_tree->checked_files() > 0);
    _tab->btn_restore->setText(restoring ? QStringLiteral("Restauration...")
                                         : QStringLiteral("Restaurer"));
    _tab->btn_verify->setText(verifying ? QStringLiteral("Vérification…")
                                        : QStringLiteral("Vérifier"));
    // Once cancelling is asked for, the button stays visible but disabled until the operation has
    // really ended, so the request is not made twice.
    const bool cancelling = (restoring || verifying) && _runner->cancel_requested();
    _tab->btn_cancel_restore->setVisible(restoring || verifying);
    _tab->btn_cancel_restore->setEnabled(!cancelling);
}

void RestoreController::_cancel_restore_page() {
    const bool restoring = restore_running();
    if (!restoring && !verify_running()) return;
    // The box runs its own event loop, so the operation can end while the question is open.
    // `restoring` keeps the kind that was asked about, and _request_restore_cancel() tests the
    // state again before acting.
    const StandardButton answer = MessageBox::warning(
        &_w, QString::fromUtf8(APP_TITLE),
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

void RestoreController::_request_restore_cancel() {
    // The restore may have ended while the question was open.
    if (!restore_running() || _runner->cancel_requested()) return;
    // This is only a request. The run still counts as running until the engine returns and its
    // report reaches _on_finished().
    _runner->cancel();
    _w._log(QStringLiteral("[RESTORE] Annulation demandée"));
    _sync_restore_page_buttons();
}

// Checks the form, works out a new target folder, creates the run, connects its signals and hands
// the engine call to the runner. It returns once the job has started; the outcome arrives later in
// _on_finished(). An empty `include` means the whole backup, and `salvage` asks the engine to set
// damaged frames aside.
void RestoreController::_vdr_run_real_restore(std::vector<std::string> include, bool salvage) {
    // One operation at a time on the restore page.
    if (restore_running() || verify_running()) return;
    const QString title = QString::fromUtf8(APP_TITLE);
    // The three fields are copied once, so edits made while the restore runs do not reach it.
    const QString backup = _tab->backup_edit->text();
    const QString dest = _tab->restore_edit->text();
    const QString password = _tab->restore_password->text();

    _w._log(QStringLiteral("[RESTORE] Fichier: ") + backup);
    _w._log(QStringLiteral("[RESTORE] Destination: ") + dest);

    // The first missing item wins, in the order of the form: with neither a container nor a
    // password, only the container is asked for.
    QString refusal;
    if (backup.isEmpty())
        refusal = QStringLiteral("Veuillez selectionner un fichier de sauvegarde");
    else if (!QFileInfo::exists(backup))
        refusal = QStringLiteral("Fichier de sauvegarde introuvable:\n") + backup;
    else if (dest.isEmpty())
        refusal = QStringLiteral("Veuillez selectionner un dossier de restauration");
    else if (password.isEmpty())
        refusal = QStringLiteral("Veuillez saisir le mot de passe de la sauvegarde");
    // Refused before a run is created, so the previous run, the card and the buttons stay as they
    // were.
    if (!refusal.isEmpty()) {
        MessageBox::warning(&_w, title, refusal);
        return;
    }

    try {
        // Created inside the try block, so that a failure to construct the engine ends in the
        // handler below, with a box.
        auto core_owner = std::make_unique<vdr::BackupCore>();

        QString target;
        try {
            const QString folder = expand_home(dest);
            // The container's name without its last extension.
            QString name = backup;
            while (name.size() > 1 && name.endsWith(QLatin1Char('/'))) name.chop(1);
            // Without a slash lastIndexOf() gives -1 and mid(0) keeps the whole name. Trailing
            // slashes were chopped above, otherwise the part after the last one would be empty.
            name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
            // "docs.2024.bak" has its last dot at 9 and becomes "docs.2024". A leading dot
            // (".bak") or a final one ("docs.") does not start an extension, and the name is kept
            // whole.
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString base_name = dot > 0 && dot < name.size() - 1 ? name.left(dot) : name;
            // The stamp sets this restore's folder apart from those of earlier restores of the
            // same container.
            const QString stamp =
                format_local_time(to_time_point(Clock::now()), "%Y%m%d_%H%M%S_%f");
            target = QDir(folder).filePath(base_name + QLatin1Char('_') + stamp);
            _w._log(QStringLiteral("[RESTORE] Dossier cible calcule: ") + target);
        } catch (const std::exception& e) {
            // This handler only records which step failed, then rethrows: the outer one restores
            // the buttons and shows the box.
            _w._log(QStringLiteral("[RESTORE] erreur calcul dossier cible: ") +
                    QString::fromUtf8(e.what()));
            throw;
        }

        _w._log(QStringLiteral("[RESTORE] Appel de restore_backup..."));

        // Zero stands for an unknown size, and _show() then leaves the byte figures out.
        const qint64 container_size = std::max<qint64>(QFileInfo(backup).size(), 0);
        RestoreRun& run =
            _new_restore_run((QStringLiteral("restore-") +
                              format_local_time(to_time_point(Clock::now()), "%Y%m%d%H%M%S"))
                                 .toStdString(),
                             container_size);
        // Copied before the job takes `include` by move below. The run needs its own list in case
        // a failure leads to a recovery of the same selection.
        run.include = include;
        run.salvage = salvage;
        if (!include.empty())
            _w._log(QStringLiteral("[RESTORE] Sélection: ") +
                    counted(include.size(), "%1 élément", "%1 éléments"));
        if (salvage)
            _w._log(
                QStringLiteral("[RESTORE] Récupération de ce qui peut l'être (trames "
                               "endommagées écartées)"));

        // Until the engine's first report the key is being derived: no figure yet.
        run._show(*this, 0, QStringLiteral("Dérivation de la clé…"));

        // Signals are queued and may arrive after the run was replaced; a weak pointer lets them
        // be dropped. A successful lock() also keeps the run alive for the length of the call,
        // boxes included.
        const std::weak_ptr<RestoreRun> weak = _restore;
        connect_runner<vdr::RestoreReport>(
            *_runner, *this,
            [this, weak](const vdr::OperationProgress& snapshot) {
                if (auto r = weak.lock()) r->_on_progress(*this, snapshot);
            },
            [this, weak](const vdr::RestoreReport& report) {
                if (auto r = weak.lock()) r->_on_finished(*this, report);
            },
            [] {  // the call failed outside the engine
                vdr::RestoreReport failed;
                failed.error.code = vdr::ErrorCode::Internal;
                failed.error.raised = true;
                failed.error.detail = "unknown failure";
                return failed;
            });
        // A captured unique_ptr would make the lambda impossible to copy; the shared pointer
        // around it keeps the job copyable.
        auto core = std::make_shared<std::unique_ptr<vdr::BackupCore>>(std::move(core_owner));
        // Copies of the job share this one secret, so emptying it through the pointer when the
        // engine returns empties it for all of them.
        auto secret = std::make_shared<vdr::SecretString>(utf8_secret(password));
        const bool started =
            _runner->start([core, secret, backup = native(backup), target = native(target),
                            hook = seams().engine_report_hook, include = std::move(include),
                            salvage](const OperationRunner::Job& job) {
                vdr::RestoreReport report;
                try {
                    vdr::RestoreOptions options;
                    options.cancel = job.cancel;
                    options.include = include;
                    options.salvage = salvage;
                    // The references to `job` and `hook` are good for the engine call only, which
                    // returns before either goes out of scope.
                    options.progress = [&job, &hook](const vdr::OperationProgress& snap) {
                        job.progress(snap);
                        if (hook) hook(OperationType::RESTORE);
                    };
                    report = (*core)->restore_backup_ex(backup, target, secret->view(), options);
                } catch (const std::exception& e) {
                    // An exception becomes an ordinary report, so this failure also reaches
                    // _on_finished(), which clears the running flag and tells the person.
                    report = vdr::RestoreReport{};
                    report.error.code = vdr::ErrorCode::Internal;
                    report.error.message = e.what();
                    report.error.detail = e.what();
                    report.error.raised = true;
                }
                *secret = vdr::SecretString();  // wiped before the outcome is shared
                return QVariant::fromValue(report);
            });
        // A refused start joins the other exceptions, so the run just created does not stay marked
        // as running.
        if (!started) throw std::runtime_error("restore already running");
        _sync_restore_page_buttons();
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        _w._log(QStringLiteral("[RESTORE] Exception: ") + text);
        // The window stays usable: the button back.
        if (_restore) _restore->running = false;
        _sync_restore_page_buttons();
        vdr::OperationError failure;
        failure.code = vdr::ErrorCode::Internal;
        failure.message = e.what();
        MessageBox::critical(&_w, title, failure_box_text(failure, QStringLiteral("restore")));
        _w.operation_finished();
    }
}

void RestoreController::RestoreRun::_on_progress(RestoreController& c,
                                                 const vdr::OperationProgress& s) {
    // A report delivered after the run has ended must not put the card back to "in progress".
    if (!running) return;
    reported = true;
    // The meter takes seconds with a fraction: 1500 ms is passed as 1.5.
    meter.add(s.processed_bytes, s.total_bytes,
              static_cast<double>(Clock::now().toMSecsSinceEpoch()) / 1000.0);
    // Kept between 0 and 100 and never moving back: reports of 40, 38 and 120 show 40, 40 and 100.
    // A failure later shows this last figure.
    percent_shown = std::max(percent_shown, std::clamp(s.percent, 0, 100));
    try {
        if (context)
            context->apply(ProgressEvent{
                .operation_id = operation_id,
                .operation_type = OperationType::RESTORE,
                .phase = Phase::ENCRYPTING,
                .event_type = EventType::PROGRESS,
                .status = "Extraction en cours... (" + std::to_string(percent_shown) + " %)",
                .progress_percent = percent_shown,
                .files_processed = s.files_processed,
                .bytes_processed = s.processed_bytes,
                .bytes_total = s.total_bytes > 0 ? std::optional(s.total_bytes) : std::nullopt,
                .instant_speed = meter.speed(),
                .remaining_time = meter.remaining(),
            });
        c._page->restore_progress_card->refresh();
    } catch (...) {  // the next report tries again
    }
}

// Logs the outcome, frees the page, then takes one of four endings: cancelled, partial recovery,
// success or failure. Each tells the window through operation_finished() as its last step.
void RestoreController::RestoreRun::_on_finished(RestoreController& c,
                                                 const vdr::RestoreReport& report) {
    const RestoreRecord r = restore_record(report, salvage);
    if (r.cancelled)
        c._w._log(QStringLiteral("[RESTORE] Retour: ") +
                  format_result_pair(false, QStringLiteral("cancelled")));
    else if (!report.error.raised)
        c._w._log(
            QStringLiteral("[RESTORE] Retour: ") +
            format_result_pair(report.result.ok, QString::fromStdString(report.result.reason)));
    if (report.salvaged)
        c._w._log(QStringLiteral("[RESTORE] Récupération : ") +
                  counted(report.damaged_frames.size(), "%1 trame endommagée écartée",
                          "%1 trames endommagées écartées") +
                  QStringLiteral(", ") +
                  counted(report.lost_members.size(), "%1 fichier perdu", "%1 fichiers perdus"));
    // Lowered before any box opens: a box runs an event loop, during which the page must already
    // show the restore as ended and late progress must be ignored.
    running = false;
    c._sync_restore_page_buttons();
    // The password leaves the form once the restore has ended; a recovery asked for
    // below takes it first.
    bool keep_password = false;
    // Clears the field on each way out, early returns included. It holds a reference to the flag,
    // so a recovery accepted much further down still counts when the destructor runs.
    struct ClearPassword {
        RestoreController& c;
        bool& keep;
        ~ClearPassword() {
            if (!keep) c._tab->restore_password->clear();
        }
    } clear_password{c, keep_password};
    const QString title = QString::fromUtf8(APP_TITLE);
    if (r.cancelled) {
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
            c._page->restore_progress_card->refresh();
        } catch (...) {  // the card keeps its last figures
        }
        c._w._log(
            QStringLiteral("[RESTORE] Restauration annulée : aucun fichier n'a été conservé"));
        c._w._notify_operation_end(QStringLiteral("Restauration annulée"));
        c._w.operation_finished();
        return;
    }
    // A recovery that is not a full success still ran to its end: the card goes to 100 and a
    // completed phase, but with success false. A salvage reported as a success takes the ordinary
    // success path below.
    if (!r.success && r.salvaged) {
        _show(c, 100, QStringLiteral("Récupération partielle"), true, false);
        const QString text = salvage_summary(r);
        c._w._log(QStringLiteral("[RESTORE] ") + text.section(QLatin1Char('\n'), 0, 0));
        for (const std::string& lost : r.lost_members)
            c._w._log(QStringLiteral("[RESTORE] Perdu : ") + safe_display_name(lost));
        c._w._notify_operation_end(QStringLiteral("Récupération partielle terminée"));
        MessageBox::warning(&c._w, title, text);
        c._w.operation_finished();
        return;
    }
    if (r.success) {
        _show(c, 100, QStringLiteral("Restauration terminée"), true, true);
        const QString folder = safe_display_name(r.final_folder);
        c._w._log(QStringLiteral("Restauration terminee avec succes: ") + folder);
        c._w._notify_operation_end(QStringLiteral("Restauration terminée"));
        // The folder the restore created, and a way to it.
        const StandardButton answer = MessageBox::information(
            &c._w, title,
            QStringLiteral("Restauration terminee avec succes\n\nDossier restauré : ") + folder,
            QMessageBox::Ok | QMessageBox::Open, QMessageBox::Ok);
        if (answer == QMessageBox::Open) {
            // The folder is opened by its real name, decoded from the engine's bytes; `folder`
            // above is the form meant for display.
            const QString native_folder =
                QFile::decodeName(QByteArray::fromStdString(r.final_folder));
            if (c.seams().folder_opener)
                c.seams().folder_opener(native_folder);
            else
                QDesktopServices::openUrl(QUrl::fromLocalFile(native_folder));
        }
    } else {
        const QString reason = r.reason ? QString::fromStdString(*r.reason) : QString();
        const QString error = r.error ? QString::fromStdString(*r.error) : QString();
        // Worked on as a copy, because the engine may give the existing target only as a reason.
        // Setting the code here lets both the box and the diagnosis line in the log name that
        // cause.
        vdr::OperationError failure = r.failure;
        if (failure.code == vdr::ErrorCode::None &&
            reason == QStringLiteral("restore_target_exists"))
            failure.code = vdr::ErrorCode::TargetExists;
        QString box = failure_box_text(failure, QStringLiteral("restore"));
        const QString message = box.section(QLatin1Char('\n'), 0, 0);
        _show(c, percent_shown, message, true, false);
        // Both values go in through one arg() call, which replaces the places in a single pass: a
        // "%2" inside the error text is left as it is.
        c._w._log(QStringLiteral("Restauration echouee: %1 (raison backend: %2)")
                      .arg(error,
                           r.reason ? QStringLiteral("'%1'").arg(reason) : QStringLiteral("None")));
        if (failure.code != vdr::ErrorCode::None)
            c._w._log(QStringLiteral("[RESTORE] ") + diagnosis_line(failure));
        c._w._notify_operation_end(QStringLiteral("La restauration a échoué"));
        if (r.salvage_possible) {
            box += QStringLiteral(
                "\n\nRécupérer ce qui peut l'être ? Les fichiers intacts seront restaurés dans "
                "un nouveau dossier, sans les trames endommagées ; les fichiers perdus seront "
                "listés.");
            const StandardButton answer = MessageBox::critical(
                &c._w, title, box, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer == QMessageBox::Yes) {
                c._w._log(QStringLiteral("[RESTORE] Récupération demandée"));
                // This run is replaced by the next one: start it once this tick is over.
                std::vector<std::string> selection = include;
                keep_password = true;
                // The controller is the timer's context, so nothing fires if it is destroyed
                // first. The restore reads the form again and gets a new stamped folder.
                QTimer::singleShot(0, &c, [&c, selection = std::move(selection)]() mutable {
                    c._vdr_run_real_restore(std::move(selection), true);
                    // The password was copied into the job's secret by the call above, so the
                    // field can be emptied now. This also covers a recovery that was refused or
                    // failed to start.
                    c._tab->restore_password->clear();
                });
            }
        } else {
            MessageBox::critical(&c._w, title, box);
        }
    }
    // Called after the box is closed. An accepted recovery starts later still, from the event
    // loop, so the window hears of this end before the next start.
    c._w.operation_finished();
}

// Puts on the card the states that do not come from an engine report: the key derivation at the
// start, and the endings other than a cancellation.
void RestoreController::RestoreRun::_show(RestoreController& c, int pct, const QString& msg,
                                          bool done, std::optional<bool> success) {
    // A finished restore has read the whole container; a failed or unfinished one
    // keeps the engine's own figures, and a failed one moves nothing more.
    const bool completed = done && pct >= 100;
    // Done at 100 gives COMPLETED and done at 40 gives FAILED; a call that is not done uses the
    // same phase as the engine's reports.
    const Phase phase = done ? (completed ? Phase::COMPLETED : Phase::FAILED) : Phase::ENCRYPTING;
    ProgressEvent event{
        .operation_id = operation_id,
        .operation_type = OperationType::RESTORE,
        .phase = phase,
        .event_type = done ? EventType::COMPLETION : EventType::PROGRESS,
        .status = msg.toStdString(),
        .progress_percent = pct,
        .success = success,
    };
    if (container_size > 0) event.bytes_total = container_size;
    if (completed) {
        // Processed is set equal to the total, so the byte figures agree with the 100 % shown even
        // if the last report stopped short.
        if (container_size > 0) event.bytes_processed = container_size;
        event.instant_speed = meter.speed();
        event.remaining_time = 0.0;
    }
    // An exception leaving this method would make _on_finished() skip its box and
    // operation_finished(), so a display failure stops here.
    try {
        if (context) context->apply(event);
        c._page->restore_progress_card->refresh();
    } catch (...) {  // the card keeps its last figures
    }
}

void RestoreController::_load_restore_contents() {
    const QString backup = _tab->backup_edit->text();
    // Compared by name, so a timer tick that finds the same text as the last listing does no work.
    if (backup == _contents_loaded_for) return;
    // One listing at a time: the one running ends first, then the form is read again.
    if (_contents_runner->running()) return;
    // Recorded before the job starts: later ticks for the same name stop at the check above, and
    // restore_contents_pending() can compare it with the form.
    _contents_loaded_for = backup;
    using Index = std::shared_ptr<const ContentIndex>;
    connect_runner<Index>(
        *_contents_runner, *this, [](const vdr::OperationProgress&) {},
        [this, backup](const Index& index) {
            // If the form moved from one name to another during the listing, the result for the
            // first is dropped and the second is asked for. This is also what catches up with a
            // tick turned away because a listing was running.
            if (_tab->backup_edit->text() != backup) {  // typed on meanwhile
                _load_restore_contents();
                return;
            }
            // A null index (unreadable container, or no name) and one without files are treated
            // alike: the tree is emptied, and the card and the selection button are hidden.
            const bool shown = index && index->total_files > 0;
            _tab->content_tree->set_index(shown ? index : Index());
            _page->content_card->setVisible(shown);
            _tab->btn_restore_selection->setVisible(shown);
            _sync_restore_page_buttons();
            // Emitted once the tree, the card and the buttons agree. A dropped result does not
            // emit it.
            emit contents_loaded();
        },
        [] { return Index(); });
    // Read and arranged as a tree on the runner: the user-interface thread only shows it.
    (void)_contents_runner->start([path = native(backup),
                                   named = !backup.isEmpty()](const OperationRunner::Job&) {
        // Not a readable container (or nothing named): no content, no tree.
        Index index;
        if (named) {
            // With an error code, a bad path gives false instead of an exception. Half-typed names
            // and directories stop here and leave the index null.
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec)) {
                std::optional<vdr::ContainerContents> contents = vdr::read_container_contents(path);
                if (contents) index = ContentIndex::build(std::move(contents->entries));
            }
        }
        return QVariant::fromValue(index);
    });
}

// True while a listing runs, and also during the timer's wait, when the form already holds a name
// that has not been asked for.
bool RestoreController::restore_contents_pending() const {
    return _contents_runner->running() || _tab->backup_edit->text() != _contents_loaded_for;
}

}  // namespace vdr::ui
