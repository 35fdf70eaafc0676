// Streaming restore of a stream container into a new folder, by way of a
// private staging folder renamed into place at the end.
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "backup_core/archive/safe_extract.hpp"
#include "backup_core/archive/staging_tree.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/stream_params.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/member_selection.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/operations/restore_folders.hpp"
#include "backup_core/operations/restore_progress.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "backup_core/stream/frame_peek.hpp"

namespace vdr {

namespace {

// Call it after the failure has been recorded: it replaces the detail of that record with the text
// printed on the console.
void print_failure(const std::exception& e) {
    const std::string what = error_kind(e) + ": " + e.what();
    internal::set_failure_detail(what);
    console_line("[RESTORE_V2] ERROR " + what);
    console_line("ERROR Echec restauration: " + what);
}

}  // namespace

// Without a header at hand, the shared path reads it from the container itself.
Result BackupImpl::_restore_backup_v2_streaming(std::string_view backup_path,
                                                std::string_view output_dir,
                                                std::string_view password,
                                                const ProgressCallback& progress_callback) {
    return restore_v2_streaming(backup_path, output_dir, password, progress_callback, std::nullopt);
}

// Everything is written to a staging folder and appears under its final name only by the last
// rename. Failures inside the large try block remove the staging folder, are recorded for the
// report and come back as a Result; `header` spares a second read when the caller already has it.
Result BackupImpl::restore_v2_streaming(std::string_view backup_path, std::string_view output_dir,
                                        std::string_view password,
                                        const ProgressCallback& progress_callback,
                                        std::optional<HeaderRecord> header) {
    // Declared first, so it is destroyed last and the staging folder stays locked through
    // extraction, rename and clean-up. Without a scope, create_staging_folder leaves the folder
    // unlocked, and another restore in the same parent could remove it as stale.
    const StagingLockScope staging_locks;
    // 1. Where the restore lands.
    std::string abs_backup;
    std::string final_dir;
    try {
        abs_backup = abs_normalize(backup_path);
        final_dir = final_restore_folder(abs_backup, abs_normalize(output_dir));
    } catch (const std::exception& e) {
        internal::note_failure(ErrorCode::Internal, e.what());
        console_line(std::string("[RESTORE] final output calculation failed: ") + e.what());
        return {false, "error"};
    }
    console_line("[RESTORE] final output_dir=" + final_dir);
    internal::OperationScope* const op = internal::current_operation();
    // Stored this early so that the report names the target folder even when a later step fails.
    if (op != nullptr) op->facts.final_folder = final_dir;

    // 2-4. Header, crypto parameters, key. An unreadable "iterations" is raised.
    if (!header) header = internal::read_header_for_decryption(abs_backup);
    if (!header) {
        internal::note_failure(ErrorCode::NotAContainer,
                               "Fichier non reconnu comme conteneur de sauvegarde",
                               "format non reconnu.");
        console_line("ERROR Echec restauration: format non reconnu.");
        return {false, "error"};
    }
    auto params = internal::decode_stream_params(*header);
    if (!params) {
        internal::note_failure(ErrorCode::NotAContainer,
                               "Paramètres cryptographiques du conteneur illisibles",
                               "parametres crypto V2 invalides.");
        console_line("ERROR Echec restauration: parametres crypto V2 invalides.");
        return {false, "error"};
    }
    const std::int64_t iterations =
        header_whole_number(header->fields, "iterations", DEFAULT_ITERATIONS);
    // This still runs before the try block, so an exception from the key derivation leaves the
    // method instead of becoming a Result. Nothing has been created on disk yet.
    SecureBytes key = _derive_key(password, params->salt, iterations);
    const std::uint64_t frames_start = header->payload_offset();

    // Empty means there is nothing to clean up; the handlers below test this before they remove a
    // tree.
    std::string staging;
    try {
        // 5. Final parent; an existing final folder is never touched.
        const std::string final_parent = parent_dir(final_dir);
        // The parent must exist before the staging folder can be made in it. Staging beside the
        // target lets the final step be a rename instead of a copy.
        make_dirs(final_parent);
        if (path_exists(final_dir)) {
            internal::note_failure(ErrorCode::TargetExists,
                                   "Le dossier cible existe déjà : " + final_dir,
                                   "dossier cible deja existant: " + final_dir);
            console_line("ERROR Echec restauration: dossier cible deja existant: " + final_dir);
            return {false, "restore_target_exists"};
        }

        // 6. Staging folder and counters.
        staging = create_staging_folder(final_parent, stem_of(abs_backup));
        console_line("[RESTORE_V2] START");
        // A negative count is treated as 0, and with 0 the snapshots leave the total number of
        // files unset.
        const std::int64_t expected =
            std::max<std::int64_t>(0, header_whole_number(header->fields, "files_count", 0));

        // 7. Decrypting reader behind the progress wrapper.
        File container = File::open_read(abs_backup);
        container.advise_sequential();
        const std::uint64_t file_size = container.size();
        internal::RestoreProgress progress(progress_callback, file_size, expected);
        progress.start();
        // The reader is given no start offset, so the file has to stand at the first frame before
        // it is built.
        container.seek(frames_start);
        FrameCipher cipher(key.view(), header->header_raw, params->nonce_prefix);
        // The cipher has been built from the key, which need not stay in memory during a long
        // extraction.
        key.wipe();
        internal::VDRDecryptedChunkReader reader(container, cipher, file_size, /*read_ahead=*/true);
        internal::RC102FCProgressWrapper wrapper(reader, progress);
        // Tells a wrong password from damage when a frame fails: frames
        // before it opened, or else the one after it does.
        auto classify_auth_failure = [&] {
            // The result serves only the operation's report, so without an operation the extra
            // probe is not made.
            if (op == nullptr) return;
            // Frames count from 0, so the number opened is also the index of the one that failed:
            // after frames 0, 1 and 2, it is 3. Any opened frame already proves the password; only
            // a failure at frame 0 needs the look at the next one.
            const std::uint64_t index = reader.frames_opened();
            internal::note_authentication_failure(
                index, index > 0 ? internal::SecondFrame::Opens
                                 : internal::probe_second_frame(container, frames_start, file_size,
                                                                cipher));
        };

        // 8-10. Member by member into the staging folder, then the archive's end.
        console_line("[RESTORE_V2] TAR OPEN START");
        ExtractHooks hooks;
        hooks.before_member = [](std::uint64_t members, std::uint64_t user_files,
                                 const std::string& name) {
            if (members % 100 == 0)
                console_line("[RESTORE_V2] members extracted: " + std::to_string(members) +
                             " user_files=" + std::to_string(user_files) + " last=" + name);
        };
        hooks.after_member = [&](std::uint64_t members, std::uint64_t user_files) {
            // Set before the snapshot is sent, so that the snapshot counts the member just
            // finished.
            progress.set_user_files(user_files);
            if (op != nullptr) {
                op->facts.members = members;
                op->facts.user_files = user_files;
                op->facts.bytes = reader.tell();
            }
            if (progress.has_callback()) (void)progress.send(reader.tell());
            // Checked last, when the facts already include this member, so the report of a
            // cancelled restore shows how far it got.
            internal::throw_if_cancelled();
        };
        // Without a selection the hook stays unset and no member is filtered.
        if (op != nullptr && op->selection) {
            // The hook holds its own shared pointer, so the rules live as long as the hook does.
            const std::shared_ptr<const internal::MemberSelection> selection = op->selection;
            hooks.select = [op, selection](const std::string& name, const std::string& link,
                                           bool is_folder) {
                if (!selection->selects(name, is_folder)) {
                    ++op->facts.members_skipped;
                    return false;
                }
                // A hard link needs its file, which lies under the other name.
                if (!link.empty() && !selection->selects(link, false)) {
                    // With "b" selected as a hard link to an unselected "a", "b" is left out too.
                    // It is listed by name as well as counted, since the user did ask for it.
                    op->facts.links_outside_selection.push_back(name);
                    ++op->facts.members_skipped;
                    return false;
                }
                return true;
            };
        }
        ExtractStats stats;
        try {
            stats = extract_tar_stream(wrapper, staging, hooks);
        } catch (const AuthenticationError&) {
            // Has to happen here: the reader, cipher and file are gone once the exception leaves
            // the outer try block. The first recorded failure stays, so the general classification
            // in the outer handler does not replace this one.
            classify_auth_failure();
            throw;
        } catch (const ArchiveError&) {
            // The tar layer met the end of the frames inside the archive.
            if (reader.at_end())
                internal::note_failure(ErrorCode::Truncated,
                                       "Conteneur tronqué : la fin de l'archive manque");
            // When the reader is not at its end, nothing has been recorded yet and the outer
            // handler classifies the error.
            throw;
        }
        if (op != nullptr) {
            // The final totals replace those left by the last hook call, which also covers an
            // archive where the hook never ran.
            op->facts.members = stats.members;
            op->facts.user_files = stats.user_files;
            op->facts.bytes = reader.tell();
        }
        // The last point where a cancellation can stop the restore; after the rename the final
        // folder is in place.
        internal::throw_if_cancelled();

        // 11-13. Into place.
        if (path_exists(final_dir))
            throw IoError("restore target appeared during restore: " + final_dir);
        // The check above gives a clear message, but a folder could still appear after it, so the
        // rename itself must also refuse to replace one.
        internal::rename_no_replace(staging, final_dir);
        // The tree now lives under its final name, so the handlers must no longer find a staging
        // path to remove.
        staging.clear();
        console_line("[RESTORE_V2] SUCCESS members=" + std::to_string(stats.members) +
                     " user_files=" + std::to_string(stats.user_files));
        console_line("[RESTORE_V2] PROMOTED " + final_dir);
        return {true, "ok"};
    } catch (const AuthenticationError&) {
        // Whatever was extracted before the bad frame is removed, so a partial restore never
        // reaches the final name.
        if (!staging.empty()) internal::remove_tree_forced(staging);
        internal::note_exception();
        // Goes after note_exception, because it rewrites the detail of a failure already recorded.
        // The wording names both causes; the finer verdict is in the recorded error.
        internal::set_failure_detail("authentification invalide (mot de passe/corruption).");
        console_line(
            "ERROR Echec restauration: authentification invalide (mot de passe/corruption).");
        return {false, "error"};
    } catch (const std::exception& e) {
        if (!staging.empty()) internal::remove_tree_forced(staging);
        internal::note_exception();
        // Prints the exception's own text, unlike the fixed wording used for a failed
        // authentication.
        print_failure(e);
        return {false, "error"};
    } catch (...) {
        if (!staging.empty()) internal::remove_tree_forced(staging);
        internal::note_exception();
        // print_failure needs a std::exception, so one is made for the console text;
        // note_exception has already looked at the object really thrown.
        print_failure(std::runtime_error("erreur inconnue"));
        return {false, "error"};
    }
}

// Needs no password, as it works from the header's file table. Returns the relative paths that
// already exist under the output folder, in table order.
std::vector<std::string> BackupImpl::check_restore_collisions(std::string_view backup_path,
                                                              std::string_view output_dir) {
    std::vector<std::string> found;
    try {
        const std::string out = abs_normalize(output_dir);
        auto header = _read_container_header(backup_path, HeaderContent::Table);
        if (!header) return found;
        const ManifestTable& table = header->manifest;
        for (std::size_t i = 0; i < table.size(); ++i) {
            // Each entry has its own try block, so one path that _safe_join refuses does not end
            // the check of the others.
            try {
                const std::string rel(table.path(i));
                if (rel.empty()) continue;
                if (path_exists(_safe_join(out, rel))) found.push_back(rel);
            } catch (...) {
                // an entry that cannot be judged is skipped
            }
        }
    } catch (...) {
        // never raises
    }
    // If the outer block failed partway, this holds what was found until then; an empty list can
    // also mean that the header was not readable.
    return found;
}

}  // namespace vdr
