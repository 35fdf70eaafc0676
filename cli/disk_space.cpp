/*
 * Asks statvfs how much can still be written near a path and how much data a path can hold at
 * most. The first question climbs to an existing folder; the second walks the mount table and adds
 * the file systems mounted inside the path to the one that holds it. An absent result means the
 * figure is unknown, and callers must not take it for zero.
 */
#include "cli/disk_space.hpp"

#ifdef __linux__
#include <mntent.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "veldran/front_end.hpp"

namespace vdr::cli {

std::string nearest_existing_folder(const std::string& absolute_path) {
    // With only /data present, /data/a/b climbs to /data. A path naming a regular file moves up to
    // its folder too, and "/" ends the climb.
    std::string p = vdr::normalize_path(absolute_path);
    while (p != "/" && vdr::path_kind(p, true) != vdr::PathKind::Folder) p = vdr::parent_folder(p);
    return p;
}

std::optional<std::uint64_t> free_bytes_near(const std::string& absolute_path) {
    struct statvfs vfs {};
    if (::statvfs(nearest_existing_folder(absolute_path).c_str(), &vfs) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize, not f_bsize. Both factors are widened first so
    // the product is computed in 64 bits.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

namespace {

std::optional<std::uint64_t> used_bytes(const std::string& path) {
    struct statvfs vfs {};
    // The subtraction below is unsigned: more free blocks than blocks in total would wrap to a
    // huge figure, so that case counts as unknown.
    if (::statvfs(path.c_str(), &vfs) != 0 || vfs.f_blocks < vfs.f_bfree) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_blocks - vfs.f_bfree) *
           static_cast<std::uint64_t>(vfs.f_frsize);
}

bool figures_unreliable(std::string_view type) {
    // The prefix test also covers types such as fuseblk and fuse.sshfs.
    return type == "overlay" || type == "aufs" || type == "unionfs" || type.starts_with("fuse");
}

bool is_under(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    // The slash test keeps /database from counting as inside /data.
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::optional<std::uint64_t> bytes_in_use_under(const std::string& path) {
#ifdef __linux__
    const std::string root = vdr::normalize_path(path);
    std::unique_ptr<FILE, int (*)(FILE*)> table(::setmntent("/proc/self/mounts", "r"), ::endmntent);
    if (!table) return std::nullopt;
    std::string holder;  // mount point of the file system that holds root
    std::string holder_type;
    std::uint64_t below = 0;  // file systems mounted inside root
    struct mntent entry {};
    std::vector<char> buf(16384);
    while (::getmntent_r(table.get(), &entry, buf.data(), static_cast<int>(buf.size())) !=
           nullptr) {
        // Copied because getmntent_r puts the entry's strings in buf and overwrites them on the
        // next call.
        const std::string dir = entry.mnt_dir;
        // The longest mount point above root wins: for /home/u, /home beats "/". On a tie the
        // later entry wins, as it covers the earlier one. A mount on root itself lands here, so it
        // is not also added to below.
        if (is_under(root, dir) && dir.size() >= holder.size()) {
            holder = dir;
            holder_type = entry.mnt_type;
        } else if (is_under(dir, root)) {
            if (figures_unreliable(entry.mnt_type)) return std::nullopt;
            const auto used = used_bytes(dir);
            if (!used) return std::nullopt;
            below += *used;
        }
    }
    if (holder.empty() || figures_unreliable(holder_type)) return std::nullopt;
    const auto used = used_bytes(root);
    if (!used) return std::nullopt;
    return *used + below;
#else
    (void)path;
    return std::nullopt;
#endif
}

std::string insufficient_space_message(std::uint64_t free_bytes, std::uint64_t needed) {
    return "Espace disque insuffisant : " + std::to_string(free_bytes) + " octets libres, " +
           std::to_string(needed) + " nécessaires";
}

}  // namespace vdr::cli
