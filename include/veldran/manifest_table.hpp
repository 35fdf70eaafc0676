// A container's manifest kept compact, as the listings hand it to front ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdr {

// The manifest kept compact: every path back to back in one arena, one
// fixed-size row per entry. Only entries with a text "path" are kept; a
// "size" or "mtime" that is not a whole number counts as absent.
class ManifestTable {
  public:
    struct Row {
        std::uint64_t path_at = 0;  // offset in the arena
        std::uint32_t path_len = 0;
        std::uint32_t flags = 0;  // kHas* bits
        std::int64_t size = 0;    // a size above the int64 range is clamped
        std::int64_t mtime = 0;
    };
    static constexpr std::uint32_t kHasSize = 1;
    static constexpr std::uint32_t kHasMtime = 2;

    [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }
    [[nodiscard]] const Row& row(std::size_t i) const { return rows_[i]; }
    [[nodiscard]] std::string_view path(std::size_t i) const { return path_of(rows_[i]); }
    [[nodiscard]] std::string_view path_of(const Row& r) const {
        return std::string_view(arena_).substr(r.path_at, r.path_len);
    }
    [[nodiscard]] std::optional<std::int64_t> size_of(std::size_t i) const {
        if ((rows_[i].flags & kHasSize) == 0) return std::nullopt;
        return rows_[i].size;
    }
    [[nodiscard]] std::optional<std::int64_t> mtime_of(std::size_t i) const {
        if ((rows_[i].flags & kHasMtime) == 0) return std::nullopt;
        return rows_[i].mtime;
    }
    [[nodiscard]] const std::vector<Row>& rows() const noexcept { return rows_; }
    // Bytes held (arena and rows).
    [[nodiscard]] std::size_t memory_bytes() const noexcept {
        return arena_.capacity() + rows_.capacity() * sizeof(Row);
    }

    // Appends one entry.
    void add(std::string_view path, std::optional<std::int64_t> size,
             std::optional<std::int64_t> mtime);
    // Makes room for `entries` more entries and `path_bytes` more bytes of paths.
    void reserve(std::size_t entries, std::size_t path_bytes);
    // Gives back the memory grown beyond what is held.
    void shrink();

  private:
    std::string arena_;
    std::vector<Row> rows_;
};

}  // namespace vdr
