/*
 * Mounts a tmpfs in the constructor and records a refused mount instead of throwing, so the
 * destructor unmounts only what was mounted.
 */
#include "support/tmpfs_mount.hpp"

#include <sys/mount.h>

#include <filesystem>

namespace vdr::test {

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string opts = "size=" + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
    // MNT_DETACH lets the unmount go through even while files there are open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remount_read_only() const {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace vdr::test
