// The facade's operations with options and typed reports: each runs the
// classic operation inside an operation scope of its own thread, then reads
// the facts the engine recorded on the way.
#include <sys/statvfs.h>

#include <utility>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/member_selection.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/operations/restore_folders.hpp"
#include "backup_core/operations/salvage_restore.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {

namespace {

// Stores a pointer to the caller's cancel member instead of a copy, so the options must outlive
// the scope. That holds here because the scope is a local of the same call that received the
// options by reference.
void bind_common(internal::OperationScope& scope, const OperationOptions& options) {
    scope.cancel = &options.cancel;
    scope.console = options.console;
    scope.mount_runner = options.mount_runner;
}

// The recorded failure, or a generic one when the operation failed without
// recording any.
OperationError outcome(const internal::OperationScope& scope, const Result& result,
                       std::string_view generic) {
    // A successful result wins over anything recorded on the way: a failure noted and then
    // overcome does not reach the report.
    if (result.ok) return {};
    OperationError e = scope.facts.error;
    if (e.code == ErrorCode::None) {
        e.code = ErrorCode::Internal;
        e.message = std::string(generic);
    }
    return e;
}

// Raised out of a classic call (guard refusal, unreadable "iterations"):
// recorded, and the pair of a failure.
Result caught(internal::OperationScope& scope, std::string_view reason) {
    // Depends on the exception being handled at this moment, so this function may only be called
    // from inside a catch block.
    OperationError e = internal::classify_exception(std::current_exception());
    e.raised = true;
    if (e.code == ErrorCode::InvalidArchive && e.kind == "ValueError") {
        // Raised before any frame: a header value that cannot be used.
        e.code = ErrorCode::NotAContainer;
        // The ValueError's own text still reaches the report, because the rethrow below copies it
        // into detail; only the code and the message are replaced.
        e.message = "En-tête du conteneur illisible";
    }
    try {
        // Called from a handler only: the exception being handled.
        // cppcheck-suppress rethrowNoCurrentException
        throw;
    } catch (const std::exception& ex) {
        e.detail = ex.what();
    } catch (...) {
        e.detail = "erreur inconnue";
    }
    scope.facts.error = std::move(e);  // what was recorded before led here
    // The result keeps only the short reason of the classic interface, "error" or "exception"
    // here; the cause travels in scope.facts.error, from which outcome builds the report's error.
    return {false, std::string(reason)};
}

}  // namespace

// Fills a scope from the options, runs create_backup under it, then assembles the report from the
// facts, the result and last_unarchived_files. What create_backup raises becomes a failed result,
// so the report is filled in the same way on both paths.
BackupReport BackupImpl::create_backup_ex(std::string_view source_path,
                                          std::string_view output_path, std::string_view password,
                                          const BackupOptions& options) {
    internal::OperationScope scope;
    bind_common(scope, options);
    scope.creation_observer = options.creation_observer;
    scope.replace_existing = options.replace_existing;
    // Rules are built only when the options depart from the defaults; with default excludes on and
    // no pattern given, scope.exclusions stays as the scope initialised it.
    if (!options.default_excludes || !options.exclude_patterns.empty())
        scope.exclusions = std::make_shared<const internal::ExclusionRules>(
            options.default_excludes, options.exclude_patterns);
    // Declared after the scope is filled, so the engine sees complete settings, and destroyed
    // before the scope it refers to.
    internal::ScopedOperation active(scope);

    // Another history file for this operation only.
    std::shared_ptr<BackupManager> kept;
    // The default name means "keep the engine's manager", whichever history that manager was built
    // with. For another name the current manager is parked in kept until the creation is over.
    if (options.history_file != "backups.json") {
        kept = manager;
        manager = std::make_shared<BackupManager>(options.history_file);
    }
    BackupReport report;
    // The size the source announced, for the cause of a full disk.
    std::int64_t announced = -1;
    ProgressCallback progress;
    if (options.progress) {
        // Captures announced and options by reference, so this callback must not be called after
        // the method returns. It notes the total before forwarding, and the last total seen is the
        // one kept.
        progress = [&announced, &options](const OperationProgress& p) {
            announced = p.total_bytes;
            options.progress(p);
        };
    } else {
        // Installed even when the caller asked for no progress, since the disk-full report below
        // needs the announced size.
        progress = [&announced](const OperationProgress& p) { announced = p.total_bytes; };
    }
    try {
        report.result = create_backup(source_path, output_path, password, options.iterations,
                                      options.compress, progress);
    } catch (...) {
        report.result = caught(scope, "error");
    }
    // Placed after the catch so that a raised failure puts the engine's own manager back too. A
    // null kept means no swap took place.
    if (kept) manager = std::move(kept);

    const internal::OperationFacts& f = scope.facts;
    report.error = outcome(scope, report.result, "La sauvegarde n'a pas abouti");
    if (report.error.code == ErrorCode::DiskFull) {
        // A value still at -1 means no progress call came before the failure; needed_bytes is then
        // left unset instead of turning into a huge unsigned number.
        if (announced >= 0) report.error.needed_bytes = static_cast<std::uint64_t>(announced);
        // Free space is measured on the folder holding the path that failed, or the requested
        // output when no path was recorded: for /mnt/usb/a.bak that is /mnt/usb. The file itself
        // may not exist, and statvfs needs an existing path.
        const std::string near = report.error.path.empty() ? parent_dir(abs_normalize(output_path))
                                                           : parent_dir(report.error.path);
        struct statvfs fs {};
        // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
        // 4096 bytes give 4096000. Both are widened to 64 bits before multiplying. If the call
        // fails, free_bytes keeps its default.
        if (::statvfs(near.c_str(), &fs) == 0)
            report.error.free_bytes =
                static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
    }
    report.container_path = f.container_path;
    report.container_size = f.container_size;
    report.backup_id = f.backup_id;
    report.files_written = f.files_written;
    report.bytes_written = f.bytes_written;
    // This list is kept on the engine, not in the facts, so it has to be copied before another
    // creation runs.
    report.files_not_archived = last_unarchived_files;
    report.excluded_folders = f.excluded_folders;
    report.folders_not_read = f.folders_not_read;
    report.exclusions_unmatched = f.exclusions_unmatched;
    return report;
}

