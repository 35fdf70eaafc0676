/*
 * Resolves a path to a folder handle plus last name for the *at() calls, keeping only the latest
 * folder's handle. Consecutive paths of one folder reuse it and a different folder replaces it; if
 * the folder cannot be opened, the whole path goes with AT_FDCWD.
 */
#include "backup_core/platform/parent_dir_cache.hpp"

#include <fcntl.h>

namespace vdr::internal {

ParentDirCache::Located ParentDirCache::locate(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return {AT_FDCWD, path.c_str()};
    const Located at =
        locate(std::string_view(path).substr(0, slash + 1), path.c_str() + slash + 1);
    // The name may point into whole_ here; the caller's own string lasts beyond the next call.
    if (at.dirfd == AT_FDCWD) return {AT_FDCWD, path.c_str()};
    return at;
}

ParentDirCache::Located ParentDirCache::locate(std::string_view folder, const char* name) {
    if (folder.empty()) return {AT_FDCWD, name};
    if (*name == '\0') {  // the folder itself, by its whole path
        whole_.assign(folder);
        return {AT_FDCWD, whole_.c_str()};
    }
    // The folder without its last "/", but "/" itself.
    const std::string_view dir = folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
    // A failed open leaves fd_ empty, so the same folder is tried again.
    if (dir != dir_ || !fd_) {
        dir_.assign(dir);
#ifdef O_PATH
        constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        fd_.reset(::open(dir_.c_str(), flags));
    }
    if (fd_) return {fd_.get(), name};
    whole_.assign(folder);
    whole_.append(name);
    return {AT_FDCWD, whole_.c_str()};
}

}  // namespace vdr::internal
