// veldran-cli selftest: reserved for the built-in self-test.
#include "cli/commands.hpp"
#include "cli/messages.hpp"

namespace vdr::cli {

int run_selftest(const Invocation&) {
    say("veldran-cli selftest : non disponible");
    return 1;
}

}  // namespace vdr::cli
