// Room at a plan's destination before a run writes: the source's plain size
// against the free space, keeping a reserve of 2 GiB or 5 % of the file
// system, whichever is less.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vdr::plans {

struct FsSpace {
    std::uint64_t available = 0;  // bytes this user may still write
    std::uint64_t total = 0;      // size of the file system
};

// statvfs of a folder; absent when it cannot be asked. Tests put their own in place.
using SpaceProbe = std::function<std::optional<FsSpace>(const std::string& folder)>;
[[nodiscard]] std::optional<FsSpace> system_space(const std::string& folder);

inline constexpr std::uint64_t SPACE_RESERVE_CAP = std::uint64_t{2} << 30;  // 2 GiB

[[nodiscard]] std::uint64_t space_reserve(std::uint64_t total) noexcept;
// What a container of `plain` bytes takes at most: the plain bytes, the tar
// structure and the frames' tags, with a margin.
[[nodiscard]] std::uint64_t container_estimate(std::uint64_t plain) noexcept;

struct SpaceVerdict {
    bool fits = true;
    std::uint64_t needed = 0;  // container estimate + reserve
    std::uint64_t free = 0;
};
[[nodiscard]] SpaceVerdict check_space(std::uint64_t plain, const FsSpace& space) noexcept;

// "il faut 12,0 Go, 3,4 Go libres" style byte counts (French, 1 decimal).
[[nodiscard]] std::string french_bytes(std::uint64_t bytes);

}  // namespace vdr::plans
