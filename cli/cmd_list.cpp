// veldran-cli list CONTAINER [--long] [--json]: the clear manifest, no password needed.
// The people's listing shows the paths sorted (with --long, size and
// modification time before each); the JSON one keeps the manifest's order.
#include <algorithm>
#include <cstdio>

#include "backup_core/operations/front_end.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/messages.hpp"
#include "cli/remote_container.hpp"

namespace vdr::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view OPERATION = "lecture";

// Names and fields come from the container: escaped as the console lines are,
// so that no control or bidirectional character reaches the terminal.
std::string shown(std::string_view text) {
    return vdr::terminal_text(text);
}

std::string field_or(const Json& fields, const char* key, std::string_view fallback) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string(fallback) : shown(json_text(*it));
}

std::string path_of(const Json& entry) {
    const auto p = entry.find("path");
    return p == entry.end() ? std::string("?") : json_text(*p);
}

void print_human(const std::string& path, const Json& fields, const Json& manifest,
                 bool long_listing) {
    std::string out;
    out += "Conteneur : " + shown(path) + "\n";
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
            std::snprintf(head, sizeof head, "%14s  %-19s  ", shown(size_text).c_str(),
                          time_text.c_str());
            out += head;
        }
        out += shown(path_of(e));
        out += "\n";
    }
    print_out(out);
}

}  // namespace

int run_list(const Invocation& inv) {
    if (auto code = run_on_remote_copy(inv, OPERATION, RemoteFetch::HeaderOnly, run_list))
        return *code;
    const std::string path = vdr::normalize_path(inv.operands.at(0));
    if (vdr::path_kind(path, true) == vdr::PathKind::Missing)
        return operation_failure(OPERATION, "fichier introuvable : " + printable(path),
                                 "file_not_found");
    const auto facts = vdr::read_container_facts(path);
    if (!facts) {
        return operation_failure(
            OPERATION,
            printable(path) + " n'est pas un conteneur reconnu ou son en-tête est illisible",
            "unrecognized_format_or_bad_header");
    }
    if (!inv.json) {
        print_human(inv.remote_origin.value_or(path), facts->summary, facts->manifest,
                    inv.long_listing);
        return 0;
    }
    Json out = Json::object();
    out["container"] = inv.remote_origin.value_or(path);
    for (const auto& [key, value] : facts->summary.items()) out[key] = value;
    out["manifest"] = facts->manifest;
    print_out(out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return 0;
}

}  // namespace vdr::cli
