#include "cli/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "backup_core/paths.hpp"

namespace vdr::cli {

std::string nearest_existing_folder(const std::string& absolute_path) {
    std::string p = vdr::abs_normalize(absolute_path);
    while (p != "/" && !vdr::is_directory(p)) p = vdr::parent_dir(p);
    return p;
}

std::optional<std::uint64_t> free_bytes_near(const std::string& absolute_path) {
    struct statvfs vfs {};
    if (::statvfs(nearest_existing_folder(absolute_path).c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::uint64_t total_size_of(const std::vector<std::string>& files) {
    std::uint64_t total = 0;
    for (const auto& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0 && st.st_size > 0)
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::string insufficient_space_message(std::uint64_t free_bytes, std::uint64_t needed) {
    return "Espace disque insuffisant : " + std::to_string(free_bytes) + " octets libres, " +
           std::to_string(needed) + " nécessaires";
}

}  // namespace vdr::cli
