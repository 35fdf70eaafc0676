/*
 * Runs one command line from its arguments to an exit status. The arguments are parsed into an
 * Invocation, which is then dispatched to the function for its command, and that function's status
 * is returned. Failures travel as exceptions and become a message and a status in run(), so
 * nothing below it needs to map errors to exit codes itself.
 */
#include "cli/app.hpp"

#include "cli/args.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/signals.hpp"
#include "cli/usage.hpp"

namespace vdr::cli {
namespace {

int dispatch(const Invocation& inv) {
    switch (inv.command) {
        case Command::Help:
            print_out(inv.help_topic ? command_help(*inv.help_topic) : help_text());
            return 0;
        case Command::Version:
            print_out(version_text() + "\n");
            return 0;
        case Command::Backup:
            return run_backup(inv);
        case Command::Restore:
            return run_restore(inv);
        case Command::Verify:
            return run_verify(inv);
        case Command::List:
            return run_list(inv);
        case Command::History:
            return run_history(inv);
        case Command::Selftest:
            return run_selftest(inv);
        case Command::PlanAdd:
        case Command::PlanList:
        case Command::PlanShow:
        case Command::PlanRun:
        case Command::PlanPrune:
        case Command::PlanRemove:
            return run_plan_command(inv);
    }
    // Reached only if the command holds a value that no case names. Without a default label,
    // compilers can warn when a new command is not handled above.
    return 2;
}

// The first command word among the arguments, for a usage error's hint.
std::string_view command_word_in(std::span<const std::string_view> args) {
    // "plan" is first tried with the word after it, so "plan run" is found as a pair. The view
    // returned is the documentation entry's word, not the temporary string built for the lookup.
    // The result is empty when no word matches.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--") continue;
        if (a == PLAN_WORD && i + 1 < args.size()) {
            if (const CommandDoc* c = find_command("plan " + std::string(args[i + 1])))
                return c->word;
        }
        if (const CommandDoc* c = find_command(a)) return c->word;
    }
    return {};
}

}  // namespace

int run(std::span<const std::string_view> args) {
    install_signal_cleanup();
    // Declared outside the try block so that the handlers can see whether JSON was asked for. If
    // parsing itself throws, it still has its default values.
    Invocation inv;
    try {
        inv = parse_arguments(args);
        return dispatch(inv);
    } catch (const UsageError& e) {
        return usage_failure(e.what(), command_word_in(args));
    } catch (const PasswordAttemptsExhausted& e) {
        // Like a malformed command line, the run never started.
        (void)refusal(e.what(), e.reason());
        if (reports_json(inv)) print_json(refusal_json(inv.command, e.reason(), e.what(), 2));
        return 2;
    } catch (const CliFailure& e) {
        // Handlers are tried in order, so the one for std::exception has to stay last or it would
        // catch the specific types derived from it.
        return refuse(inv, e.what(), e.reason());
    } catch (const std::exception& e) {
        return refuse(inv, std::string("Erreur inattendue : ") + e.what(), "exception");
    }
}

}  // namespace vdr::cli
