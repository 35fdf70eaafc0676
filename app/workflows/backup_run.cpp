/*
 * Runs one backup on the calling thread and hands the outcome over as a single report. run_backup
 * lets the guard judge the destination, gives the engine the path the guard returned, and checks
 * with stat that a file with content exists where the engine says it wrote. backup_body wraps this
 * in a closure that owns the request. A refusal, a failed check and an exception all come back as
 * a BackupReport, so the receiver handles one type only. The password is shared by pointer and
 * emptied before the closure returns.
 */
#include "workflows/backup_run.hpp"

#include <sys/stat.h>

#include <QFile>
#include <exception>
#include <optional>
#include <utility>

#include "veldran/backup_core.hpp"

namespace vdr::ui {
namespace {

std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString decoded(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// No value means stat failed and 0 means an empty file; run_backup words the two differently.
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

vdr::BackupReport run_backup(const BackupRequest& request, const OperationRunner::Job& job) {
    const auto log = [&request](const QString& line) {
        if (request.journal) request.journal(line);
    };
    log(QStringLiteral("Préparation de la sauvegarde..."));
    try {
        const vdr::DestinationCheck destination = vdr::check_destination(native(request.dest));
        // A refusal leaves before the engine exists. The password is still intact here and is
        // emptied by the closure in backup_body.
        if (!destination.allowed) {
            vdr::BackupReport report;
            report.result = {false, "error"};
            report.error = destination.error;
            return report;
        }
        const std::string& guarded = destination.path;

        // The engine creates the destination's folder once the password is known good
        // to use; its failure comes back typed in the report.
        log(QStringLiteral("Chiffrement et écriture de la sauvegarde..."));
        log(QStringLiteral("[BACKUP] Destination demandee: ") + decoded(guarded));

        vdr::BackupReport report;
        {
            vdr::BackupCore core;
            vdr::BackupOptions options;
            options.iterations = request.iterations;
            options.compress = true;
            options.cancel = job.cancel;
            options.history_file = request.history_file;
            // The destination was given a name of its own: never replace what appears there.
            options.replace_existing = false;
            // The closure holds `job` and `request` by reference, which is sound as long as the
            // engine calls it only during the call below.
            options.progress = [&job, &request](const vdr::OperationProgress& snap) {
                job.progress(snap);
                if (request.report_hook) request.report_hook();
            };
            // A null password pointer is passed on as an empty password. `empty` is a named object
            // because the view borrows its bytes for the whole engine call.
            const vdr::SecretString empty;
            const std::string_view password =
                request.password ? request.password->view() : empty.view();
            report = core.create_backup_ex(native(request.source), guarded, password, options);
        }
        // Only now may the secret be emptied, for the engine was reading it through a view. Every
        // holder of the pointer sees it emptied.
        if (request.password) *request.password = vdr::SecretString();
        log(QStringLiteral("[BACKUP] Retour create_backup: ") +
            format_result_pair(report.result.ok,
                               report.error.code == vdr::ErrorCode::Cancelled
                                   ? QStringLiteral("cancelled")
                                   : QString::fromStdString(report.result.reason)));
        if (!report.result.ok) return report;

        log(QStringLiteral("Vérification du fichier créé..."));
        const std::optional<std::int64_t> file_size = stat_size(report.container_path);
        // An ok report is replaced when the file is absent or empty. The null test comes first,
        // for `*file_size` has no value to read otherwise.
        if (!file_size || *file_size == 0) {
            const std::string what =
                !file_size ? "Fichier non cree sur le chemin exact: " : "Fichier cree mais vide: ";
            return failed_report(vdr::ErrorCode::IoError, what + report.container_path,
                                 report.container_path);
        }
        const QString size_text = QString::number(*file_size);
        log(QStringLiteral("[BACKUP] Fichier cree: %1 (%2 octets)")
                .arg(decoded(report.container_path), size_text));
        log(QStringLiteral("Sauvegarde terminée (%1 octets)").arg(size_text));
        return report;
    } catch (const std::exception& e) {
        log(QStringLiteral("[BACKUP] ERREUR: ") + QString::fromUtf8(e.what()));
        return failed_report(vdr::ErrorCode::Internal, e.what());
    } catch (...) {
        log(QStringLiteral("[BACKUP] ERREUR: unknown failure"));
        return failed_report(vdr::ErrorCode::Internal, "unknown failure");
    }
}

OperationRunner::Body backup_body(BackupRequest request) {
    // The lambda is not mutable, so its request is const, yet the secret behind the pointer can
    // still be emptied. Copies of the body share that secret, and a second run would find it
    // empty.
    return [request = std::move(request)](const OperationRunner::Job& job) {
        vdr::BackupReport report = run_backup(request, job);
        // Whatever happened, the password copy is wiped before the outcome is shared.
        if (request.password) *request.password = vdr::SecretString();
        return QVariant::fromValue(report);
    };
}

}  // namespace vdr::ui
