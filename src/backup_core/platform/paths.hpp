// Path helpers: every path entering the engine is made absolute against the
// working directory and normalised lexically (no link is resolved).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vdr {

// Absolute, lexically normalised, no trailing "/" (except for "/" itself).
[[nodiscard]] std::string abs_normalize(std::string_view path);

// Last component ("a/b.orxh" -> "b.orxh").
[[nodiscard]] std::string base_name(std::string_view path);

// Folder part of an absolute path ("/a/b" -> "/a", "/a" -> "/").
[[nodiscard]] std::string parent_dir(std::string_view path);

// File name without its last extension ("x/backup_1.orxh" -> "backup_1").
[[nodiscard]] std::string stem_of(std::string_view path);

// Joins with exactly one "/".
[[nodiscard]] std::string join_path(std::string_view a, std::string_view b);

// Every "\" replaced by "/".
[[nodiscard]] std::string backslash_to_slash(std::string_view s);

// Existence tests that never throw. follow=false uses lstat.
[[nodiscard]] bool path_exists(const std::string& path, bool follow = false);
[[nodiscard]] bool is_directory(const std::string& path);     // follows links
[[nodiscard]] bool is_regular_file(const std::string& path);  // follows links

// mkdir -p; throws IoError.
void make_dirs(const std::string& path);

// mkdir -p that never throws and answers the folders it created itself,
// outermost first (a folder another process created meanwhile is not one of
// them). A failure stops it quietly: the caller's own creation reports it.
[[nodiscard]] std::vector<std::string> make_dirs_reporting(const std::string& path) noexcept;

// Removes the folders of make_dirs_reporting(), innermost first, as long as
// each is empty; stops at the first that is not (or cannot be removed).
void remove_created_dirs(const std::vector<std::string>& created) noexcept;

// Moves the file `from` to `to` in one step, provided nothing stands at `to`:
// never replaces anything. Returns 0, EEXIST when `to` is taken, or the
// failure's errno. Uses an exclusive rename, else a hard link then the
// removal of `from`, else (file systems without either) an empty file
// created exclusively at `to` and replaced by the rename.
// `first` names the first method tried (each later one is the fallback of
// the one before); the file systems of tests have them all.
enum class PublishMethod { exclusive_rename, hard_link, placeholder };
[[nodiscard]] int publish_file_exclusive(
    const std::string& from, const std::string& to,
    PublishMethod first = PublishMethod::exclusive_rename) noexcept;

// fsync of a folder (after a rename inside it); throws IoError.
void sync_directory(const std::string& dir);

// Removes a file or a whole tree without following links; never throws.
void remove_tree_noexcept(const std::string& path) noexcept;

}  // namespace vdr
