// What a front end needs around the engine's operations, besides the facade
// (backup_core.hpp), its options and reports (api.hpp), the progress snapshot
// (operation_progress.hpp), the content listing (contents.hpp) and the
// history store (backup_manager.hpp): the facts of a container's clear
// header, the destination check asked ahead, the self-test, the engine's
// defaults under public names, the paths as the engine sees them, the
// process-wide settings a front end makes at its start, and passwords held in
// memory that wipe themselves.
//
// Front ends include these headers and no other of the engine's.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veldran/api.hpp"
#include "veldran/engine_defaults.hpp"
#include "veldran/manifest_table.hpp"

namespace vdr {

class SecureBytes;

// ---- defaults ----

// PBKDF2 iterations of a new backup when none are given.
inline constexpr std::int64_t DEFAULT_KDF_ITERATIONS = DEFAULT_ITERATIONS;
// Folders the default exclusion rules leave out, by exact name, at any depth.
inline constexpr auto DEFAULT_EXCLUDED_FOLDERS = EXCLUDED_DIRS;
// Extension of every container file.
inline constexpr std::string_view CONTAINER_EXTENSION = ".orxh";
// Characters (UTF-8 code points) a new backup's password has at least.
inline constexpr std::size_t MIN_PASSWORD_CHARACTERS = 12;

// ---- a container's clear header ----

// What the clear header of a container says, read without a password.
struct ContainerFacts {
    // The members a listing shows, as stored, in this order and only those
    // present: "format", "backup_id", "created_at", "source", "files_count",
    // "plain_size".
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
    // The manifest's entries, in their stored order, each with those of
    // "path", "size" and "mtime" it holds; empty when the manifest was not
    // asked for or is absent.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
    // The plain size the header announces, when it is a whole number >= 0.
    std::optional<std::uint64_t> plain_size;
    // From read_container_listing only: the manifest's entries with a text
    // "path", in their stored order, compact (about 32 bytes each beyond the
    // path); "manifest" above is then empty.
    ManifestTable table;
};

// Absent when `path` (made absolute) is not a readable container. Without the
// manifest, a header of a million entries is read without building them.
[[nodiscard]] std::optional<ContainerFacts> read_container_facts(std::string_view path,
                                                                 bool with_manifest = true);

// The same for a listing of millions of entries: the manifest goes into
// `table`, read in one pass over the header; headers up to MAX_HEADER_LEN.
[[nodiscard]] std::optional<ContainerFacts> read_container_listing(std::string_view path);

// ---- checks a front end asks before an operation ----

// The destination guard's answer, asked ahead of a backup (which runs the
// guard again). The guard prints its "[STORAGE_GUARD]" line as it does for a
// backup.
struct DestinationCheck {
    bool allowed = false;
    std::string path;      // allowed: the absolute destination
    std::string refusal;   // refused: the guard's message
    std::string kind;      // refused: the kind name a failure line prints
    OperationError error;  // refused: the typed failure (DestinationRefused, VolumeNotMounted)
};
// Only the guard's refusal is answered; any other failure is raised.
[[nodiscard]] DestinationCheck check_destination(std::string_view destination);

// The folder a restore of `container` into `folder` creates: `folder` itself
// (made absolute) when its last name is the container's base name or begins
// with it and "_", else a subfolder of it named after the container.
[[nodiscard]] std::string restore_folder_for(std::string_view container, std::string_view folder);

// Whether a backup source is a pattern ("*", "?" or "[" in it).
[[nodiscard]] bool is_source_pattern(std::string_view source) noexcept;

// ---- a source's size ----

// What a backup of a source with these exclusions would archive.
struct SourceMeasure {
    std::uint64_t files = 0;
    // The regular files' plain bytes; a file with several names counts once,
    // links are not followed (the archive stores them as links).
    std::uint64_t plain_bytes = 0;
};
// Lists the source as a backup does, the exclusions applied, and adds up
// its files. Throws when the source cannot be listed.
[[nodiscard]] SourceMeasure measure_source(std::string_view source, bool default_excludes,
                                           const std::vector<std::string>& exclude_patterns);

// ---- a password against an existing container ----

// Whether `password` opens the container at `path`, at the cost of one key
// derivation and one frame: the first frame is opened, and when it does not
// open, the second tells damage from a wrong password. Reads only; never
// throws.
enum class PasswordMatch {
    Matches,        // the first (or, past a damaged first one, the second) frame opens
    WrongPassword,  // no frame opens under this password
    Damaged,        // the first frame does not open, and nothing proves the password either way
    NotAContainer,  // no stream container there (missing, unreadable, legacy, no frame)
};
[[nodiscard]] PasswordMatch check_container_password(std::string_view path,
                                                     std::string_view password) noexcept;

// ---- self-test ----

struct SelfTestCheck {
    std::string name;  // French, shown to the user
    bool passed = false;
    std::string detail;  // French: what was checked, or what went wrong
};

// Known-answer tests of the cryptographic primitives and a small round trip in
// a private temporary folder, every check in a fixed order. Never throws: a
// failure inside a check is reported as that check failing.
[[nodiscard]] std::vector<SelfTestCheck> run_self_test();

// ---- paths as the engine sees them ----

// Absolute against the working directory, normalised lexically (no link is
// resolved), no trailing "/" except for "/" itself.
[[nodiscard]] std::string normalize_path(std::string_view path);
// Folder part of an absolute path ("/a/b" -> "/a", "/a" -> "/").
[[nodiscard]] std::string parent_folder(std::string_view path);

enum class PathKind { Missing, Folder, File, Other };
// What stands at `path`: with follow_links, what a link leads to (Missing
// for a dangling one); without, a link is Other. Never throws.
[[nodiscard]] PathKind path_kind(const std::string& path, bool follow_links) noexcept;

// ---- process-wide settings ----

// Keeps passwords and keys out of core files: the process becomes
// non-dumpable and its core size limit zero. True when every step the
// platform offers succeeded. Call it first in main.
[[nodiscard]] bool disable_core_dumps_for_process() noexcept;

// Replaces where the console lines printed outside an operation with its own
// console (OperationOptions::console) go; empty: standard output. Returns the
// previous one.
ConsoleLineSink set_default_console(ConsoleLineSink sink);

// Told when this process starts (`owned` true) and stops owning a temporary
// file, so that a front end can remove it should a signal end the process.
// Called on the writer's thread. Returns the previous listener.
using TempFileListener =
    std::function<void(const std::string& path, dev_t dev, ino_t ino, bool owned)>;
TempFileListener set_temp_file_listener(TempFileListener listener);

// ---- failures and secrets ----

// The kind name of a failure as the engine's failure lines print it
// ("IoError", ...; a generic name for the standard library's).
[[nodiscard]] std::string failure_kind(const std::exception& failure);

// The engine's French wording of a system failure: "{what}: {description}
// [errno N]", the description in French for the cases a person must
// understand (disk full, read-only medium, permission).
[[nodiscard]] std::string system_failure_message(const std::string& what, int err);

// Wipes a password copy (then empties it), or any buffer, so that no copy
// of the secret stays in memory.
void wipe_secret(std::string& text) noexcept;
void wipe_secret(void* data, std::size_t size) noexcept;

// A password held in memory, in the engine's secure buffer: wiped when it
// goes away or is replaced, never copied.
class SecretString {
  public:
    SecretString() noexcept;
    // Takes the text and wipes `source`.
    explicit SecretString(std::string& source);
    ~SecretString();
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    // Moves hand over the storage itself; no byte of the text is copied.
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;

    [[nodiscard]] std::string_view view() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return view().empty(); }
    // Characters as a person counts them: UTF-8 code points.
    [[nodiscard]] std::size_t characters() const noexcept;
    // Compared in constant time.
    [[nodiscard]] bool equals(const SecretString& other) const noexcept;

  private:
    std::unique_ptr<SecureBytes> value_;
};

// Text safe to show on a terminal, escaped as the engine's console lines are:
// C0, DEL and C1 controls as "\x1b", bidirectional formatting characters as
// "\u202e"; everything else, backslashes included, as it is.
[[nodiscard]] std::string terminal_text(std::string_view text);

// Number of UTF-8 code points (bytes that do not continue a sequence).
[[nodiscard]] std::size_t utf8_code_points(std::string_view text) noexcept;

}  // namespace vdr
