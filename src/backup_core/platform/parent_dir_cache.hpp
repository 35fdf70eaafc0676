// Status calls and opens of files named by full paths, made relative to an
// open handle on their folder: the files of one folder, taken one after the
// other, cost one lookup of the folder's path instead of one per file.
#pragma once

#include <string>
#include <string_view>

#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {

class ParentDirCache {
  public:
    // What to hand to the *at() calls: a folder handle and the last component
    // of the path, or AT_FDCWD and the whole path when the folder cannot be
    // opened. `name` points into the path given, which must outlive its use.
    struct Located {
        int dirfd;
        const char* name;
    };
    [[nodiscard]] Located locate(const std::string& path);
    // The same for a path given as its folder, ending with "/" (empty for
    // none), and its last name, a C string. When the folder cannot be opened
    // the whole path is put together in the cache, which `name` then points
    // into until the next call.
    [[nodiscard]] Located locate(std::string_view folder, const char* name);

  private:
    std::string dir_;
    UniqueFd fd_;
    std::string whole_;  // the last path put together
};

}  // namespace vdr::internal
