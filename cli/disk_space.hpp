// Free space at a backup's destination against the size of its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdr::cli {

// The folder itself when it exists, else its nearest existing ancestor.
[[nodiscard]] std::string nearest_existing_folder(const std::string& absolute_path);

// Bytes an unprivileged writer may still use on the file system that holds
// path or its nearest existing ancestor (f_bavail × f_frsize); absent when
// that cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> free_bytes_near(const std::string& absolute_path);

// Bytes in use on the file system that holds `path` plus on every file
// system mounted below it: what a source there can hold at most, short of
// sparse or compressed files. Absent when a figure cannot be had, when a
// union or FUSE file system is involved (its figures do not cover what it
// shows), and on systems without a mount table to read.
[[nodiscard]] std::optional<std::uint64_t> bytes_in_use_under(const std::string& path);

// The container holds the files' bytes plus a small overhead (tar blocks and
// 16 bytes per 4 MiB frame); a destination with fewer free bytes than the
// files alone cannot hold it.
[[nodiscard]] constexpr bool clearly_too_small(std::uint64_t free_bytes,
                                               std::uint64_t plain_size) noexcept {
    return free_bytes < plain_size;
}

// "Espace disque insuffisant : {free} octets libres, {needed} nécessaires"
[[nodiscard]] std::string insufficient_space_message(std::uint64_t free_bytes,
                                                     std::uint64_t needed);

}  // namespace vdr::cli
