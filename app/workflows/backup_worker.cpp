/*
 * Carries out one backup on a thread of its own and reports through signals: status lines, phases,
 * percentages, progress snapshots and a final report. run() goes through guard, engine and file
 * check in that order, and each way out, failures included, ends with finished and a report. It
 * reads the paths, password and settings straight from the members, so these must be set before
 * the thread starts and left alone until it ends. The destructor waits for the thread, then
 * overwrites the password.
 */
#include "workflows/backup_worker.hpp"

#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "backup_core/operations/backup_core.hpp"
#include "workflows/backup_helpers.hpp"

namespace vdr::ui {
namespace {

namespace fs = std::filesystem;

std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

std::optional<std::int64_t> stat_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

// A failure that happened around the engine call, as a report of its own.
vdr::BackupReport failed_report(vdr::ErrorCode code, const std::string& message,
                                const std::string& path = {}) {
    vdr::BackupReport report;
    report.result = {false, "error"};
    report.error.code = code;
    report.error.message = message;
    report.error.detail = message;
    report.error.path = path;
    return report;
}

}  // namespace

// Counts a surrogate pair as one character so that the cut never splits it: for "a", an emoji and
// "b" with n = 2, the units add up to 1 + 2 = 3 and both halves stay. A lone surrogate counts as
// one, and n of 0 or less gives an empty text.
QString first_characters(const QString& text, int n) {
    qsizetype units = 0;
    int chars = 0;
    while (units < text.size() && chars < n) {
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                  text.at(units + 1).isLowSurrogate())
                     ? 2
                     : 1;
        ++chars;
    }
    return text.left(units);
}

BackupWorker::BackupWorker(QString source_path, QString dest_path, QString password_text,
                           QObject* parent)
    : QThread(parent),
      source(std::move(source_path)),
      dest(std::move(dest_path)),
      password(std::move(password_text)) {
    // Queued signals copy their arguments between threads, and Qt must know the types to do so.
    // Registering here comes before any start().
    qRegisterMetaType<vdr::OperationProgress>("vdr::OperationProgress");
    qRegisterMetaType<vdr::BackupReport>("vdr::BackupReport");
    qRegisterMetaType<vdr::ui::Phase>("vdr::ui::Phase");
}

BackupWorker::~BackupWorker() {
    // run() may still be reading the password and the other members, and a QThread must not be
    // destroyed while it runs. wait() doesn't cancel, so this blocks until run() has returned.
    wait();
    password.fill(QChar(0));
}

std::int64_t BackupWorker::source_size_bytes(const QString& source_path) {
    // A single file counts for its size; a folder (or anything unreadable) for at
    // least one byte, so that the percentage has a base.
    const std::int64_t total = _compute_source_size(source_path);
    std::error_code ec;
    // An empty file thus returns 0, while an empty folder or a missing path returns 1; whoever
    // divides by the result must allow for 0.
    if (fs::is_regular_file(fs::status(fs::path(native(source_path)), ec))) return total;
    return std::max<std::int64_t>(total, 1);
}

// Keeps the percentage within 0..100 and rising: after 40, a 35 or another 40 is dropped and 250
// goes out as 100. Emitting under the lock keeps two threads from sending values in the wrong
// order. run() emits its own 0 and 100 directly, so they neither pass this filter nor move
// last_progress_.
void BackupWorker::emit_progress(int value) {
    const int v = std::clamp(value, 0, 100);
    std::lock_guard lock(progress_mutex_);
    if (v <= last_progress_) return;
    last_progress_ = v;
    emit progress(v);
}

void BackupWorker::_on_progress_snapshot(const vdr::OperationProgress& snapshot) {
    // An exception must not travel up into the engine, which makes this call in the middle of its
    // work.
    try {
        emit progress_snapshot(snapshot);
    } catch (...) {  // a report that cannot be passed on is dropped
    }
}

void BackupWorker::_log_to_ui(const QString& msg) {
    emit status(msg);
}

void BackupWorker::run() {
    emit status(QStringLiteral("Préparation de la sauvegarde..."));
    emit phase_changed(Phase::PREPARING, QStringLiteral("Préparation"));
    emit progress(0);

    vdr::BackupReport report;
    try {
        const vdr::DestinationCheck destination = vdr::check_destination(native(dest));
        if (!destination.allowed) {
            report.result = {false, "error"};
            report.error = destination.error;
            emit finished(report);
            return;
        }
        const std::string& guarded = destination.path;
        const QString guarded_text = QFile::decodeName(QByteArray::fromStdString(guarded));

        // The engine creates the destination's folder once the password is known good
        // to use; its failure comes back typed in the report.
        emit status(QStringLiteral("Chiffrement et écriture de la sauvegarde..."));
        emit phase_changed(Phase::ENCRYPTING, QStringLiteral("Sauvegarde en cours"));

        vdr::BackupCore core;
        _log_to_ui(QStringLiteral("[BACKUP] Destination demandee: ") + guarded_text);

        {
            // The secret lives for this block only, and must outlive the engine call since view()
            // merely borrows its bytes.
            const vdr::SecretString secret = utf8_secret(password);
            vdr::BackupOptions options;
            options.iterations = iterations;
            options.compress = true;
            options.cancel = cancel_token;
            options.history_file = history_file;
            // The destination was given a name of its own: never replace what appears there.
            options.replace_existing = false;
            options.progress = [this](const vdr::OperationProgress& snap) {
                _on_progress_snapshot(snap);
                if (report_hook) report_hook();
            };
            report = core.create_backup_ex(native(source), guarded, secret.view(), options);
        }
        const vdr::Result& result = report.result;
        _log_to_ui(QStringLiteral("[BACKUP] Retour create_backup: ") +
                   format_result_pair(result.ok, report.error.code == vdr::ErrorCode::Cancelled
                                                     ? QStringLiteral("cancelled")
                                                     : QString::fromStdString(result.reason)));
        // A cancelled backup leaves here too, so it sends neither the VERIFYING phase nor 100.
        if (!result.ok) {
            emit finished(report);
            return;
        }

        emit status(QStringLiteral("Vérification du fichier créé..."));
        emit phase_changed(Phase::VERIFYING, QStringLiteral("Vérification"));

        const std::optional<std::int64_t> file_size = stat_size(report.container_path);
        if (!file_size || *file_size == 0) {
            const std::string what =
                !file_size ? "Fichier non cree sur le chemin exact: " : "Fichier cree mais vide: ";
            emit finished(failed_report(vdr::ErrorCode::IoError, what + report.container_path,
                                        report.container_path));
            return;
        }

        const QString size_text = QString::number(*file_size);
        _log_to_ui(QStringLiteral("[BACKUP] Fichier cree: %1 (%2 octets)")
                       .arg(QFile::decodeName(QByteArray::fromStdString(report.container_path)),
                            size_text));
        // 100 waits until the file is known to exist and hold something; finished comes last,
        // after the closing status.
        emit progress(100);
        emit status(QStringLiteral("Sauvegarde terminée (%1 octets)").arg(size_text));
        emit finished(report);
    } catch (const std::exception& e) {
        // The text is decoded for the journal, while the report is given the message as thrown.
        const QString text = QString::fromUtf8(e.what());
        _log_to_ui(QStringLiteral("[BACKUP] ERREUR: ") + text);
        emit finished(failed_report(vdr::ErrorCode::Internal, e.what()));
    } catch (...) {
        _log_to_ui(QStringLiteral("[BACKUP] ERREUR: unknown failure"));
        emit finished(failed_report(vdr::ErrorCode::Internal, "unknown failure"));
    }
}

}  // namespace vdr::ui
