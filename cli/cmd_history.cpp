// veldran-cli history [--json] [--history FILE]: the records of the shared
// history ($XDG_DATA_HOME/veldran/backups.json), newest first.
#include <algorithm>
#include <cstdio>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/messages.hpp"
#include "cli/progress_line.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

using Json = nlohmann::ordered_json;

// --history wins over the shared history; when no shared path can be had, the name backups.json is
// normalized and used instead, so the result is not left empty by that case.
std::string history_file(const Invocation& inv) {
    if (inv.history) return vdr::normalize_path(*inv.history);
    const std::string shared = vdr::default_history_file();
    return shared.empty() ? vdr::normalize_path("backups.json") : shared;
}

// Appends `text` as printable() shows it.
void append_printable(std::string& out, std::string_view text) {
    // The cast matters where char is signed: the bytes of an accented letter would be negative,
    // pass the "below 0x20" test and turn into question marks.
    const auto control = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    };
    // Only the part added by this call is rewritten; what the line already held stays as it is.
    // Each control byte becomes one "?", so a newline inside a name cannot split the entry over
    // two lines.
    const std::size_t at = out.size();
    out += text;
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), control, '?');
}

// Appends a member's value as the listing shows it.
void append_value(std::string& out, const vdr::ListedValue& v) {
    if (const std::string_view* text = v.text())
        append_printable(out, *text);
    else
        append_printable(out, json_text(*v.other()));
}

void append_entry_line(std::string& out, const vdr::HistorySummary& e) {
    append_value(out, e.timestamp);
    out += "  ";
    append_printable(out, e.id);
    out += "  ";
    // The container's full path where the record has it, else the name it was given.
    append_value(out, e.path.text() != nullptr ? e.path : e.name);
    out += "  ";
    append_value(out, e.files);
    // other() is null when the value is text, hence the test before the type check. Only the
    // integer 1 gives the singular: 0, 2 or a textual count all read "fichiers".
    const Json* files = e.files.other();
    const bool one =
        files != nullptr && files->is_number_integer() && files->get<std::int64_t>() == 1;
    out += one ? " fichier  " : " fichiers  ";
    if (const Json* size = e.size.other(); size != nullptr && size->is_number())
        out += format_bytes(size->get<std::int64_t>());
    else
        append_value(out, e.size);
    out += "  ";
    append_value(out, e.source);
    out += '\n';
}

}  // namespace

int run_history(const Invocation& inv) {
    const std::string file = history_file(inv);
    // Each entry with its container's full path, the newest first.
    vdr::HistoryListing listing;
    std::optional<std::string> load_problem;
    // Two kinds of failure: an exception ends the command, while a load_error is only announced
    // and the listing goes on with the entries that were returned.
    try {
        listing = vdr::read_history_listing(file);
        if (listing.load_error)
            load_problem =
                "  -> Nouvelle base de données créée (erreur: " + *listing.load_error + ")";
    } catch (const std::exception& e) {
        return exception_failure("lecture de l'historique", e);
    }
    const std::span<const vdr::HistorySummary> entries = listing.entries;
    if (load_problem) {
        say("Attention : historique illisible (" + printable(file) +
            ") :" + printable(*load_problem));
    }
    for (const auto& record : listing.skipped)
        say("Avertissement : enregistrement illisible ignoré : " + printable(record));

    if (inv.json) {
        Json array = Json::array();
        for (const auto& e : entries) array.push_back(e.to_json());
        print_out(vdr::dump_history_json(array) + "\n");
        return 0;
    }
    // The JSON branch has already returned, so an empty history gives an empty array there and
    // this sentence only here.
    if (entries.empty()) {
        print_out("Aucune sauvegarde enregistrée.\n");
        return 0;
    }
    // Written a block of lines at a time.
    constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    // The size is tested after a line is added, so the buffer may pass 1 MiB by one line; the
    // extra 4096 bytes absorb a usual line without a reallocation.
    std::string out;
    out.reserve(kBlockBytes + 4096);
    for (const auto& e : entries) {
        append_entry_line(out, e);
        if (out.size() >= kBlockBytes) {
            print_out(out);
            out.clear();
        }
    }
    print_out(out);
    return 0;
}

}  // namespace vdr::cli
