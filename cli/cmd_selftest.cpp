// veldran-cli selftest: the engine's cryptographic self-test, one line per check.
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/messages.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {

int run_selftest(const Invocation&) {
    bool all = true;
    // The loop goes on after a failed check, so each check gets its line; all cannot return to
    // true once a check has failed.
    for (const SelfTestCheck& c : run_self_test()) {
        all = all && c.passed;
        std::string line = std::string(c.passed ? "[OK]    " : "[ECHEC] ") + c.name;
        if (!c.detail.empty()) line += " : " + c.detail;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    // Flushed before say writes to standard error, so the verdict comes after the check lines on a
    // shared terminal.
    std::fflush(stdout);
    say(all ? "Autotest réussi : toutes les vérifications sont passées."
            : "Autotest en échec : au moins une vérification a échoué.");
    return all ? 0 : 1;
}

}  // namespace vdr::cli
