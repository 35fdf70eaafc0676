// Status calls and opens of files named by full paths, made relative to an
// open handle on their folder: the files of one folder, taken one after the
// other, cost one lookup of the folder's path instead of one per file.
#pragma once

#include <string>

#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {

class ParentDirCache {
  public:
    // What to hand to the *at() calls: a folder handle and the last component
    // of `path`, or AT_FDCWD and the whole path when the folder cannot be
    // opened. `name` points into `path`, which must outlive its use.
    struct Located {
        int dirfd;
        const char* name;
    };
    [[nodiscard]] Located locate(const std::string& path);

  private:
    std::string dir_;
    UniqueFd fd_;
};

}  // namespace vdr::internal
