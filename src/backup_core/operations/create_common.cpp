/*
 * Carries a backup from its source folder to a recorded container. The source is first collected
 * and described in a manifest, then its files are fed to the archive in list order, and the
 * finished temporary file is renamed over the destination before anything is written to the
 * history. Failures are both noted for the running operation and printed to the console. Facts
 * about what was left out gather in the current operation scope, when there is one, and end up in
 * the creation report.
 */
#include "backup_core/operations/create_common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/exclusion.hpp"
#include "backup_core/operations/file_prefetch.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr::internal {

// Only NotFoundError is turned into an absent result here; other exceptions from the collection or
// the manifest go up to the caller.
std::optional<PreparedSource> prepare_source(BackupImpl& core, std::string_view source_path,
                                             const std::string& source_abs) {
    PreparedSource out;
    try {
        out.collected = core._collect_files(source_path);
    } catch (const NotFoundError& e) {
        // A folder that exists but yields no file is empty (or left out by the rules, or
        // unreadable), not missing: the person must look at it, not for it.
        OperationError failure;
        failure.code = ErrorCode::SourceNotFound;
        failure.message = e.what();
        failure.detail = e.what();
        failure.path = source_abs;
        if (is_directory(source_abs)) {
            const OperationScope* op = current_operation();
            // Without an operation scope there is no record of unread folders, so an existing
            // folder is then reported as SourceEmpty. One unread folder is enough to choose
            // SourceUnreadable, even if exclusion rules also left folders out.
            const bool unread = op != nullptr && !op->facts.folders_not_read.empty();
            failure.code = unread ? ErrorCode::SourceUnreadable : ErrorCode::SourceEmpty;
            if (op != nullptr) failure.excluded_folders = op->facts.excluded_folders.size();
        }
        note_failure(std::move(failure));
        console_line(std::string("ERROR ERREUR BACKUP: ") + e.what());
        core._log_error("BACKUP FAILED reason=source_invalid source=%s", source_abs);
        return std::nullopt;
    }
    // A pattern that names a place outside the source matched nothing: said,
    // since the user meant to leave something out.
    for (const auto& pattern : current_exclusions().unmatched_outside_patterns()) {
        console_line("[BACKUP_V2] WARNING exclusion sans correspondance: " + pattern);
        if (OperationScope* op = current_operation())
            op->facts.exclusions_unmatched.push_back(pattern);
    }
    out.manifest = build_manifest(out.collected.base_dir, out.collected.files);
    // The collection did find files, so a manifest that counts none of them is reported as
    // unreadable rather than empty.
    if (out.manifest.files_count == 0) {
        note_failure(ErrorCode::SourceUnreadable,
                     "Impossible de lire les fichiers de la source (droits/accès)",
                     "impossible de lire les fichiers de la source (droits/acces).");
        console_line(
            "ERROR ERREUR BACKUP: impossible de lire les fichiers de la source (droits/acces).");
        core._log_error("BACKUP FAILED reason=manifest_empty source=%s", source_abs);
        return std::nullopt;
    }
    return out;
}

// Each file is archived from prefetched content when the prefetcher took it, otherwise straight
// from its path. Cancellation is checked before each file, and it leaves by exception, so the
// archive is then unfinished.
void write_backup_members(TarWriter& tar, const std::string& base,
                          const std::vector<std::string>& empty_dirs, const PathList& files,
                          const Manifest& manifest, std::vector<std::string>& unarchived,
                          const AfterFile& after_file) {
    for (const auto& dir : empty_dirs) (void)tar.add_directory(join_path(base, dir), dir);
    std::int64_t position = 0;
    // The prefetcher walks the same list on its own and next() takes no index. It must therefore
    // be called exactly once per file, in loop order, or contents would be paired with the wrong
    // names.
    FilePrefetcher ahead(files, manifest.seen);
    std::string path;  // the file's absolute path, rebuilt for each file
    for (std::size_t i = 0; i < files.size(); ++i) {
        throw_if_cancelled();
        files.path_into(i, path);
        // Counts files that get no member too: if the second of three is unreadable, after_file
        // sees positions 1 and 3.
        ++position;
        const std::string name = archive_name(base, path);
        PrefetchedFile read = ahead.next();
        // Both branches compare against what the manifest saw. A file past the end of
        // manifest.seen gets an empty SeenFile instead of an out-of-range read.
        const AddOutcome outcome =
            read.taken
                ? tar.add_read_file(name, read.status, read.content, read.complete, read.size_after)
                : tar.add_file(path, name,
                               i < manifest.seen.size() ? manifest.seen[i] : SeenFile{});
        // Done before the outcome is examined, so the buffer goes back to the prefetcher for
        // skipped files as well.
        ahead.recycle(std::move(read.content));
        // A padded file passes both tests: it has a member, so after_file hears of it, but its
        // content was cut short, so it is also listed as unarchived.
        if (outcome == AddOutcome::Unreadable || outcome == AddOutcome::Padded)
            unarchived.push_back(path);
        if (outcome != AddOutcome::Stored && outcome != AddOutcome::Padded) continue;
        std::int64_t size_now = 0;
        if (const auto read_size = tar.last_content_size()) {
            size_now = *read_size;  // from the handle the content was read through
        } else {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0) size_now = st.st_size;
        }
        after_file(position, path, name, outcome, size_now);
    }
}

