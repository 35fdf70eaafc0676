// Unpacking a tar stream into a folder without ever writing outside it.
//
// Member names are checked (empty, absolute, "..", NUL) and taken literally
// otherwise (":" and "\" are ordinary characters of a name), joined with
// `_safe_join`, and every file-system call is made relative to a folder
// descriptor reached from the root through real folders only (see
// staging_tree.hpp). Links already unpacked are resolved by hand and must
// stay inside; nothing is written through a link.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup_core/platform/file_io.hpp"

namespace vdr {

// The absolute path of `rel_path` inside `base_dir`, normalised lexically.
// Raises ValueError "absolute/UNC path not allowed", "NUL character not
// allowed" or "path traversal blocked".
[[nodiscard]] std::string _safe_join(std::string_view base_dir, std::string_view rel_path);

struct ExtractHooks {
    // Before member number `members` (from 1) is checked and unpacked.
    std::function<void(std::uint64_t members, std::uint64_t user_files, const std::string& name)>
        before_member;
    // After a member was unpacked (or passed over by `select`).
    std::function<void(std::uint64_t members, std::uint64_t user_files)> after_member;
    // Empty: every member. Otherwise whether to unpack the member (checked
    // after before_member); a member passed over is neither checked nor
    // written, its content is skipped.
    std::function<bool(const std::string& name, const std::string& hardlink_target, bool is_folder)>
        select;
    // Empty: a member refused by the checks (a name or a link that could
    // lead outside, ValueError) ends the unpacking. Otherwise the refused
    // member is passed over, before anything of it is written, and told here.
    std::function<void(const std::string& name, const std::string& reason)> refused;
};

struct ExtractStats {
    std::uint64_t members = 0;     // every member, any kind
    std::uint64_t user_files = 0;  // regular-file members
    std::uint64_t skipped = 0;     // members passed over by ExtractHooks::select
    std::uint64_t refused = 0;     // members refused and passed over (ExtractHooks::refused)
    std::uint64_t stream_bytes = 0;
    std::uint64_t folders_kept = 0;  // distinct folders whose attributes are applied at the end
    std::uint64_t walk_steps = 0;    // names looked at to reach the members' folders, and
                                     // the folders whose attributes are applied
};

// Unpacks a plain (uncompressed) tar stream into `staging_dir`, an existing
// folder, then reads the stream to its end and requires the end-of-archive
// marker. Raises ValueError "unsafe_tar_member" (and the `_safe_join` texts)
// for a member that could land outside, ArchiveError for unreadable or
// truncated tar data, IoError for file-system failures, and whatever the
// stream itself raises, unchanged. Folder permissions and times are applied
// once every member is in place, so read-only folders can still be filled.
//
// The calling thread reads the archive, checks every member and creates
// every entry, in archive order; small regular files it creates are then
// written, given their attributes and closed by `file_writers` threads (0:
// all on the calling thread) while it goes on. Nothing changes but the
// time: the same tree, the same failure (a writer's failure is the member's
// own, and comes before any later one), and the function returns only once
// every file is written and closed.
inline constexpr unsigned kFileWriterThreads = 2;
ExtractStats extract_tar_stream(InputStream& plaintext, const std::string& staging_dir,
                                const ExtractHooks& hooks = {},
                                unsigned file_writers = kFileWriterThreads);

}  // namespace vdr
