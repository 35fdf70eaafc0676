// Test support: tar streams written by libarchive from a list of members, and
// stream containers written around them with the engine's chunk writer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdr::test {

struct TarMember {
    enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    Type type = Type::File;
    std::string name;     // stored as given, bytes unchanged
    std::string content;  // File
    std::string link;     // Symlink and Hardlink target
    int mode = 0644;
    std::int64_t mtime = 1700000000;
    long mtime_nsec = 0;
    std::string uname = "root";
    std::string gname = "root";
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    unsigned dev_major = 0;
    unsigned dev_minor = 0;
};

[[nodiscard]] TarMember tar_file(std::string name, std::string content, int mode = 0644,
                                 std::int64_t mtime = 1700000000);
[[nodiscard]] TarMember tar_dir(std::string name, int mode = 0755, std::int64_t mtime = 1700000000);
[[nodiscard]] TarMember tar_symlink(std::string name, std::string target);
[[nodiscard]] TarMember tar_hardlink(std::string name, std::string target);
[[nodiscard]] TarMember tar_fifo(std::string name, int mode = 0640);

// A POSIX pax (restricted) tar stream of the members, as libarchive writes it
// (blocks of 10240 bytes, end-of-archive marker included).
[[nodiscard]] std::string make_tar(const std::vector<TarMember>& members);

// Rewrites the type flag of the ustar header at `header_offset` and its checksum.
void set_typeflag(std::string& tar, std::size_t header_offset, char flag);

struct ContainerOptions {
    std::string password = "correct horse battery staple";
    // Written as the header's "iterations" value (a number, or any JSON value).
    nlohmann::ordered_json iterations = 1000;
    // The header's "manifest"; "files_count" is its length unless given.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
    std::optional<std::int64_t> files_count;
};

struct ContainerLayout {
    std::uint64_t frames_start = 0;
    std::vector<std::uint64_t> frame_offsets;  // offset of each frame's length field
    std::uint64_t file_size = 0;
};

// A stream container whose frames carry `plaintext` in standard 4 MiB chunks.
ContainerLayout write_container(const std::string& path, std::string_view plaintext,
                                const ContainerOptions& options = {});
// The same with one frame per given chunk, in order (an empty chunk gives a
// frame with no plaintext).
ContainerLayout write_container_chunks(const std::string& path,
                                       const std::vector<std::string>& chunks,
                                       const ContainerOptions& options = {});
// The members written by libarchive straight into the chunk writer.
ContainerLayout write_container_members(const std::string& path,
                                        const std::vector<TarMember>& members,
                                        const ContainerOptions& options = {});

// Frame layout of an existing container file.
[[nodiscard]] ContainerLayout container_layout(const std::string& path);

// A small legacy single-shot container (magic "ORXBKUP1", version 1).
void write_legacy_container(const std::string& path);

}  // namespace vdr::test
