// The one description of veldran-cli's command line: commands, operands,
// options, notes and exit codes. The parser, --help, the manual page and the
// shell completions are all drawn from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"

namespace vdr::cli {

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
    History,
    Source,
    Dest,
    Every,
    At,
    Day,
    KeepLast,
    KeepDaily,
    KeepWeekly,
    KeepMonthly,
    DryRun,
    Remote,
    Bwlimit,
    Help,
    Version,
};

// What a shell may offer for an operand or an option's value.
enum class Completion { Nothing, File, Folder };

struct OptionDoc {
    std::string_view name;        // "--iterations"
    std::string_view short_name;  // "-q", or empty
    Opt opt;
    std::string_view value;  // the value's placeholder ("N", "FICHIER"); empty for a flag
    bool repeatable;
    Completion completion;   // of the value
    std::string_view brief;  // a few words, for completion menus
    std::string_view help;   // the full description
};

struct OperandDoc {
    std::string_view name;  // "SOURCE"
    Completion completion;
    std::string_view help;
};

struct ExitDoc {
    int code;
    std::string_view meaning;
};

struct CommandDoc {
    std::string_view word;  // "backup"
    Command command;
    std::string_view summary;  // one line
    std::vector<OperandDoc> operands;
    std::vector<Opt> options;        // accepted by the command, in the order shown
    std::vector<std::string> notes;  // paragraphs after the options
    std::vector<ExitDoc> exits;
};

// Every option, --help and --version included.
[[nodiscard]] const std::vector<OptionDoc>& option_docs();
[[nodiscard]] const OptionDoc& option_doc(Opt opt);
// The commands, in the order the help shows them.
[[nodiscard]] const std::vector<CommandDoc>& command_docs();
[[nodiscard]] const CommandDoc* find_command(std::string_view word);
[[nodiscard]] const CommandDoc& command_doc(Command command);

// The options and commands of the plans (usage_plan.cpp).
[[nodiscard]] std::vector<OptionDoc> plan_option_docs();
void add_plan_commands(std::vector<CommandDoc>& table);
// The commands named by two words ("plan add"): the first word.
inline constexpr std::string_view PLAN_WORD = "plan";

// "les dossiers nommés .git, .venv, … ou node_modules …": the default exclusion rule.
[[nodiscard]] std::string default_exclusion_rule();

// Number of single-character edits from a to b (insertions, deletions, substitutions,
// two neighbours swapped).
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);
// The nearest of the candidates when it is close enough to be a likely typo.
[[nodiscard]] std::optional<std::string_view> nearest_word(
    std::string_view word, const std::vector<std::string_view>& candidates);

// "veldran-cli backup [OPTIONS] SOURCE DESTINATION"
[[nodiscard]] std::string synopsis(const CommandDoc& command);
// The help of the whole tool, and of one command.
[[nodiscard]] std::string general_help();
[[nodiscard]] std::string command_help(Command command);
// The manual page, in roff (man(7) macros).
[[nodiscard]] std::string manual_page();
// Completion scripts for bash and zsh.
[[nodiscard]] std::string bash_completion();
[[nodiscard]] std::string zsh_completion();

}  // namespace vdr::cli
