/*
 * Decides whether a run fits its destination: the plain size is enlarged to a container estimate,
 * a reserve derived from the file system's total is added, and the sum is compared with what is
 * available.
 */
#include "plans/free_space.hpp"

#include <sys/statvfs.h>

#include <cstdio>

namespace vdr::plans {

std::optional<FsSpace> system_space(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    FsSpace s;
    // f_bavail leaves out blocks kept for privileged users; block counts are in units of f_frsize
    // and are widened before multiplying.
    s.available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    s.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    return s;
}

// Five percent reaches the cap at 40 GiB: a total of 20 GiB reserves 1 GiB, and 100 GiB reserves 2
// GiB.
std::uint64_t space_reserve(std::uint64_t total) noexcept {
    const std::uint64_t five_percent = total / 20;
    return five_percent < SPACE_RESERVE_CAP ? five_percent : SPACE_RESERVE_CAP;
}

std::uint64_t container_estimate(std::uint64_t plain) noexcept {
    // tar headers and padding, 16 bytes per 4 MiB frame, the clear header: well
    // under 1 % plus a fixed MiB for archives of many small files' headers.
    return plain + plain / 100 + (std::uint64_t{1} << 20);
}

SpaceVerdict check_space(std::uint64_t plain, const FsSpace& space) noexcept {
    SpaceVerdict v;
    v.needed = container_estimate(plain) + space_reserve(space.total);
    v.free = space.available;
    v.fits = v.free >= v.needed;
    return v;
}

std::string french_bytes(std::uint64_t bytes) {
    const char* units[] = {"octets", "Kio", "Mio", "Gio", "Tio"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Stops at Tio, so larger counts stay in that unit; 1536 becomes 1.5 and is returned as 1,5
    // Kio.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[48];
    if (u == 0)
        (void)std::snprintf(buf, sizeof buf, "%llu octets", static_cast<unsigned long long>(bytes));
    else
        (void)std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    std::string s = buf;
    for (auto& c : s)
        if (c == '.') c = ',';
    return s;
}

}  // namespace vdr::plans