namespace {
// A function-local static is built on first use, so the observer can be set or read during static
// initialisation without depending on link order.
LockedValue<CreationObserver>& observer() {
    static LockedValue<CreationObserver> o;
    return o;
}
}  // namespace

// Returns the observer that was in place, so a caller can put it back afterwards.
CreationObserver set_creation_observer(CreationObserver o) {
    return observer().exchange(std::move(o));
}

// An observer on the running operation takes the place of the global one; the two are not both
// called.
void notify_creation_step(std::string_view step, const std::string& path) {
    if (const OperationScope* op = current_operation(); op != nullptr && op->creation_observer) {
        op->creation_observer(step, path);
        return;
    }
    // Works on a local copy, so the observer tested is the one called even if another thread swaps
    // the global one in between.
    const CreationObserver o = observer().get();
    if (o) o(step, path);
}

// The name is the destination plus a suffix, so both are in the same folder and the final rename
// stays within one filesystem.
ExclusiveTempFile create_container_temp(const std::string& dest) {
    return ExclusiveTempFile::create(dest + ".tmp", 0644,
                                     "une autre sauvegarde écrit déjà vers cette destination");
}

// The folder is flushed after the rename, since flushing it earlier would not cover the new name.
// When commit_new refuses, the exception leaves before that step.
void commit_container(ExclusiveTempFile& tmp, const std::string& dest, bool replace) {
    if (replace)
        tmp.commit(dest, notify_creation_step);
    else if (!tmp.commit_new(dest, notify_creation_step))
        throw DestinationExistsError("Le conteneur existe déjà : " + dest);
    notify_creation_step("sync_dir", parent_dir(dest));
    sync_directory(parent_dir(dest));
}

// The identifier is stored under both "backup_id" and "id". The three left-out counts appear only
// when above zero, so a reader must take a missing key as zero.
Json history_record(const CreationReport& r) {
    Json j = Json::object();
    j["backup_id"] = r.backup_id;
    j["id"] = r.backup_id;
    j["name"] = base_name(r.dest);
    j["source"] = r.source;
    j["size"] = r.container_size;
    j["files_count"] = r.files_count;
    j["timestamp"] = r.created_at;
    j["duration"] = r.duration;
    // Bytes of source data per second, not container bytes: 10485760 bytes in 4 seconds give
    // 2621440. A zero duration gives 0.0 instead of a division by zero.
    j["speed_bps"] = r.duration > 0 ? static_cast<double>(r.plain_size) / r.duration : 0.0;
    j["plain_size"] = r.plain_size;
    j["iterations"] = r.iterations;
    j["algo"] = r.algo;
    j["file_path"] = r.dest;
    // A backup that left something out says so in its record.
    if (r.files_not_read > 0) j["files_not_read"] = r.files_not_read;
    if (r.folders_not_read > 0) j["folders_not_read"] = r.folders_not_read;
    if (r.folders_excluded > 0) j["folders_excluded"] = r.folders_excluded;
    return j;
}

void print_summary(const CreationReport& r) {
    char duration[64];
    (void)std::snprintf(duration, sizeof duration, "%.2f", r.duration);  // always terminated
    console_line("PACKAGE Backup: " + base_name(r.dest));
    console_line("   ID ID: " + r.backup_id);
    console_line("   FILE Fichiers: " + std::to_string(r.files_count));
    console_line("   PACKAGE Taille: " + std::to_string(r.container_size) + " bytes");
    console_line("   FILE Donnees (clair): " + std::to_string(r.plain_size) + " bytes");
    console_line(std::string(" TIME  Duree: ") + duration + "s");
}

void print_unarchived_warning(const std::vector<std::string>& unarchived) {
    if (unarchived.empty()) return;
    console_line("[BACKUP_V2] WARNING " + std::to_string(unarchived.size()) +
                 " fichier(s) non sauvegarde(s)");
}

}  // namespace vdr::internal

