#include "cli/args.hpp"

#include <algorithm>
#include <array>

namespace vdr::cli {
namespace {

enum class Opt {
    Iterations,
    PasswordFile,
    Quiet,
    Json,
    Force,
    Verbose,
    Exclude,
    ExcludeFrom,
    NoDefaultExcludes,
    Include,
    Salvage,
    Long,
};

struct OptionSpec {
    std::string_view name;
    std::string_view short_name;
    Opt opt;
    bool takes_value;
};

constexpr std::array<OptionSpec, 12> OPTIONS = {{
    {"--iterations", "", Opt::Iterations, true},
    {"--password-file", "", Opt::PasswordFile, true},
    {"--quiet", "-q", Opt::Quiet, false},
    {"--json", "", Opt::Json, false},
    {"--force", "", Opt::Force, false},
    {"--verbose", "-v", Opt::Verbose, false},
    {"--exclude", "", Opt::Exclude, true},
    {"--exclude-from", "", Opt::ExcludeFrom, true},
    {"--no-default-excludes", "", Opt::NoDefaultExcludes, false},
    {"--include", "", Opt::Include, true},
    {"--salvage", "", Opt::Salvage, false},
    {"--long", "-l", Opt::Long, false},
}};

struct CommandSpec {
    std::string_view word;
    Command command;
    std::vector<std::string_view> operands;
    std::vector<Opt> options;
};

const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table = {
        {"backup",
         Command::Backup,
         {"SOURCE", "DESTINATION"},
         {Opt::Iterations, Opt::PasswordFile, Opt::Quiet, Opt::Verbose, Opt::Force, Opt::Json,
          Opt::Exclude, Opt::ExcludeFrom, Opt::NoDefaultExcludes}},
        {"restore",
         Command::Restore,
         {"CONTENEUR", "DOSSIER"},
         {Opt::PasswordFile, Opt::Quiet, Opt::Verbose, Opt::Json, Opt::Include, Opt::Salvage}},
        {"verify",
         Command::Verify,
         {"CONTENEUR"},
         {Opt::PasswordFile, Opt::Quiet, Opt::Verbose, Opt::Json}},
        {"list", Command::List, {"CONTENEUR"}, {Opt::Json, Opt::Long}},
        {"history", Command::History, {}, {Opt::Json}},
        {"selftest", Command::Selftest, {}, {}},
    };
    return table;
}

std::string quoted(std::string_view s) {
    return "« " + std::string(s) + " »";
}

void apply(Invocation& inv, const OptionSpec& spec, std::string_view value) {
    auto once = [&](bool already) {
        if (already) throw UsageError("option répétée : " + std::string(spec.name));
    };
    switch (spec.opt) {
        case Opt::Iterations:
            once(inv.iterations.has_value());
            inv.iterations = parse_iterations(value);
            break;
        case Opt::PasswordFile:
            once(inv.password_file.has_value());
            if (value.empty()) throw UsageError("--password-file attend un chemin de fichier");
            inv.password_file = std::string(value);
            break;
        case Opt::Quiet:
            once(inv.quiet);
            inv.quiet = true;
            break;
        case Opt::Json:
            once(inv.json);
            inv.json = true;
            break;
        case Opt::Force:
            once(inv.force);
            inv.force = true;
            break;
        case Opt::Verbose:
            once(inv.verbose);
            inv.verbose = true;
            break;
        case Opt::Exclude:
            if (value.empty()) throw UsageError("--exclude attend un motif");
            inv.exclude.emplace_back(value);
            break;
        case Opt::ExcludeFrom:
            if (value.empty()) throw UsageError("--exclude-from attend un chemin de fichier");
            inv.exclude_from.emplace_back(value);
            break;
        case Opt::NoDefaultExcludes:
            once(inv.no_default_excludes);
            inv.no_default_excludes = true;
            break;
        case Opt::Include:
            if (value.empty()) throw UsageError("--include attend un chemin");
            inv.include.emplace_back(value);
            break;
        case Opt::Salvage:
            once(inv.salvage);
            inv.salvage = true;
            break;
        case Opt::Long:
            once(inv.long_listing);
            inv.long_listing = true;
            break;
    }
}

}  // namespace

std::int64_t parse_iterations(std::string_view text) {
    constexpr std::int64_t max = 2147483647;
    auto bad = [&] {
        return UsageError("valeur invalide pour --iterations : " + quoted(text) +
                          " (entier de 1 à 2147483647 attendu)");
    };
    if (text.empty() || text.size() > 10) throw bad();
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw bad();
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > max) throw bad();
    return n;
}

Invocation parse_arguments(std::span<const std::string_view> args) {
    if (args.empty()) throw UsageError("commande manquante");
    Invocation inv;
    const std::string_view first = args.front();
    if (first == "--help" || first == "-h") {
        inv.command = Command::Help;
        return inv;
    }
    if (first == "--version") {
        inv.command = Command::Version;
        return inv;
    }
    const auto& table = commands();
    auto cmd = std::find_if(table.begin(), table.end(),
                            [&](const CommandSpec& c) { return c.word == first; });
    if (cmd == table.end()) {
        if (first.starts_with("-")) throw UsageError("option inconnue : " + quoted(first));
        throw UsageError("commande inconnue : " + quoted(first));
    }
    inv.command = cmd->command;

    bool options_done = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            inv.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            Invocation help;
            help.command = Command::Help;
            return help;
        }
        if (arg == "--version") {
            Invocation version;
            version.command = Command::Version;
            return version;
        }
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        auto spec = std::find_if(OPTIONS.begin(), OPTIONS.end(), [&](const OptionSpec& o) {
            return o.name == name || (!o.short_name.empty() && o.short_name == name);
        });
        const bool allowed =
            spec != OPTIONS.end() &&
            std::find(cmd->options.begin(), cmd->options.end(), spec->opt) != cmd->options.end();
        if (!allowed) {
            throw UsageError("option inconnue pour « " + std::string(cmd->word) +
                             " » : " + quoted(name));
        }
        if (!spec->takes_value) {
            if (eq != std::string_view::npos)
                throw UsageError("l'option " + std::string(name) + " ne prend pas de valeur");
            apply(inv, *spec, {});
            continue;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= args.size())
                throw UsageError("l'option " + std::string(name) + " attend une valeur");
            value = args[++i];
        }
        apply(inv, *spec, value);
    }

    if (inv.quiet && inv.verbose) throw UsageError("--quiet et --verbose s'excluent");
    if (inv.operands.size() < cmd->operands.size()) {
        throw UsageError("argument manquant pour « " + std::string(cmd->word) +
                         " » : " + std::string(cmd->operands[inv.operands.size()]));
    }
    if (inv.operands.size() > cmd->operands.size()) {
        throw UsageError("argument en trop pour « " + std::string(cmd->word) +
                         " » : " + quoted(inv.operands[cmd->operands.size()]));
    }
    for (std::size_t k = 0; k < inv.operands.size(); ++k) {
        if (inv.operands[k].empty())
            throw UsageError("argument vide : " + std::string(cmd->operands[k]));
    }
    return inv;
}

}  // namespace vdr::cli
