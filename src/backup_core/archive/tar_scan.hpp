// Finds member boundaries in pieces of a tar stream, for a salvage that
// resumes after unreadable parts: tells a member header block from anything
// else (ustar magic and a correct checksum), and follows one member (its pax
// or GNU long-name headers, its header, its content and padding) to learn its
// name and where it ends, reading through a callback by stream offset.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vdr::internal {

inline constexpr std::size_t kTarBlock = 512;

// A ustar (POSIX or GNU) header block with a correct checksum.
[[nodiscard]] bool is_tar_header_block(std::span<const std::uint8_t> block) noexcept;

// Fills `out` with the stream's bytes from `offset`.
using TarReadAt = std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct ScannedMember {
    enum class Stop {
        Member,   // a whole member lies in [start, end)
        End,      // the end-of-archive marker starts at `start`
        Cut,      // the member starting at `start` runs past the limit; `name` when known
        Invalid,  // no member header at `start`
    };
    Stop stop = Stop::Invalid;
    std::uint64_t start = 0;  // its first header (pax or long-name headers included)
    std::uint64_t end = 0;    // just after its content's padding
    std::string name;         // pax "path", GNU long name, or ustar prefix and name
    char type = '0';          // ustar type flag of the member itself
    std::uint64_t size = 0;   // of its content (pax "size" when given)
    // Its own (ustar) header was read: name, type, size and end are known,
    // even when its content runs past the limit (Cut).
    bool header_known = false;
};

// Largest pax or long-name content followed by default.
inline constexpr std::uint64_t kTarMaxExtension = std::uint64_t{8} << 20;

// Follows the member whose first header is at `offset` (a multiple of 512),
// reading nothing at or past `limit`. A pax or long-name content larger than
// `max_extension` makes the member Invalid (it is not read).
[[nodiscard]] ScannedMember scan_tar_member(const TarReadAt& read, std::uint64_t offset,
                                            std::uint64_t limit,
                                            std::uint64_t max_extension = kTarMaxExtension);

}  // namespace vdr::internal
