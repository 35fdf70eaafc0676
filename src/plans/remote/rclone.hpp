// Copies kept on other machines or in object storage, through the `rclone`
// program: VELDRAN speaks no storage protocol and keeps no credentials of its
// own; the remotes are the user's (rclone's configuration file, or its
// RCLONE_CONFIG_{NAME}_... environment variables).
//
// rclone runs from an argument vector (never a shell), its standard input on
// /dev/null, its outputs bounded. What VELDRAN reads of it: its documented exit
// statuses, the JSON of `lsjson` and `backend features`, the lines of
// `listremotes`, and the error records it writes with --use-json-log. A failed
// connection has no exit status of its own: the error records are told apart
// by the error words of the network and storage protocols (an SSH
// authentication refusal, HTTP 401/403/507, "connection refused", ...), and
// anything else stays a plain failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veldran/api.hpp"

namespace vdr::plans::remote {

// Why a remote step failed.
enum class Cause {
    None,
    RcloneMissing,  // the rclone program cannot be run
    UnknownRemote,  // the remote's name is in no rclone configuration
    NotAFolder,     // the remote path names a file where a folder is expected
    NotFound,       // the file or folder asked for is not on the remote
    Unreachable,    // the remote's server does not answer
    AuthRefused,    // the remote refused the credentials
    NoSpace,        // the remote is full, or the account's quota is reached
    Interrupted,    // the transfer broke off (connection lost, stopped by the user)
    CheckMismatch,  // the remote copy differs from the local file
    Failed,         // any other failure of rclone
};

// A stable word ("unreachable", "auth_refused", ...), and the French cause.
[[nodiscard]] std::string_view cause_word(Cause cause) noexcept;
[[nodiscard]] std::string cause_text(Cause cause);

// "REMOTE:path": rclone's syntax for a place on a remote. The name is made of
// letters, digits, "_", "-", ".", "+", "@" and blanks, not beginning with "-"
// or a blank; a local path with a colon is written "./a:b" or "/…/a:b".
struct RemotePath {
    std::string remote;  // the name, without the colon
    std::string path;    // what follows the colon (may be empty: the remote's root)

    [[nodiscard]] std::string text() const;  // "remote:path"
    // The place of `name` inside this folder.
    [[nodiscard]] RemotePath child(std::string_view name) const;
    // The last element of the path ("" at the root), and the folder above it.
    [[nodiscard]] std::string leaf() const;
    [[nodiscard]] RemotePath parent() const;
};
[[nodiscard]] std::optional<RemotePath> parse_remote(std::string_view text);

// The cause an rclone failure points to, from its exit status and what it
// wrote on standard error (error records of --use-json-log, or the one line
// it prints when it cannot even start on the remote).
[[nodiscard]] Cause classify_failure(int exit_status, std::string_view error_text);

struct Outcome {
    Cause cause = Cause::None;
    std::string detail;  // rclone's own error message, when it gave one (one line)
    [[nodiscard]] bool ok() const noexcept { return cause == Cause::None; }
};

struct RemoteFile {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;
};

// The settings of one rclone client.
struct RcloneSettings {
    std::string program;            // empty: $VDR_RCLONE, else "rclone" on the PATH
    std::string bandwidth;          // --bwlimit, passed as it is (empty: none)
    vdr::CancellationToken cancel;  // stops the rclone running (Interrupted)
    // Bytes sent and to send of a transfer (upload, download), from rclone's
    // statistics records (--stats, as JSON records), about once a second.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// Whether a --bwlimit value can be handed to rclone: digits, units, ":" "," "|"
// "." "-" and blanks (a timetable), not beginning with "-".
[[nodiscard]] bool plausible_bandwidth(std::string_view text);

class Rclone {
  public:
    explicit Rclone(RcloneSettings settings = {});

    // The remotes rclone knows (configuration file and environment), without colons.
    [[nodiscard]] Outcome list_remotes(std::vector<std::string>& names) const;

    // Checks, before anything is written, that rclone runs, that the remote
    // is known, and that the path is a folder or does not exist yet.
    [[nodiscard]] Outcome check_destination(const RemotePath& folder) const;

    // The entries of a folder (a folder not yet made: none).
    [[nodiscard]] Outcome list(const RemotePath& folder, std::vector<RemoteFile>& out) const;
    // The size of one file (NotFound when absent, NotAFolder's opposite is not checked).
    [[nodiscard]] Outcome stat(const RemotePath& file, RemoteFile& out) const;

    // Copies a local file to a remote file, moves a remote file, removes one.
    [[nodiscard]] Outcome upload(const std::string& local, const RemotePath& file) const;
    [[nodiscard]] Outcome move(const RemotePath& from, const RemotePath& to) const;
    [[nodiscard]] Outcome remove(const RemotePath& file) const;
    // Copies a remote file to a local path (the file is created or replaced).
    [[nodiscard]] Outcome download(const RemotePath& file, const std::string& local) const;

    // Compares a remote file with a local one: the size, then the remote's own
    // hash of it (SHA-256, SHA-1 or MD5, the first the backend keeps) against
    // the local file's, or, where the backend keeps none, the remote file read
    // back whole. `read_back` tells which was done.
    [[nodiscard]] Outcome check_copy(const std::string& local, const RemotePath& file,
                                     bool* read_back = nullptr) const;

    // The remote file's first `count` bytes.
    [[nodiscard]] Outcome read_head(const RemotePath& file, std::uint64_t count,
                                    std::string& out) const;

  private:
    struct Run;
    [[nodiscard]] Run run(const std::vector<std::string>& args,
                          const std::function<bool(std::span<const char>)>& out_sink = {},
                          std::size_t out_limit = 1 << 20, bool transfer = false) const;
    [[nodiscard]] Outcome failed(const Run& r) const;
    void take_error_text(Run& r, std::string& pending, std::span<const char> chunk,
                         bool stats) const;
    // One file, found by listing its folder (with its hash of that kind, when asked).
    [[nodiscard]] Outcome stat_file(const RemotePath& file, const std::string& hash_kind,
                                    RemoteFile& out, std::string& hash) const;

    RcloneSettings settings_;
};

}  // namespace vdr::plans::remote
