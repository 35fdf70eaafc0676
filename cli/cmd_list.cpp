// veldran-cli list CONTAINER [--long] [--json]: the clear manifest, no password needed.
// The people's listing shows the paths sorted (with --long, size and
// modification time before each); the JSON one keeps the manifest's order.
#include <cstdio>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/messages.hpp"
#include "cli/remote_container.hpp"
#include "veldran/contents.hpp"
#include "veldran/front_end.hpp"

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

// Written out in pieces: a listing of millions of entries is not held whole.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;

void flush_if_full(std::string& out) {
    if (out.size() < kFlushAt) return;
    print_out(out);
    out.clear();
}

std::string number_or_unknown(std::optional<std::int64_t> v) {
    return v ? std::to_string(*v) : std::string("?");
}

void print_human(const std::string& path, const Json& fields, const vdr::ManifestTable& table,
                 bool long_listing) {
    std::string out;
    out += "Conteneur : " + shown(path) + "\n";
    out += "Format : " + field_or(fields, "format", "legacy") + "\n";
    out += "Identifiant : " + field_or(fields, "backup_id", "?") + "\n";
    out += "Créé le : " + field_or(fields, "created_at", "?") + "\n";
    out += "Source : " + field_or(fields, "source", "?") + "\n";
    out += "Fichiers : " + std::to_string(table.size()) + "\n";
    if (fields.contains("plain_size"))
        out += "Taille en clair : " + field_or(fields, "plain_size", "?") + " octets\n";
    if (!table.empty()) {
        out += "\n";
        if (long_listing) {
            char line[96];
            std::snprintf(line, sizeof line, "%14s  %-19s  %s\n", "TAILLE", "MODIFIÉ LE", "CHEMIN");
            out += line;
        }
    }
    for (const std::uint32_t i : vdr::sorted_by_path(table)) {
        if (long_listing) {
            const auto mtime = table.mtime_of(i);
            const std::string time_text = mtime ? local_date_time(*mtime) : "?";
            char head[96];
            std::snprintf(head, sizeof head, "%14s  %-19s  ",
                          number_or_unknown(table.size_of(i)).c_str(), time_text.c_str());
            out += head;
        }
        out += shown(table.path(i));
        out += "\n";
        flush_if_full(out);
    }
    print_out(out);
}

// The listing as indented JSON, the manifest in its stored order.
void print_json(const std::string& path, const Json& fields, const vdr::ManifestTable& table) {
    Json head = Json::object();
    head["container"] = path;
    for (const auto& [key, value] : fields.items()) head[key] = value;
    head["manifest"] = Json::array();
    std::string out = head.dump(2, ' ', false, Json::error_handler_t::replace);
    // The dump ends with the empty manifest: "[]\n}".
    if (table.empty()) {
        print_out(out + "\n");
        return;
    }
    out.resize(out.size() - 4);
    out += "[\n";
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) out += ",\n";
        out += "    {\n      \"path\": ";
        out +=
            Json(std::string(table.path(i))).dump(-1, ' ', false, Json::error_handler_t::replace);
        if (const auto size = table.size_of(i))
            out += ",\n      \"size\": " + std::to_string(*size);
        if (const auto mtime = table.mtime_of(i))
            out += ",\n      \"mtime\": " + std::to_string(*mtime);
        out += "\n    }";
        flush_if_full(out);
    }
    out += "\n  ]\n}\n";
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
    const auto facts = vdr::read_container_listing(path);
    if (!facts) {
        return operation_failure(
            OPERATION,
            printable(path) + " n'est pas un conteneur reconnu ou son en-tête est illisible",
            "unrecognized_format_or_bad_header");
    }
    const std::string shown_path = inv.remote_origin.value_or(path);
    if (inv.json) {
        print_json(shown_path, facts->summary, facts->table);
    } else {
        print_human(shown_path, facts->summary, facts->table, inv.long_listing);
    }
    return 0;
}

}  // namespace vdr::cli
