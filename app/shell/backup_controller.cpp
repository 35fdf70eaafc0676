// BackupController: the backup workflow, from the click on "Lancer la sauvegarde" to
// the final box, and the security test of the same page.
#include "shell/backup_controller.hpp"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "model/clock.hpp"
#include "model/password_strength.hpp"
#include "shell/message_box.hpp"
#include "veldran/front_end.hpp"
#include "views/backup_page.hpp"
#include "views/content_tree.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/summary_card.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/backup_run.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {
namespace {

// The instant passes through milliseconds since the Unix epoch, so the time zone held by the
// QDateTime does not shift it.
WallClock::time_point to_time_point(const QDateTime& t) {
    return WallClock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// The default for the security_test_runner seam, with the same result type. It catches nothing
// itself: an exception from the engine reaches the job of _test_security, which turns it into a
// failed check.
std::vector<SecurityCheckResult> engine_self_test() {
    std::vector<SecurityCheckResult> out;
    for (const SelfTestCheck& check : run_self_test()) {
        out.push_back({QString::fromStdString(check.name), check.passed,
                       QString::fromStdString(check.detail)});
    }
    return out;
}

}  // namespace

// The window is the QObject parent, so it deletes the controller with itself. The form is built
// first because the page is made from it, and the page before the scroll area that wraps it.
BackupController::BackupController(MainWindow& window) : QObject(&window), _w(window) {
    _tab = new BackupTab(&_w);
    _tab->hide();
    _page = new BackupPageV2(_tab);
    _container = page_scroll_area(_page, Qt::ScrollBarAlwaysOff);
    // Each operation has its own runner, so dropping and remaking the connection of the security
    // test leaves that of a running backup alone.
    _runner = _w.make_runner();
    _security_runner = _w.make_runner();

    connect(_tab->btn_browse_source, &QPushButton::clicked, this,
            [this] { _w._browse_dir(_tab->source_edit); });
    connect(_tab->btn_browse_dest, &QPushButton::clicked, this,
            [this] { _w._browse_dest_dir(_tab->dest_edit); });
    connect(_tab->btn_test, &QPushButton::clicked, this, [this] { _test_security(); });
    connect(_tab->btn_backup, &QPushButton::clicked, this, [this] { _start_backup(); });
    connect(_tab->btn_cancel_backup, &QPushButton::clicked, this, [this] { _cancel_backup(); });
    // Return in the form's last field starts the backup, as the button would.
    connect(_tab->confirm_edit, &QLineEdit::returnPressed, this, [this] {
        // Return reaches the field even when the button is disabled, and a running backup keeps
        // the button disabled: without this test, Return could start a second one.
        if (_tab->btn_backup->isEnabled()) _start_backup();
    });
}

BackupController::~BackupController() = default;

// Both cards are bound to the same context, so one event applied to it serves the two. The
// reference returned is kept alive by _context, which the next call replaces.
OperationContext& BackupController::_new_context(const std::string& operation_id) {
    _context = std::make_shared<OperationContext>(operation_id, OperationType::BACKUP);
    _page->progress_card->bind_context(_context);
    _page->summary_card->bind_context(_context);
    return *_context;
}

void BackupController::_refresh_cards() {
    _page->progress_card->refresh();
    _page->summary_card->refresh();
}

void BackupController::_test_security() {
    // The method is public, so the disabled button alone would not stop a second call while a test
    // runs.
    if (_security_test_running) return;
    _security_test_running = true;
    _tab->btn_test->setEnabled(false);
    _w._log(QStringLiteral("Test de sécurité lancé"));

    // Taken here and captured by value, so the job holds its own copy of the function and does not
    // read the seams from the runner.
    auto checks = seams().security_test_runner ? seams().security_test_runner : engine_self_test;
    // Every test connects anew. Without this, the lambda of the first test would still be attached
    // at the second, and the outcome would be handled, and its box shown, twice.
    _security_runner->disconnect(this);
    connect(_security_runner, &OperationRunner::finished, this, [this](const QVariant& report) {
        auto results = report.value<std::vector<SecurityCheckResult>>();
        // For a report of another type, value() gives an empty list. The type is therefore tested
        // too, and the list replaced by one failed check that says something unexpected happened.
        if (!report.canConvert<std::vector<SecurityCheckResult>>())
            results = {
                {QStringLiteral("Test de sécurité"), false, QStringLiteral("erreur inattendue")}};
        _on_security_test_done(results);
    });
    (void)_security_runner->start([checks](const OperationRunner::Job&) {
        std::vector<SecurityCheckResult> results;
        // A std::exception becomes an ordinary failed check with its message as detail, so it
        // reaches the journal and the box by the same path as the other results.
        try {
            results = checks();
        } catch (const std::exception& e) {
            results = {{QStringLiteral("Test de sécurité"), false, QString::fromUtf8(e.what())}};
        }
        return QVariant::fromValue(results);
    });
}

void BackupController::_on_security_test_done(const std::vector<SecurityCheckResult>& results) {
    // These lines both decide the outcome and fill the box. With three checks of which one fails,
    // the journal gets three lines, the box one bullet, and all_passed is false.
    QStringList failed;
    for (const SecurityCheckResult& check : results) {
        if (check.passed) {
            _w._log(QStringLiteral("Test de sécurité — %1 : réussi").arg(check.name));
        } else {
            _w._log(
                QStringLiteral("Test de sécurité — %1 : échec (%2)").arg(check.name, check.detail));
            failed << QStringLiteral("• %1 : %2").arg(check.name, check.detail);
        }
    }
    // No result at all must not pass for success: without this line an empty list would leave
    // nothing failed and the box would say the environment is OK.
    if (results.empty()) failed << QStringLiteral("• aucun contrôle n'a été exécuté");
    const bool all_passed = failed.isEmpty();
    _w._log(QStringLiteral("Test de sécurité effectué"));
    // The flag and the button are restored before the box opens, as the call returns only once the
    // user has answered it; the signal at the end waits for that.
    _security_test_running = false;
    _tab->btn_test->setEnabled(true);

    const QString title = QString::fromUtf8(APP_TITLE);
    if (all_passed) {
        MessageBox::information(
            &_w, title,
            QStringLiteral("Test de sécurité : environnement OK\n\n") + SECURITY_TEST_SCOPE);
    } else {
        MessageBox::critical(&_w, title,
                             QStringLiteral("Test de sécurité : des contrôles ont échoué.\n\n") +
                                 failed.join(QLatin1Char('\n')) + QStringLiteral("\n\n") +
                                 SECURITY_TEST_SCOPE);
    }
    emit security_test_finished(all_passed);
}

void BackupController::_cancel_backup() {
    // Nothing to ask when no backup runs or when a cancellation is already under way. The question
    // defaults to No, so a hasty Return lets the backup go on.
    if (!backup_running() || _cancel_requested) return;
    const StandardButton answer = MessageBox::warning(
        &_w, QString::fromUtf8(APP_TITLE),
        QStringLiteral("La sauvegarde en cours va être annulée. Le fichier partiel sera "
                       "supprimé ; aucune sauvegarde existante n'est modifiée.\n\n"
                       "Voulez-vous continuer ?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _request_backup_cancel();
}

// This only asks for the end. _running stays true until the engine's report comes back to
// _on_backup_finished, which is what a closing window has to wait for.
void BackupController::_request_backup_cancel() {
    // The backup may have ended while the question was open.
    if (!backup_running() || _cancel_requested) return;
    // Set at once, so that a further click or the closing of the window finds the request made and
    // does not repeat it.
    _cancel_requested = true;
    _runner->cancel();
    _tab->btn_cancel_backup->setEnabled(false);
    _w._log(QStringLiteral("[BACKUP] Annulation demandée"));
    if (OperationContext* ctx = _context.get()) {
        // The phase is left where it was, with PREPARING if none has been set; only the status
        // text tells that the end is awaited. CANCELLED comes later, from _on_backup_cancelled.
        ctx->apply(ProgressEvent{
            .operation_id = ctx->operation_id,
            .operation_type = ctx->operation_type,
            .phase = ctx->phase.value_or(Phase::PREPARING),
            .event_type = EventType::STATUS,
            .status = std::string("Annulation en cours…"),
        });
        _refresh_cards();
    }
}

bool BackupController::backup_running() const {
    return _running;
}

QString BackupController::_ensure_unique_backup_path(const QString& dest) {
    // The vdr::ui:: prefix is needed: inside the class the bare name would find this member, not
    // the free function that does the work.
    return vdr::ui::_ensure_unique_backup_path(dest, to_time_point(Clock::now()),
                                               [this](const QString& line) { _w._log(line); });
}

QString BackupController::_format_size(qint64 n) {
    return vdr::ui::_format_size(n);
}

// Checks and questions come first, and each refusal returns before a button or the state of the
// last backup is touched. The destination field is the exception: it may already hold the unique
// name when the internal disk is declined.
void BackupController::_start_backup() {
    const QString title = QString::fromUtf8(APP_TITLE);
    const QString source = _tab->source_edit->text();
    QString dest = _tab->dest_edit->text();
    const QString password = _tab->password_edit->text();
    const QString confirm = _tab->confirm_edit->text();

    // The first test that fails gives the only message. Trimming serves the empty tests alone:
    // source, destination and password go on exactly as typed, outer spaces included. The length
    // is counted in code points, not UTF-16 units, so eleven emoji, though 22 QChars, are still
    // short of the twelve the message asks for.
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
        MessageBox::warning(&_w, title, QString::fromUtf8(refusal));
        return;
    }
    // A password easy to guess is the person's choice, told before it protects the copy.
    const PasswordStrength strength = estimate_password(password);
    // A weak password is questioned, not forbidden. Anything but Yes stops here, and Cancel is the
    // default. Both answers are journaled, without the password.
    if (strength.weak()) {
        const StandardButton answer = MessageBox::warning(
            &_w, title,
            QStringLiteral("Ce mot de passe est facile à deviner (robustesse : %1).\n\n"
                           "Quiconque obtient le fichier de sauvegarde pourrait le retrouver en "
                           "essayant les mots, noms, dates et suites de touches courants.\n\n"
                           "Voulez-vous continuer quand même ?")
                .arg(strength.verdict),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer != QMessageBox::Yes) {
            _w._log(QStringLiteral(
                "[GUARD UX] Sauvegarde annulée par l'utilisateur : mot de passe faible"));
            return;
        }
        _w._log(QStringLiteral("[GUARD UX] Mot de passe faible accepté par l'utilisateur"));
    }

    // The source is listed once, by the engine on the runner's thread: its size reaches
    // the journal with the engine's first report.
    // The name the typed destination gets with its extension, before a unique name
    // may replace it: the final box says when they differ.
    const QString typed_container = container_name_for(dest);
    dest = _ensure_unique_backup_path(dest);
    // The field then shows the path that is really passed to the engine, and a later start sets
    // out from that name.
    _tab->dest_edit->setText(dest);

    // Without a seam, only the path's prefix is looked at: "/Volumes/Disque/a" counts as external,
    // while "/Users/x/a" or a relative path is internal and brings up the question.
    const bool external = seams().is_external_destination
                              ? seams().is_external_destination(dest)
                              : dest.startsWith(QStringLiteral("/Volumes/"));
    if (!external) {
        const StandardButton answer = MessageBox::warning(
            &_w, title,
            QStringLiteral(
                "Vous avez choisi un emplacement sur le disque interne.\n\n"
                "En cas de panne, vol, suppression ou virus, cette sauvegarde peut être perdue "
                "en même temps que vos données originales.\n\n"
                "Recommandation : utiliser un disque externe ou un volume séparé.\n\n"
                "Voulez-vous continuer quand même ?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer != QMessageBox::Yes) {
            _w._log(QStringLiteral(
                "[GUARD UX] Sauvegarde annulée par l'utilisateur : destination interne"));
            return;
        }
        _w._log(QStringLiteral("[GUARD UX] Destination interne acceptée par l'utilisateur"));
    }

    _w._log(QStringLiteral("Demarrage sauvegarde: %1 -> %2").arg(source, dest));

    // From here on the button is off, which also blocks Return in the confirmation field.
    // _on_backup_finished gives it back with its usual text.
    _tab->btn_backup->setEnabled(false);
    _tab->btn_backup->setText(QStringLiteral("Sauvegarde en cours..."));
    _page->progress_bar->setValue(0);

    // Done once for the controller's life, not at each start: the two lambdas read the state when
    // they are called, so they hold for later backups as well.
    if (!_registered) {
        _registered = true;
        // Closing the window cancels a running backup and waits for it.
        _w.register_running_operation([this] { return backup_running(); },
                                      [this] { _request_backup_cancel(); });
    }

    _operation_id = QStringLiteral("backup-") +
                    format_local_time(to_time_point(Clock::now()), "%Y%m%d%H%M%S%f");
    (void)_new_context(_operation_id.toStdString());
    // What the previous backup left must go before the runner starts. A percent still at 100 would
    // pin the bar there, since it never goes down, and an old snapshot would suppress both the
    // source size in the journal and the key derivation text.
    _last_snapshot.reset();
    _meter = SpeedMeter();
    _percent_shown = 0;
    _cancel_requested = false;
    // Only a name that existed already is replaced; the typed one is told then.
    _typed_container = typed_container == dest ? QString() : typed_container;

    BackupRequest request;
    request.source = source;
    request.dest = dest;
    // The request holds its own copy of the password as UTF-8, so it does not depend on the form's
    // fields, which are cleared at the end.
    request.password = std::make_shared<vdr::SecretString>(utf8_secret(password));
    request.iterations = seams().backup_iterations;
    request.history_file = QFile::encodeName(seams().history_file).toStdString();
    request.journal = [this](const QString& line) { _w._log(line); };  // thread-safe
    // The hook is copied into the lambda, so changing the seam during a backup does not affect the
    // one running.
    if (seams().engine_report_hook)
        request.report_hook = [hook = seams().engine_report_hook] { hook(OperationType::BACKUP); };
    // The callbacks are connected before the runner starts, so that no report can come before
    // there is someone to receive it.
    connect_runner<vdr::BackupReport>(
        *_runner, *this,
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
    _running = _runner->start(backup_body(std::move(request)));
    if (!_running) return;
    // A cancelled backup leaves this button disabled and every end hides it, so both have to be
    // undone for the new one.
    _tab->btn_cancel_backup->setEnabled(true);
    _tab->btn_cancel_backup->show();
    _page->progress_bar->setValue(0);
    // The text given here is not the one displayed: no report has arrived yet, so _on_backup_phase
    // puts the key derivation in its place.
    _on_backup_phase(Phase::ENCRYPTING, QStringLiteral("Sauvegarde en cours"));
}

void BackupController::_on_backup_progress_snapshot(const vdr::OperationProgress& s) {
    // Only the first report finds no snapshot, so the size is journaled once per backup. The test
    // has to come before the assignment below.
    if (!_last_snapshot) _w._log(QStringLiteral("Taille source: ") + _format_size(s.total_bytes));
    _last_snapshot = s;
    OperationContext* ctx = _context.get();
    if (ctx == nullptr) return;
    // The meter gets its time in seconds with the fraction kept: 1500 ms becomes 1.5.
    _meter.add(s.processed_bytes, s.total_bytes,
               static_cast<double>(Clock::now().toMSecsSinceEpoch()) / 1000.0);
    // Clamped first, then held at the highest value so far: after 40, a report of 35 still shows
    // 40, and one of 130 shows 100.
    _percent_shown = std::max(_percent_shown, std::clamp(s.percent, 0, 100));
    _page->progress_bar->setValue(_percent_shown);
    // Designated initialisers must follow the order in which ProgressEvent declares its members;
    // those not named take their defaults.
    ctx->apply(ProgressEvent{
        .operation_id = ctx->operation_id,
        .operation_type = ctx->operation_type,
        .phase = Phase::ENCRYPTING,
        .event_type = EventType::PROGRESS,
        .status = std::string("Sauvegarde en cours"),
        .progress_percent = _percent_shown,
        .files_processed = s.files_processed,
        .files_total = s.files_total,
        .bytes_processed = s.processed_bytes,
        .bytes_total = s.total_bytes,
        .instant_speed = _meter.speed(),
        .remaining_time = _meter.remaining(),
        .current_file = s.current_file,
    });
    _refresh_cards();
}

// Moves the percent alone: the event keeps the current phase and carries no files, bytes or speed.
// The end of a successful backup uses it to reach 100 whatever the last report said.
void BackupController::_on_backup_progress(int value) {
    _percent_shown = std::max(_percent_shown, std::clamp(value, 0, 100));
    _page->progress_bar->setValue(_percent_shown);
    OperationContext* ctx = _context.get();
    if (ctx == nullptr) return;
    ctx->apply(ProgressEvent{
        .operation_id = ctx->operation_id,
        .operation_type = ctx->operation_type,
        .phase = ctx->phase.value_or(Phase::PREPARING),
        .event_type = EventType::PROGRESS,
        .progress_percent = _percent_shown,
    });
    _refresh_cards();
}

void BackupController::_on_backup_phase(Phase phase, const QString& given) {
    // Until the engine's first report, the key is being derived: no figure to show.
    const bool deriving = phase == Phase::ENCRYPTING && !_last_snapshot;
    const QString shown = deriving ? QStringLiteral("Dérivation de la clé…") : given;
    _page->progress_label->setText(shown);
    OperationContext* ctx = _context.get();
    if (ctx == nullptr) return;
    ctx->apply(ProgressEvent{
        .operation_id = ctx->operation_id,
        .operation_type = ctx->operation_type,
        .phase = phase,
        .event_type = EventType::PHASE_CHANGE,
        .status = shown.toStdString(),
    });
    _refresh_cards();
}

// The form is given back before the outcome is looked at, so success, failure and cancellation all
// leave it ready. The passwords are wiped in each case and must be typed again for the next
// backup.
void BackupController::_on_backup_finished(const vdr::BackupReport& report) {
    _tab->btn_backup->setEnabled(true);
    _tab->btn_backup->setText(QStringLiteral("Lancer la sauvegarde"));
    _tab->btn_cancel_backup->hide();
    _tab->password_edit->clear();
    _tab->confirm_edit->clear();

    // The engine's report decides, not _cancel_requested: a backup that completes before the
    // cancellation takes effect is told as a success.
    if (report.error.code == vdr::ErrorCode::Cancelled) {
        _on_backup_cancelled();
        return;
    }

    const bool success = report.ok();
    // Left-out items count only on success, which leaves three outcomes: complete, complete with
    // warnings, failed. A failure is never softened into a warning.
    const bool warnings = success && backup_left_out(report);
    if (success) _on_backup_progress(100);
    QString typed_container;
    {
        typed_container = _typed_container;
        if (OperationContext* ctx = _context.get()) {
            const auto& snap = _last_snapshot;
            // With warnings the phase is still COMPLETED and success true; only the severity,
            // status and warning text differ. The file counts come from the last snapshot and stay
            // unset if the engine ended without sending one.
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
        _refresh_cards();
        // Lowered before any box opens: the box waits for the user, and closing the window
        // meanwhile must not find a backup left to cancel.
        _running = false;
    }

    const QString title = QString::fromUtf8(APP_TITLE);
    if (success) {
        const QString container = safe_display_name(report.container_path);
        for (const QString& line : left_out_journal(report)) _w._log(line);
        // typed_container is empty unless a unique name replaced the typed one, so the text can
        // mention the change only when there was one.
        const QString text = backup_success_text(report, typed_container);
        if (warnings) {
            _page->progress_label->setText(
                QStringLiteral("Sauvegarde terminée avec avertissements"));
            _w._log(QStringLiteral("Sauvegarde terminée avec avertissements: ") + container);
            _w._notify_operation_end(QStringLiteral("Sauvegarde terminée avec avertissements"));
            MessageBox::warning(&_w, title, text);
        } else {
            _page->progress_label->setText(QStringLiteral("Sauvegarde terminée"));
            _w._log(QStringLiteral("Sauvegarde terminée: ") + container);
            _w._notify_operation_end(QStringLiteral("Sauvegarde terminée"));
            MessageBox::information(&_w, title, text);
        }
        // Sent for both kinds of success, after the box has been closed, and not for a failure.
        emit backup_recorded();
    } else {
        _page->progress_label->setText(QStringLiteral("Erreur lors de la sauvegarde"));
        _w._log(QStringLiteral("Erreur: ") + diagnosis_line(report.error) + QStringLiteral(" [") +
                QString::fromUtf8(vdr::error_code_name(report.error.code).data()) +
                QLatin1Char(']'));
        _w._notify_operation_end(QStringLiteral("La sauvegarde a échoué"));
        MessageBox::critical(&_w, title, failure_box_text(report.error, QStringLiteral("backup")));
    }
    // Reached after success and failure, once the box is closed. The cancelled path returns
    // earlier and makes this call itself.
    _w.operation_finished();
}

// The third way for a backup to end. It opens no box, as the user asked for this outcome; the
// label, the journal and the notification tell it.
void BackupController::_on_backup_cancelled() {
    if (OperationContext* ctx = _context.get()) {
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
    _refresh_cards();
    _running = false;
    _cancel_requested = false;
    _page->progress_label->setText(QStringLiteral("Annulée"));
    _w._log(QStringLiteral("[BACKUP] Sauvegarde annulée : aucun fichier n'a été conservé"));
    _w._notify_operation_end(QStringLiteral("Sauvegarde annulée"));
    _w.operation_finished();
}

}  // namespace vdr::ui
