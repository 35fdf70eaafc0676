// The header blocks of a plain regular-file member, laid out byte for byte as
// libarchive's pax writer (hdrcharset BINARY) lays them out: an extended
// header "<folder>/PaxHeader/<name>" holding "hdrcharset=BINARY" and, when
// the modification time has a fraction, "mtime=", then the ustar header.
// Only the cases that need nothing else are taken: a short printable ASCII
// name, small owner numbers, short ASCII owner names, a size and a time that
// fit the ustar fields. Anything else is left to libarchive.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup_core/archive/tar_scan.hpp"

namespace vdr::internal {

struct RegularMemberFields {
    std::string_view name;
    mode_t mode = 0;  // permission bits (07777)
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    long mtime_nsec = 0;
    std::string_view uname;  // empty: not known
    std::string_view gname;
};

// The extended header, its records and the ustar header.
using RegularHeaderBlocks = std::array<std::uint8_t, 3 * kTarBlock>;

// Writes the member's header blocks into `out` and gives their length, or 0,
// with `out` unspecified, when the member is not one of the plain cases.
[[nodiscard]] std::size_t format_regular_header(const RegularMemberFields& fields,
                                                RegularHeaderBlocks& out) noexcept;

}  // namespace vdr::internal
