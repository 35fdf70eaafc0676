// What a front end needs to run the engine's operations and read their
// outcomes without parsing console text: per-operation options (where the
// console lines go, progress, cancellation, history file, test seams) and a
// typed report per operation. The result pairs, reason words and console
// lines of the classic calls stay as they are; the reports come in addition.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veldran/cancellation.hpp"
#include "veldran/engine_defaults.hpp"
#include "veldran/operation_progress.hpp"

namespace vdr {

// Why an operation did not succeed.
enum class ErrorCode {
    None,           // success
    WrongPassword,  // no frame authenticates under this password (or the header was altered)
    WrongPasswordOrDamaged,  // the only frame does not authenticate: a wrong password and
                             // damage look alike
    DamagedFrame,            // a frame does not authenticate while others do; see frame_index
    Truncated,               // the container ends before its archive does
    InvalidArchive,          // the archive inside is malformed or holds an unsafe member
    NotAContainer,           // no readable container header, or unusable crypto parameters
    UnsupportedLegacy,       // a legacy container, which can be verified but not restored
    ContainerNotFound,       // nothing at the container path
    EmptyPassword,           // an empty password was given
    TargetExists,            // the restore folder exists already
    SourceNotFound,          // the backup source (folder, file, pattern) does not exist; see path
    SourceUnreadable,        // no file of the source could be read
    SourceEmpty,             // the source holds no file to back up (once the exclusions applied)
    DestinationRefused,      // the destination guard refused the destination
    VolumeNotMounted,  // the destination lies under "/Volumes/" on no mounted volume; see path
    ContainerExists,   // a backup that may not replace anything found its destination taken
    DiskFull,          // no space left (or quota reached); see path
    IoError,           // another system failure; see sys_errno and path
    Cancelled,         // the operation was cancelled through its token
    IncludeNotFound,   // a selective restore names something the container does not hold
    Salvaged,          // a salvage restore brought back only part of the container; see
                       // RestoreReport::lost_members and cut_members
    Internal,          // anything else
};

// Stable lower-case name of a code ("wrong_password", ...), for logs and tests.
[[nodiscard]] std::string_view error_code_name(ErrorCode code) noexcept;

struct OperationError {
    ErrorCode code = ErrorCode::None;
    std::string message;  // French, for a person
    std::string detail;   // the failure's text as the console's failure line shows it
    std::string kind;     // class of the underlying failure ("IoError", ...), if any
    bool raised = false;  // the classic call raises this failure instead of answering
    std::optional<std::uint64_t> frame_index;  // DamagedFrame: the first frame that fails
    int sys_errno = 0;                         // DiskFull, IoError
    std::string path;  // DiskFull, IoError, SourceNotFound, VolumeNotMounted: the path concerned
    // DiskFull during a backup: what the source holds and what the destination's file
    // system had free once the backup stopped, when known.
    std::optional<std::uint64_t> needed_bytes;
    std::optional<std::uint64_t> free_bytes;
    // SourceEmpty: folders the exclusion rules left out.
    std::uint64_t excluded_folders = 0;
};

// The French cause of a failure for a person, shared by every front end: begins in
// lower case and has no final period, so that it follows "Diagnostic : " or a colon.
// Chosen from the code and the typed fields only, never from the words of a path.
// Empty for ErrorCode::None.
[[nodiscard]] std::string describe(const OperationError& error);

// Receives each console line of one operation (without its newline), on the
// operation's thread. Empty: standard output.
using ConsoleLineSink = std::function<void(std::string_view line)>;

// Test seams. The creation observer sees "temp_archive", "sync_file",
// "rename" and "sync_dir" with the path concerned; the mount runner stands in
// for the `mount` command (absent output: the command failed).
using CreationStepObserver = std::function<void(std::string_view step, const std::string& path)>;
using MountRunner = std::function<std::optional<std::string>()>;

struct OperationOptions {
    ConsoleLineSink console;
    ProgressCallback progress;
    CancellationToken cancel;
    MountRunner mount_runner;  // empty: the system's `mount`
};

struct BackupOptions : OperationOptions {
    std::int64_t iterations = DEFAULT_ITERATIONS;
    bool compress = true;
    std::string history_file = "backups.json";  // relative to the working directory
    CreationStepObserver creation_observer;
    // Whether the finished container may replace a file at the destination.
    // False: it is put in place only where nothing stands, in the same atomic
    // step (another backup finishing there first makes this one fail with
    // ContainerExists and leave no temporary file). True: an existing file
    // is replaced atomically. The classic create_backup replaces.
    bool replace_existing = false;
    // Exclusions. The default rules leave out folders named "build", "dist",
    // ".git", "node_modules", ... at any depth; the user's patterns use the
    // source pattern language ("*", "?", "[...]", "**") and match a path
    // relative to the source root, or a bare name at any depth.
    bool default_excludes = true;
    std::vector<std::string> exclude_patterns;
};

struct RestoreOptions : OperationOptions {
    // Empty: every member. Otherwise only the members named (files or folders
    // as the manifest lists them; a folder brings its contents; patterns
    // allowed), through the same staging and safety rules.
    std::vector<std::string> include;
    // On frames that do not authenticate: skip them, resume at the next intact
    // member header, restore everything else and report what was lost or cut.
    bool salvage = false;
};

struct VerifyOptions : OperationOptions {};

struct BackupReport {
    Result result;  // the classic pair
    OperationError error;
    std::string container_path;  // absolute destination
    std::uint64_t container_size = 0;
    std::string backup_id;
    std::uint64_t files_written = 0;  // members with content or links stored
    std::uint64_t bytes_written = 0;  // plain bytes of the files handled
    std::vector<std::string> files_not_archived;
    std::vector<std::string> excluded_folders;  // left out by the exclusion rules
    // Folders of the source that could not be listed (no permission, vanished):
    // whatever they hold is missing from the container. Like files_not_archived,
    // a backup that succeeds with any of them is incomplete.
    std::vector<std::string> folders_not_read;
    // Exclusion patterns written as an absolute path or beginning with ".."
    // that left nothing out (patterns are relative to the source folder).
    std::vector<std::string> exclusions_unmatched;
    [[nodiscard]] bool ok() const noexcept { return result.ok; }
    // A backup that succeeded but left out what it was asked to keep: files it could not
    // archive or folders it could not list. Folders left out by the exclusion rules were
    // not asked for and do not make a backup incomplete.
    [[nodiscard]] bool incomplete() const noexcept {
        return result.ok && (!files_not_archived.empty() || !folders_not_read.empty());
    }
};

struct RestoreReport {
    Result result;
    OperationError error;
    std::string final_folder;
    std::uint64_t members = 0;
    std::uint64_t user_files = 0;
    std::uint64_t bytes_restored = 0;  // plaintext bytes of the archive read
    // Staging folders of killed restores (decrypted files) found beside the
    // target and removed before this restore began.
    std::vector<std::string> stale_staging_removed;
    // Selective restore: members of the archive left out by the selection, and
    // hard links selected whose file lies outside the selection (not restored:
    // their content is stored under the other name only).
    std::uint64_t members_skipped = 0;
    std::vector<std::string> links_outside_selection;
    // Salvage (RestoreOptions::salvage). `salvaged` is true when frames were
    // skipped: the result is then {false, "salvaged"} with error code Salvaged
    // even though final_folder holds everything that could be recovered.
    // damaged_frames: indexes of the frames that did not authenticate.
    // lost_members: manifest paths (or member names) not restored because their
    // header or content lay in a damaged frame, including every file whose data
    // crosses a damaged frame: such a file is left out entirely, never restored
    // in part, so that every restored file is whole.
    // cut_members: of those, the members whose header was read intact but whose
    // content runs into a damaged frame (a subset of lost_members).
    bool salvaged = false;
    std::vector<std::uint64_t> damaged_frames;
    std::vector<std::string> lost_members;
    std::vector<std::string> cut_members;
    [[nodiscard]] bool ok() const noexcept { return result.ok; }
};

struct VerifyReport {
    Result result;  // the reason is what last_verify_error holds
    OperationError error;
    std::uint64_t frames_checked = 0;
    std::uint64_t bytes_checked = 0;  // container bytes read past the header
    [[nodiscard]] bool ok() const noexcept { return result.ok; }
};

}  // namespace vdr
