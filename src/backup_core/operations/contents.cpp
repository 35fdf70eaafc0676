#include "backup_core/operations/contents.hpp"

#include <algorithm>

#include "backup_core/format/container_header.hpp"

namespace vdr {
namespace {

std::string text_field(const Json& fields, const char* key, std::string fallback = {}) {
    const auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_field(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

std::optional<ContainerContents> read_container_contents(const std::string& path) {
    const auto header = read_container_header(path);
    if (!header || !header->fields.is_object()) return std::nullopt;
    const Json& fields = header->fields;
    ContainerContents out;
    out.format = text_field(fields, "format", "legacy");
    out.backup_id = text_field(fields, "backup_id");
    out.created_at = text_field(fields, "created_at");
    out.source = text_field(fields, "source");
    out.plain_size = integer_field(fields, "plain_size");
    const auto manifest = fields.find("manifest");
    if (manifest != fields.end() && manifest->is_array()) {
        out.entries.reserve(manifest->size());
        for (const auto& item : *manifest) {
            if (!item.is_object()) continue;
            const auto p = item.find("path");
            if (p == item.end() || !p->is_string()) continue;
            ContentEntry entry;
            entry.path = p->get<std::string>();
            entry.size = integer_field(item, "size").value_or(-1);
            entry.mtime = integer_field(item, "mtime").value_or(0);
            out.entries.push_back(std::move(entry));
        }
    }
    std::sort(out.entries.begin(), out.entries.end(),
              [](const ContentEntry& a, const ContentEntry& b) { return a.path < b.path; });
    return out;
}

}  // namespace vdr
