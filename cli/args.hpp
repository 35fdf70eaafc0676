// Command line of veldran-cli: the command word, its operands and options.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vdr::cli {

enum class Command {
    Backup,
    Restore,
    Verify,
    List,
    History,
    Selftest,
    PlanAdd,
    PlanList,
    PlanShow,
    PlanRun,
    PlanPrune,
    PlanRemove,
    Help,
    Version
};

// The options of the plan commands, as given.
struct PlanArgs {
    std::optional<std::string> source;  // --source
    std::optional<std::string> dest;    // --dest
    std::optional<std::string> every;   // --every hour|day|week
    std::optional<std::string> at;      // --at HH:MM
    std::optional<std::string> day;     // --day lun..dim
    std::optional<int> keep_last, keep_daily, keep_weekly, keep_monthly;
    bool dry_run = false;              // plan prune --dry-run
    std::vector<std::string> remotes;  // plan add --remote REMOTE:path, repeatable
};

struct Invocation {
    Command command = Command::Help;
    std::optional<Command> help_topic;  // Help: the command whose help is asked, if any
    std::vector<std::string> operands;  // in order: SOURCE DESTINATION, CONTAINER FOLDER, ...
    std::optional<std::int64_t> iterations;
    std::optional<std::string> password_file;
    bool quiet = false;
    bool json = false;
    bool force = false;    // backup: replace an existing container
    bool verbose = false;  // more detail in the summary
    // backup: the user's own exclusions, on top of (or instead of) the default rules
    std::vector<std::string> exclude;       // --exclude PATTERN, repeatable
    std::vector<std::string> exclude_from;  // --exclude-from FILE, repeatable
    bool no_default_excludes = false;       // --no-default-excludes
    // restore: only these members (files or folders as `list` names them, patterns allowed)
    std::vector<std::string> include;    // --include PATH, repeatable
    bool salvage = false;                // restore: --salvage, recover what damaged frames spare
    bool long_listing = false;           // list: --long, sizes and times
    std::optional<std::string> history;  // --history FILE: another history than the shared one
    std::optional<std::string> bwlimit;  // --bwlimit: rclone's bandwidth limit, passed through
    // Set when operand 0 is a local copy of a remote container: "REMOTE:path", as shown.
    std::optional<std::string> remote_origin;
    PlanArgs plan;
};

// A malformed command line (exit status 2). The message is French, for a person.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments that follow the program name. Options may come before
// or after the command word. Throws UsageError.
[[nodiscard]] Invocation parse_arguments(std::span<const std::string_view> args);

// "--iterations" value: decimal digits only, 1 to 2147483647. Throws UsageError.
[[nodiscard]] std::int64_t parse_iterations(std::string_view text);

}  // namespace vdr::cli
