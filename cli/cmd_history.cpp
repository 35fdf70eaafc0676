// veldran-cli history [--json]: the records of "backups.json" in the working folder.
#include <cstdio>

#include "backup_core/operations/front_end.hpp"
#include "backup_manager/backup_manager.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/messages.hpp"
#include "cli/progress_line.hpp"

namespace vdr::cli {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view HISTORY_FILE = "backups.json";

std::string entry_line(const Json& e) {
    auto get = [&](const char* key) {
        const auto it = e.find(key);
        return it == e.end() ? std::string("?") : printable(json_text(*it));
    };
    std::string size = get("size");
    if (const auto it = e.find("size"); it != e.end() && it->is_number())
        size = format_bytes(it->get<std::int64_t>());
    return get("timestamp") + "  " + get("id") + "  " + get("name") + "  " + get("files") +
           " fichiers  " + size + "  " + get("source") + "\n";
}

}  // namespace

int run_history(const Invocation& inv) {
    std::vector<Json> entries;
    std::optional<std::string> load_problem;
    std::vector<std::string> skipped;
    try {
        // The store prints a loading line; it must not reach standard output.
        ConsoleMute mute;
        vdr::BackupManager manager{std::string(HISTORY_FILE)};
        if (manager.load_error)
            load_problem =
                "  -> Nouvelle base de données créée (erreur: " + *manager.load_error + ")";
        entries = manager.list_backups(skipped);
    } catch (const std::exception& e) {
        return exception_failure("lecture de l'historique", e);
    }
    if (load_problem) {
        say("Attention : historique illisible (" + printable(vdr::normalize_path(HISTORY_FILE)) +
            ") :" + printable(*load_problem));
    }
    for (const auto& record : skipped)
        say("Avertissement : enregistrement illisible ignoré : " + printable(record));

    if (inv.json) {
        Json array = Json::array();
        for (auto& e : entries) array.push_back(std::move(e));
        print_out(vdr::dump_history_json(array) + "\n");
        return 0;
    }
    if (entries.empty()) {
        print_out("Aucune sauvegarde enregistrée.\n");
        return 0;
    }
    std::string out;
    for (const auto& e : entries) out += entry_line(e);
    print_out(out);
    return 0;
}

}  // namespace vdr::cli
