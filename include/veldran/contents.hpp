// What a container holds, read from its clear header: no password, no frame
// decrypted. Front ends show it (a content tree, a listing) and pick members
// from it for a selective restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veldran/manifest_table.hpp"

namespace vdr {

struct ContentEntry {
    std::string path;        // member path relative to the backup's base folder, "/" separators,
                             // bytes as stored (may not be UTF-8)
    std::int64_t size = -1;  // -1: not recorded
    std::int64_t mtime = 0;  // whole seconds since the epoch, 0: not recorded
};

struct ContainerContents {
    std::string format;  // the header's "format" ("stream_v2", ...); "legacy" when absent
    std::string backup_id;
    std::string created_at;
    std::string source;
    std::optional<std::int64_t> plain_size;
    std::vector<ContentEntry> entries;  // sorted by path (bytewise)
};

// Absent when nothing readable is at `path` or its header is not a container's.
// Entries that are not objects with a text "path" are skipped; a "size" or
// "mtime" that is not a whole number counts as not recorded. Headers up to
// MAX_HEADER_LEN are read in one pass, the manifest kept compact meanwhile.
[[nodiscard]] std::optional<ContainerContents> read_container_contents(const std::string& path);

// The indexes of the table's entries sorted by path (bytewise; entries with
// the same path keep their stored order).
[[nodiscard]] std::vector<std::uint32_t> sorted_by_path(const ManifestTable& table);

}  // namespace vdr
