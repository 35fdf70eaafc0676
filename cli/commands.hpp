// The commands of veldran-cli. Each returns the process's exit status.
#pragma once

#include "cli/args.hpp"

namespace vdr::cli {

[[nodiscard]] int run_backup(const Invocation& inv);
[[nodiscard]] int run_restore(const Invocation& inv);
[[nodiscard]] int run_verify(const Invocation& inv);
[[nodiscard]] int run_list(const Invocation& inv);
[[nodiscard]] int run_history(const Invocation& inv);
[[nodiscard]] int run_selftest(const Invocation& inv);
// plan add, list, show, run, prune and remove.
[[nodiscard]] int run_plan_command(const Invocation& inv);

}  // namespace vdr::cli
