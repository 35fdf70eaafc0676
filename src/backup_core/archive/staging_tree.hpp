// File-system access confined to one folder (a restore's staging folder).
//
// Every path is walked from a descriptor of the root, one component at a
// time, with openat(O_DIRECTORY | O_NOFOLLOW). A symbolic link met on the way
// is resolved by hand against the root: its target must be relative and must
// not climb above the root, else the member is refused. Nothing is ever
// written through a link: the walk only opens real folders, and entries are
// created relative to the folder descriptor that will hold them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {

// Raised (as ValueError) for a member that could land outside the root.
inline constexpr const char* kUnsafeMember = "unsafe_tar_member";

// "a//b/./c" -> {"a", "b", "c"}. ".." is kept as a part.
[[nodiscard]] std::vector<std::string> split_parts(std::string_view path);

class StagingTree {
  public:
    // `root` must be an existing folder.
    explicit StagingTree(const std::string& root);

    // The folder that will hold `parts.back()`, created (default permissions)
    // where missing. Refuses with unsafe_tar_member when the way leads out of
    // the root. The descriptor stays owned by the tree (cached for the next
    // member in the same folder).
    [[nodiscard]] int holder(std::span<const std::string> parts);

    // Opens the folder at `parts` (all of them) without creating anything;
    // throws IoError when it is missing or not a folder.
    [[nodiscard]] UniqueFd open_existing_dir(std::span<const std::string> parts);

    // Refuses (unsafe_tar_member) when `parts`, with every link on the way
    // (the last part included) resolved, leads out of the root. Parts that do
    // not exist, or lie beyond a non-folder, are resolved lexically.
    void require_inside(std::span<const std::string> parts);

    // Forgets the cached holder after an entry was removed or a link made: a
    // holder reached through that entry must be walked again. The descriptor
    // last returned by holder() stays valid until the next holder() call.
    void invalidate() noexcept;

    [[nodiscard]] int root_fd() const noexcept { return root_.get(); }

    // Names looked at by every walk so far (a measure of the work done).
    [[nodiscard]] std::uint64_t steps() const noexcept { return steps_; }

  private:
    enum class Walk { Create, Existing, Check };
    // Walks `parts` from the root. Create/Existing: returns the folder reached.
    // Check: returns an empty descriptor; throws only for an escape. A walk
    // that looks at more than a few thousand names is refused as an escape.
    UniqueFd walk(std::span<const std::string> parts, Walk mode);
    // Same, from `cur`, the real folder at `stack` (updated as it goes).
    UniqueFd walk_from(UniqueFd cur, std::vector<std::string>& stack,
                       std::span<const std::string> parts, Walk mode,
                       bool* followed_link = nullptr);
    static UniqueFd dup_fd(int fd);

    UniqueFd root_;
    std::string cached_key_;                 // the holder's parts, each followed by "/"
    std::vector<std::string> cached_stack_;  // its real folders from the root
    std::size_t cached_parts_ = 0;
    UniqueFd cached_fd_;
    bool cached_ = false;
    // The folder open_existing_dir() opened last, likewise.
    std::string opened_key_;
    std::vector<std::string> opened_stack_;
    std::size_t opened_parts_ = 0;
    UniqueFd opened_fd_;
    bool opened_linked_ = false;  // a link was followed on the way
    bool opened_ = false;
    std::uint64_t steps_ = 0;
};

// lstat relative to a folder; absent when nothing is there.
[[nodiscard]] std::optional<struct stat> stat_at(int dirfd, const std::string& name);

// Renames a folder onto a name that must not exist: an existing entry there,
// even an empty folder, is never replaced (IoError "restore target appeared
// during restore: <to>").
void rename_no_replace(const std::string& from, const std::string& to);

// Removes a whole tree, first giving its folders owner access back so that
// read-only folders unpacked from an archive go too. Never throws.
void remove_tree_forced(const std::string& path) noexcept;

}  // namespace vdr::internal