RestoreReport BackupImpl::restore_backup_ex(std::string_view backup_path,
                                            std::string_view output_dir, std::string_view password,
                                            const RestoreOptions& options) {
    internal::OperationScope scope;
    bind_common(scope, options);
    internal::ScopedOperation active(scope);
    // Lives until the method returns, so the removal of created folders further down still happens
    // within it.
    const StagingLockScope staging_locks;
    RestoreReport report;
    // The folders this restore creates to hold its target; a failed restore
    // takes them away again (those left empty), and nothing else.
    std::vector<std::string> created;
    try {
        // A returned value is a refusal and becomes the result as it is. It comes before any
        // folder is made, so a refused selection leaves created empty and the disk untouched by
        // this method.
        if (auto refused =
                internal::prepare_selection(*this, backup_path, options.include, scope)) {
            report.result = std::move(*refused);
        } else {
            // Only the parents of the final folder are made here, not the final folder itself.
            created = make_dirs_reporting(parent_dir(
                final_restore_folder(abs_normalize(backup_path), abs_normalize(output_dir))));
            if (options.salvage)
                report.result = internal::salvage_restore(*this, backup_path, output_dir, password,
                                                          options.progress, report);
            else
                report.result = restore_backup(backup_path, output_dir, password, options.progress);
        }
    } catch (...) {
        report.result = caught(scope, "error");
    }
    // Runs after the catch, so returned failures and raised ones are both cleaned up; a success
    // keeps its folders.
    if (!report.result.ok) remove_created_dirs(created);
    const internal::OperationFacts& f = scope.facts;
    report.error = outcome(scope, report.result, "La restauration n'a pas abouti");
    report.final_folder = f.final_folder;
    report.stale_staging_removed = f.stale_staging_removed;
    report.members = f.members;
    report.user_files = f.user_files;
    report.bytes_restored = f.bytes;
    report.members_skipped = f.members_skipped;
    report.links_outside_selection = f.links_outside_selection;
    return report;
}

VerifyReport BackupImpl::verify_backup_ex(std::string_view backup_path, std::string_view password,
                                          const VerifyOptions& options) {
    internal::OperationScope scope;
    bind_common(scope, options);
    scope.verify_progress = options.progress;
    internal::ScopedOperation active(scope);
    VerifyReport report;
    try {
        const bool ok = verify_backup(backup_path, password);
        // verify_backup returns only a bool and leaves its reason in last_verify_error, which it
        // clears on success; an absent reason therefore reads "ok".
        report.result = {ok, last_verify_error.value_or("ok")};
    } catch (...) {
        report.result = caught(scope, "exception");
        last_verify_error = "exception";
    }
    // The legacy verification records nothing of its own: its reason says it.
    if (!report.result.ok && scope.facts.error.code == ErrorCode::None) {
        // The notes below go to the active scope's facts, so this mapping must come before
        // outcome, which would otherwise report the generic message.
        const std::string& reason = report.result.reason;
        if (reason == "auth_failed")
            internal::note_failure(ErrorCode::WrongPassword,
                                   "Mot de passe incorrect (ou en-tête modifié)");
        else if (reason == "file_not_found")
            internal::note_failure(ErrorCode::ContainerNotFound,
                                   "Fichier introuvable : " + abs_normalize(backup_path));
        else if (reason == "empty_password")
            internal::note_failure(ErrorCode::EmptyPassword, "Mot de passe vide");
        else
            internal::note_failure(ErrorCode::Internal, "Vérification échouée : " + reason);
    }
    report.error = outcome(scope, report.result, "La vérification n'a pas abouti");
    // Both counters are copied whatever the result; after a failure they hold what had been
    // recorded up to then.
    report.frames_checked = scope.facts.frames;
    report.bytes_checked = scope.facts.bytes;
    return report;
}

}  // namespace vdr
