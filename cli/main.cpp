// veldran-cli: command-line front end of the backup engine.
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/app.hpp"
#include "cli/messages.hpp"
#include "veldran/front_end.hpp"

int main(int argc, char** argv) {
    // The password and the keys must never land in a core file. A refusal
    // (a locked-down system) leaves the process as it was; nothing else depends on it.
    (void)vdr::disable_core_dumps_for_process();
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int status = vdr::cli::run(args);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        vdr::cli::say("Erreur d'écriture sur la sortie standard (write_error)");
        if (status == 0) status = 1;
    }
    return status;
}
