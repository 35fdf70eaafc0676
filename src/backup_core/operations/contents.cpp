/*
 * Reads a container's header and returns what its table lists, without touching member contents.
 * The reader asks for the header's table, takes the descriptive fields from the JSON and then
 * copies one entry per table row, in path order. Ordering works on row numbers, so the table
 * itself is never rearranged.
 */
#include "veldran/contents.hpp"

#include <algorithm>

#include "backup_core/format/container_header.hpp"

namespace vdr {
namespace {

// A missing key and a value that isn't a string give the same fallback, so a malformed header
// field never throws here.
std::string text_field(const Json& fields, const char* key, std::string fallback = {}) {
    const auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// Only a JSON integer counts: 12 is returned, while 12.0 or "12" gives absent.
std::optional<std::int64_t> integer_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

std::optional<ContainerContents> read_container_contents(const std::string& path) {
    auto header = read_container_header(path, HeaderContent::Table);
    if (!header || !header->fields.is_object()) return std::nullopt;
    header->header_raw = internal::LargeBytes();  // not needed past the parse
    const Json& fields = header->fields;
    ContainerContents out;
    out.format = text_field(fields, "format", "legacy");
    out.backup_id = text_field(fields, "backup_id");
    out.created_at = text_field(fields, "created_at");
    out.source = text_field(fields, "source");
    out.plain_size = integer_field(fields, "plain_size");
    // Sorted as rows first: the paths are copied out once, in their final order.
    const ManifestTable& table = header->manifest;
    const std::vector<std::uint32_t> order = sorted_by_path(table);
    out.entries.reserve(order.size());
    for (const std::uint32_t i : order) {
        ContentEntry entry;
        entry.path = std::string(table.path(i));
        // An unknown size becomes -1, which keeps it apart from a real empty file at 0; an unknown
        // mtime becomes 0.
        entry.size = table.size_of(i).value_or(-1);
        entry.mtime = table.mtime_of(i).value_or(0);
        out.entries.push_back(std::move(entry));
    }
    return out;
}

// Returns row numbers, not paths: rows holding "b", "a", "c" give 1, 0, 2. Rows with equal paths
// keep their table order.
std::vector<std::uint32_t> sorted_by_path(const ManifestTable& table) {
    std::vector<std::uint32_t> order(table.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
        return table.path(a) < table.path(b);
    };
    // Containers list their members in a sorted walk: most need no sorting.
    if (!std::is_sorted(order.begin(), order.end(), before))
        std::stable_sort(order.begin(), order.end(), before);
    return order;
}

}  // namespace vdr
