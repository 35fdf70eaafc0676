// veldran-cli list CONTAINER [--long] [--json]: the clear manifest, no password needed.
// The people's listing shows the paths sorted (with --long, size and
// modification time before each); the JSON one keeps the manifest's order.
#include <algorithm>
#include <cstdio>

#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/paths.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/messages.hpp"

namespace vdr::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view OPERATION = "lecture";
constexpr const char* SUMMARY_KEYS[] = {"format", "backup_id",   "created_at",
                                        "source", "files_count", "plain_size"};

// The manifest entries with their three members (when present), in order.
Json manifest_of(const Json& fields) {
    Json out = Json::array();
    const auto it = fields.find("manifest");
    if (it == fields.end() || !it->is_array()) return out;
    for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        Json e = Json::object();
        for (const char* key : {"path", "size", "mtime"})
            if (auto m = entry.find(key); m != entry.end()) e[key] = *m;
        out.push_back(std::move(e));
    }
    return out;
}

std::string field_or(const Json& fields, const char* key, std::string_view fallback) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string(fallback) : printable(json_text(*it));
}

std::string path_of(const Json& entry) {
    const auto p = entry.find("path");
    return p == entry.end() ? std::string("?") : json_text(*p);
}

void print_human(const std::string& path, const Json& fields, const Json& manifest,
                 bool long_listing) {
    std::string out;
    out += "Conteneur : " + printable(path) + "\n";
    out += "Format : " + field_or(fields, "format", "legacy") + "\n";
    out += "Identifiant : " + field_or(fields, "backup_id", "?") + "\n";
    out += "Créé le : " + field_or(fields, "created_at", "?") + "\n";
    out += "Source : " + field_or(fields, "source", "?") + "\n";
    out += "Fichiers : " + std::to_string(manifest.size()) + "\n";
    if (fields.contains("plain_size"))
        out += "Taille en clair : " + field_or(fields, "plain_size", "?") + " octets\n";
    std::vector<const Json*> sorted;
    for (const auto& e : manifest) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Json* a, const Json* b) { return path_of(*a) < path_of(*b); });
    if (!manifest.empty()) {
        out += "\n";
        if (long_listing) {
            char line[96];
            std::snprintf(line, sizeof line, "%14s  %-19s  %s\n", "TAILLE", "MODIFIÉ LE", "CHEMIN");
            out += line;
        }
    }
    for (const Json* ep : sorted) {
        const Json& e = *ep;
        if (long_listing) {
            const auto size = e.find("size");
            const auto mtime = e.find("mtime");
            const std::string size_text = size == e.end() ? "?" : json_text(*size);
            const std::string time_text = (mtime != e.end() && mtime->is_number())
                                              ? local_date_time(mtime->get<std::int64_t>())
                                              : "?";
            char head[96];
            std::snprintf(head, sizeof head, "%14s  %-19s  ", printable(size_text).c_str(),
                          time_text.c_str());
            out += head;
        }
        out += printable(path_of(e));
        out += "\n";
    }
    print_out(out);
}

}  // namespace

int run_list(const Invocation& inv) {
    const std::string path = vdr::abs_normalize(inv.operands.at(0));
    if (!vdr::path_exists(path, true))
        return operation_failure(OPERATION, "fichier introuvable : " + printable(path),
                                 "file_not_found");
    const auto header = vdr::read_container_header(path);
    if (!header) {
        return operation_failure(
            OPERATION,
            printable(path) + " n'est pas un conteneur reconnu ou son en-tête est illisible",
            "unrecognized_format_or_bad_header");
    }
    const Json manifest = manifest_of(header->fields);
    if (!inv.json) {
        print_human(path, header->fields, manifest, inv.long_listing);
        return 0;
    }
    Json out = Json::object();
    out["container"] = path;
    for (const char* key : SUMMARY_KEYS)
        if (auto it = header->fields.find(key); it != header->fields.end()) out[key] = *it;
    out["manifest"] = manifest;
    print_out(out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return 0;
}

}  // namespace vdr::cli
