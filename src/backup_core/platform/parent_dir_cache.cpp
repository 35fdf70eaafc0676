#include "backup_core/platform/parent_dir_cache.hpp"

#include <fcntl.h>

namespace vdr::internal {

ParentDirCache::Located ParentDirCache::locate(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return {AT_FDCWD, path.c_str()};
    const std::string_view dir(path.data(), slash == 0 ? 1 : slash);
    if (dir != dir_ || !fd_) {
        dir_.assign(dir);
#ifdef O_PATH
        constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        fd_.reset(::open(dir_.c_str(), flags));
    }
    if (!fd_) return {AT_FDCWD, path.c_str()};
    return {fd_.get(), path.c_str() + slash + 1};
}

}  // namespace vdr::internal
