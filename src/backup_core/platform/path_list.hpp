// A long list of file paths held compactly: each path is its folder, kept
// once for the run of consecutive paths that share it, and its last name,
// kept in large blocks of bytes. A million paths of a hundred bytes cost
// their names plus 16 bytes each, instead of a string object and a heap
// allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vdr::internal {

class PathList {
  public:
    PathList() = default;
    // The paths of `paths`, in order.
    explicit PathList(const std::vector<std::string>& paths);
    PathList(PathList&&) noexcept = default;
    PathList& operator=(PathList&&) noexcept = default;
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;
    ~PathList() = default;

    // Adds a path; paths hold no NUL byte.
    void push_back(std::string_view path);

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    // The path at `i` is folder(i) followed by name(i). The folder ends with
    // "/" (it is empty for a path without one); the name holds no "/" and is
    // followed by a NUL byte, so that name(i).data() is a C string.
    [[nodiscard]] std::string_view folder(std::size_t i) const noexcept {
        return folders_[entries_[i].folder];
    }
    [[nodiscard]] std::string_view name(std::size_t i) const noexcept {
        return {entries_[i].name, entries_[i].length};
    }
    // The whole path at `i`, into `out` (replacing what it held) or as a new string.
    void path_into(std::size_t i, std::string& out) const;
    [[nodiscard]] std::string path(std::size_t i) const;
    [[nodiscard]] std::vector<std::string> to_strings() const;

  private:
    // Names go into blocks of this size; a longer one gets a block of its own.
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

    struct Entry {
        const char* name;
        std::uint32_t length;
        std::uint32_t folder;  // index in folders_
    };

    [[nodiscard]] const char* store_name(std::string_view name);

    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<char[]>> blocks_;  // NOLINT(*-avoid-c-arrays): raw storage
    std::size_t block_used_ = 0;                   // bytes used in the last block
    std::size_t block_size_ = 0;                   // size of the last block
    std::vector<Entry> entries_;
};

}  // namespace vdr::internal