namespace vdr::internal {

// The password is checked before the folder is made, so a refused backup leaves nothing on disk.
// fields.created_at is not set here.
bool begin_creation(std::string_view password, const std::string& dest,
                    std::string_view source_path, std::int64_t iterations, HeaderFields& fields) {
    if (password.empty()) {
        note_failure(ErrorCode::EmptyPassword, "Mot de passe vide", "mot de passe vide.");
        console_line("ERROR ERREUR BACKUP: mot de passe vide.");
        return false;
    }
    make_dirs(parent_dir(dest));
    fields.backup_id = new_backup_id();
    fields.source = abs_normalize(source_path);
    fields.iterations = iterations;
    return true;
}

// The history is written only after the commit returns, so a cancelled or failed commit leaves no
// record of a container that isn't in place.
void finish_creation(BackupImpl& core, ExclusiveTempFile& tmp, const std::string& dest,
                     const HeaderFields& fields, const Manifest& manifest, std::string_view algo,
                     std::chrono::steady_clock::time_point start) {
    // The write position stands for the size, so the writer must leave the file positioned at its
    // end. It is read before the commit takes over the temporary file.
    const auto container_size = static_cast<std::int64_t>(tmp.file().position());
    throw_if_cancelled();  // the last moment at which nothing is replaced
    const OperationScope* running = current_operation();
    // With no operation scope, an existing container is replaced.
    commit_container(tmp, dest, running == nullptr || running->replace_existing);
    if (OperationScope* op = current_operation()) {
        op->facts.container_path = dest;
        op->facts.container_size = static_cast<std::uint64_t>(container_size);
        op->facts.backup_id = fields.backup_id;
    }
    CreationReport report;
    report.duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.backup_id = fields.backup_id;
    report.dest = dest;
    report.source = fields.source;
    report.created_at = fields.created_at;
    report.algo = std::string(algo);
    report.container_size = container_size;
    report.files_count = static_cast<std::int64_t>(manifest.files_count);
    report.plain_size = manifest.plain_size;
    report.iterations = fields.iterations;
    // Reads the list the member loop filled on the same core, so it must not be cleared between
    // the two.
    report.files_not_read = static_cast<std::int64_t>(core.last_unarchived_files.size());
    if (const OperationScope* op = current_operation()) {
        report.folders_not_read = static_cast<std::int64_t>(op->facts.folders_not_read.size());
        report.folders_excluded = static_cast<std::int64_t>(op->facts.excluded_folders.size());
    }
    record_success(core, report);
}

// The result of add_backup is discarded: a record that could not be stored doesn't turn a finished
// backup into a failure.
void record_success(BackupImpl& core, const CreationReport& r) {
    (void)core.manager->add_backup(history_record(r));
    print_summary(r);
    core._log_info("BACKUP OK id=%s files=%s bytes=%s elapsed=%.2f", r.backup_id, r.files_count,
                   r.container_size, r.duration);
}

// Must run inside a catch block, because a bare rethrow with no active exception ends the program.
// Handlers are tried in order, so the named types stand before std::exception. Those three give
// their message as it is, while other exceptions get their kind in front.
Result creation_failure(BackupImpl& core, const std::string& source_abs) {
    note_exception();
    try {
        // Called from a handler only: the exception being handled.
        // cppcheck-suppress rethrowNoCurrentException
        throw;
    } catch (const LimitError& e) {
        set_failure_detail(e.what());
        console_line(std::string("ERROR ERREUR BACKUP: ") + e.what());
        core._log_error("BACKUP FAILED reason=header_too_large source=%s", source_abs);
    } catch (const TempFileConflictError& e) {
        set_failure_detail(e.what());
        console_line(std::string("ERROR ERREUR BACKUP: ") + e.what());
        core._log_error("BACKUP FAILED reason=temp_file_conflict source=%s", source_abs);
    } catch (const DestinationExistsError& e) {
        set_failure_detail(e.what());
        console_line(std::string("ERROR ERREUR BACKUP: ") + e.what());
        core._log_error("BACKUP FAILED reason=container_exists source=%s", source_abs);
    } catch (const std::exception& e) {
        set_failure_detail(error_kind(e) + ": " + e.what());
        console_line("ERROR ERREUR BACKUP: " + error_kind(e) + ": " + e.what());
        core._log_exception("BACKUP FAILED");
    } catch (...) {
        set_failure_detail("Error: unknown failure");
        console_line("ERROR ERREUR BACKUP: Error: unknown failure");
        core._log_exception("BACKUP FAILED");
    }
    return {false, "error"};
}

}  // namespace vdr::internal
