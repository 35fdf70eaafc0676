/*
 * Turns the argument list into an Invocation, or throws UsageError with a French message. Options
 * before the command word are held back until the command is known, then go through the same check
 * and the same setter as those after it. A shared index walks the arguments: the helpers that read
 * a command or an option move it to the last argument they used, and the caller's loop steps on
 * from there. Operands are counted and the remaining cross-checks made once everything is read.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <utility>

#include "cli/usage.hpp"
#include "plans/remote/rclone.hpp"

namespace vdr::cli {
namespace {

std::string quoted(std::string_view s) {
    return "« " + std::string(s) + " »";
}

// A count of containers to keep: 0 to 100000.
int parse_count(std::string_view option, std::string_view text) {
    auto bad = [&] {
        return UsageError("valeur invalide pour " + std::string(option) + " : " + quoted(text) +
                          " (entier de 0 à 100000 attendu)");
    };
    // Six characters at most keep n at or below 999999, so the sum can't overflow an int. Leading
    // zeros count towards the length: "000005" gives 5, "0000005" is refused.
    if (text.empty() || text.size() > 6) throw bad();
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw bad();
        n = n * 10 + (c - '0');
    }
    if (n > 100000) throw bad();
    return n;
}

// Stores one option in the Invocation. The caller must have run check_allowed first, as nothing
// here looks at the command. For options without a value, value is empty.
void apply(Invocation& inv, const OptionDoc& spec, std::string_view value) {
    // The target field doubles as the record that an option was already given, so a second use is
    // refused even with the same value. Options that collect a list (--exclude, --include,
    // --remote and the like) skip this check and append.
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
        case Opt::History:
            once(inv.history.has_value());
            if (value.empty()) throw UsageError("--history attend un chemin de fichier");
            inv.history = std::string(value);
            break;
        case Opt::Source:
        case Opt::Dest:
        case Opt::Every:
        case Opt::At:
        case Opt::Day: {
            // The last branch stands for Opt::Day without testing it, so an option added to this
            // group of cases needs its own test here, or its value lands in the day.
            std::optional<std::string>& slot = spec.opt == Opt::Source  ? inv.plan.source
                                               : spec.opt == Opt::Dest  ? inv.plan.dest
                                               : spec.opt == Opt::Every ? inv.plan.every
                                               : spec.opt == Opt::At    ? inv.plan.at
                                                                        : inv.plan.day;
            once(slot.has_value());
            if (value.empty())
                throw UsageError("l'option " + std::string(spec.name) + " attend une valeur");
            slot = std::string(value);
            break;
        }
        case Opt::KeepLast:
        case Opt::KeepDaily:
        case Opt::KeepWeekly:
        case Opt::KeepMonthly: {
            // An optional keeps "not given" apart from an explicit 0, which parse_count accepts.
            // As above, the last branch takes whatever is left, here KeepMonthly.
            std::optional<int>& slot = spec.opt == Opt::KeepLast     ? inv.plan.keep_last
                                       : spec.opt == Opt::KeepDaily  ? inv.plan.keep_daily
                                       : spec.opt == Opt::KeepWeekly ? inv.plan.keep_weekly
                                                                     : inv.plan.keep_monthly;
            once(slot.has_value());
            slot = parse_count(spec.name, value);
            break;
        }
        case Opt::DryRun:
            once(inv.plan.dry_run);
            inv.plan.dry_run = true;
            break;
        case Opt::Remote:
            if (value.empty()) throw UsageError("--remote attend DISTANT:chemin");
            inv.plan.remotes.emplace_back(value);
            break;
        case Opt::Bwlimit:
            once(inv.bwlimit.has_value());
            if (!vdr::plans::remote::plausible_bandwidth(value))
                throw UsageError("valeur invalide pour --bwlimit : " + quoted(value) +
                                 " (débit de rclone attendu, par exemple 10M ou 512k)");
            inv.bwlimit = std::string(value);
            break;
        case Opt::Help:
        case Opt::Version:
            break;  // answered before any other option is applied
    }
}

// "; vouliez-vous dire « x » ?" when word is a likely typo of a candidate.
std::string suggestion(std::string_view word, const std::vector<std::string_view>& candidates) {
    const auto near = nearest_word(word, candidates);
    return near ? " ; vouliez-vous dire " + quoted(*near) + " ?" : std::string();
}

// The command at args[i]; "plan" takes the next word with it (i then passes it).
const CommandDoc& command_named(std::string_view word);
// Needs i to be a valid index. On return i is at the last word of the command, so callers go on at
// i + 1: for "plan run x", i moves from 0 to 1, while a one-word command leaves it as it was.
// Without a match it throws.
const CommandDoc& command_at(std::span<const std::string_view> args, std::size_t& i) {
    if (args[i] != PLAN_WORD) return command_named(args[i]);
    std::vector<std::string_view> subs;
    // Strips the five characters of "plan " so that a mistyped subcommand is compared with "add"
    // and not with "plan add".
    for (const CommandDoc& c : command_docs())
        if (c.word.starts_with("plan ")) subs.push_back(c.word.substr(5));
    // An option straight after "plan" counts as a missing subcommand, not as an unknown one.
    if (i + 1 >= args.size() || args[i + 1].starts_with("-"))
        throw UsageError(
            "sous-commande manquante pour « plan » : add, list, show, run, prune ou "
            "remove");
    const std::string word = "plan " + std::string(args[i + 1]);
    if (const CommandDoc* cmd = find_command(word)) {
        ++i;
        return *cmd;
    }
    throw UsageError("sous-commande inconnue pour « plan » : " + quoted(args[i + 1]) +
                     suggestion(args[i + 1], subs));
}

const CommandDoc& command_named(std::string_view word) {
    if (const CommandDoc* cmd = find_command(word)) return *cmd;
    std::vector<std::string_view> words;
    for (const CommandDoc& c : command_docs()) words.push_back(c.word);
    throw UsageError("commande inconnue : " + quoted(word) + suggestion(word, words));
}

// The option names a command takes (all of them before the command word).
std::vector<std::string_view> option_names(const CommandDoc* cmd) {
    std::vector<std::string_view> names;
    for (const OptionDoc& o : option_docs()) {
        // --help and --version are offered for each command even where its own list lacks them,
        // because parse_arguments answers them before check_allowed runs.
        const bool taken =
            cmd == nullptr || o.opt == Opt::Help || o.opt == Opt::Version ||
            std::find(cmd->options.begin(), cmd->options.end(), o.opt) != cmd->options.end();
        if (taken) names.push_back(o.name);
    }
    return names;
}

// The option at args[i] and its value ("--name=value" or the next argument,
// which i then passes). cmd: the command it follows, for the wording.
std::pair<const OptionDoc*, std::string_view> read_option(std::span<const std::string_view> args,
                                                          std::size_t& i, const CommandDoc* cmd) {
    const std::string_view arg = args[i];
    const auto eq = arg.find('=');
    // Without '=', eq is npos and the name is the whole argument. Only the first '=' splits:
    // "--exclude=a=b" gives the value "a=b".
    const std::string_view name = arg.substr(0, eq);
    const auto& table = option_docs();
    // Names must match in full, so short options can't be bundled: "-ab" is looked up as one name.
    auto spec = std::find_if(table.begin(), table.end(), [&](const OptionDoc& o) {
        return o.name == name || (!o.short_name.empty() && o.short_name == name);
    });
    if (spec == table.end()) {
        const std::string where =
            cmd == nullptr ? std::string() : " pour « " + std::string(cmd->word) + " »";
        throw UsageError("option inconnue" + where + " : " + quoted(name) +
                         suggestion(name, option_names(cmd)));
    }
    // An empty value text in the option's entry marks it as a flag. A flag written with '=' is
    // refused even when nothing follows the sign.
    if (spec->value.empty()) {
        if (eq != std::string_view::npos)
            throw UsageError("l'option " + std::string(name) + " ne prend pas de valeur");
        return {&*spec, {}};
    }
    // The value may be empty here, as in "--dest="; apply() is what refuses that.
    if (eq != std::string_view::npos) return {&*spec, arg.substr(eq + 1)};
    if (i + 1 >= args.size())
        throw UsageError("l'option " + std::string(name) + " attend une valeur");
    // The next argument is taken as it stands, even if it starts with "-". Moving i onto it keeps
    // the caller's loop from reading the value again as an option or operand.
    return {&*spec, args[++i]};
}

// An option that exists but doesn't belong to this command gets the "unknown option" wording too,
// with a suggestion drawn from the options the command does take. The message shows the long name,
// even if the short one was typed.
void check_allowed(const CommandDoc& cmd, const OptionDoc& spec) {
    if (std::find(cmd.options.begin(), cmd.options.end(), spec.opt) != cmd.options.end()) return;
    throw UsageError("option inconnue pour « " + std::string(cmd.word) +
                     " » : " + quoted(spec.name) + suggestion(spec.name, option_names(&cmd)));
}

// "help" and "help COMMAND".
Invocation help_invocation(std::span<const std::string_view> rest) {
    Invocation help;
    // A default Invocation stands for the general help, so this relies on Help being its default
    // command.
    if (rest.empty()) return help;
    std::size_t i = 0;
    const CommandDoc& topic = command_at(rest, i);
    // i is now 0, or 1 for a "plan" pair. In "help plan add x" it is 1, and rest[2], "x", is
    // reported as the extra argument.
    if (rest.size() > i + 1)
        throw UsageError("argument en trop pour « help » : " + quoted(rest[i + 1]));
    // "help help" leaves the topic unset and so shows the general help.
    if (topic.command != Command::Help) help.help_topic = topic.command;
    return help;
}

}  // namespace

// Accepts digits only, so signs and spaces are refused. Ten digits reach at most 9999999999, which
// fits in 64 bits, so the range can be tested after the loop: "2147483648" is read in full and
// then refused, as is "0".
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

// Works in two passes over one index: options up to the command word, then options and operands
// mixed after it. The views held meanwhile point into args, while the Invocation gets its own
// strings.
Invocation parse_arguments(std::span<const std::string_view> args) {
    if (args.empty()) throw UsageError("commande manquante");

    // Options before the command word: checked against the command once it is known.
    std::vector<std::pair<const OptionDoc*, std::string_view>> early;
    std::size_t i = 0;
    std::optional<Command> asked;  // --help or --version, answered once the command is known
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is not an option, and "--" ends the options, so both stop this loop.
        if (arg == "-" || arg == "--" || !arg.starts_with("-")) break;
        const auto [spec, value] = read_option(args, i, nullptr);
        if (spec->opt == Opt::Help || spec->opt == Opt::Version) {
            // The first of --help and --version wins. Reading goes on after it, so an unknown
            // option further along, before the command word, is still an error.
            if (!asked) asked = spec->opt == Opt::Help ? Command::Help : Command::Version;
            continue;
        }
        early.emplace_back(spec, value);
    }
    // Version needs no command, so it is answered before one is looked for. From here on, asked
    // can only mean Help.
    if (asked == Command::Version) {
        Invocation version;
        version.command = Command::Version;
        return version;
    }
    if (i >= args.size()) {
        // --help without a command gives the general help; with one, the help for that command is
        // returned further down.
        if (asked) return Invocation{};
        throw UsageError("commande manquante");
    }
    // Drops the separator in "-- COMMAND". The bounds must be tested again, since it may have been
    // the last argument.
    if (args[i] == "--") ++i;
    if (i >= args.size()) throw UsageError("commande manquante");

    const CommandDoc& cmd = command_at(args, i);
    // i + 1 is at most args.size(), so the subspan is valid and merely empty for a bare "help".
    // Options read before the word are dropped without a check against the command.
    if (cmd.command == Command::Help) return help_invocation(args.subspan(i + 1));
    if (asked) {
        Invocation help;
        help.help_topic = cmd.command;
        return help;
    }
    Invocation inv;
    inv.command = cmd.command;
    // Uses the same check and setter as the later options, so a flag given once before the command
    // and once after it is refused as repeated.
    for (const auto& [spec, value] : early) {
        check_allowed(cmd, *spec);
        apply(inv, *spec, value);
    }

    bool options_done = false;
    // The first ++i steps over the command's last word, where command_at left the index.
    for (++i; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // After the first "--", everything is an operand, including a second "--". Before it,
        // options and operands may come in any order.
        if (options_done || arg == "-" || !arg.starts_with("-")) {
            inv.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const auto [spec, value] = read_option(args, i, &cmd);
        // Returns at once: later arguments are not read and missing operands not reported, so
        // "COMMAND --help" works alone. Errors to its left have already been thrown.
        if (spec->opt == Opt::Help) {
            Invocation help;
            help.help_topic = cmd.command;
            return help;
        }
        if (spec->opt == Opt::Version) {
            Invocation version;
            version.command = Command::Version;
            return version;
        }
        check_allowed(cmd, *spec);
        apply(inv, *spec, value);
    }

    // Tested after the loop because the two flags may come in either order and on either side of
    // the command word.
    if (inv.quiet && inv.verbose) throw UsageError("--quiet et --verbose s'excluent");
    // The number of operands given is also the index of the first one missing: with one of two
    // present, operands[1] is named.
    if (inv.operands.size() < cmd.operands.size()) {
        throw UsageError("argument manquant pour « " + std::string(cmd.word) +
                         " » : " + std::string(cmd.operands[inv.operands.size()].name));
    }
    if (inv.operands.size() > cmd.operands.size()) {
        throw UsageError("argument en trop pour « " + std::string(cmd.word) +
                         " » : " + quoted(inv.operands[cmd.operands.size()]));
    }
    // Both lists have the same length by now, so k is a valid index into each.
    for (std::size_t k = 0; k < inv.operands.size(); ++k) {
        if (inv.operands[k].empty())
            throw UsageError("argument vide : " + std::string(cmd.operands[k].name));
    }
    return inv;
}

}  // namespace vdr::cli
