// Test support: opens the containers the engine writes and reads their tar
// streams back member by member with libarchive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/container_header.hpp"

namespace vdr::test {

struct TarEntry {
    enum class Kind { File, Directory, Symlink, Hardlink, Fifo, CharDevice, BlockDevice, Other };
    Kind kind = Kind::Other;
    std::string name;  // without a trailing "/"
    std::string link;  // symbolic link target, or hard link's earlier name
    std::int64_t size = 0;
    std::string content;
    unsigned mode = 0;  // permission bits
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::string uname;
    std::string gname;
    std::int64_t mtime = 0;
    long mtime_nsec = 0;
    unsigned rdev_major = 0;  // device members
    unsigned rdev_minor = 0;
};

[[nodiscard]] const char* kind_name(TarEntry::Kind k);

// Every member of a tar stream (plain or gzip-compressed); throws on a damaged stream.
[[nodiscard]] std::vector<TarEntry> read_tar(const Bytes& data);
// The member of that name, or throws.
[[nodiscard]] const TarEntry& member(const std::vector<TarEntry>& members, std::string_view name);

// Empty when the member carries the kind, permission bits, owner, group (numbers
// and names), modification time and size of the file at `path` (not following
// links); otherwise what differs.
[[nodiscard]] std::string metadata_mismatch(const TarEntry& m, const std::string& path);

// The container's header, or throws.
[[nodiscard]] HeaderRecord header_of(const std::string& container);
// Plaintext of a stream container (the tar stream), authenticated frame by frame.
[[nodiscard]] Bytes decrypt_stream_container(const std::string& container,
                                             std::string_view password);
// Plaintext of a legacy container (the archive file), tag checked.
[[nodiscard]] Bytes decrypt_legacy_container(const std::string& container,
                                             std::string_view password);

}  // namespace vdr::test
