// Password entry on the controlling terminal, without echo.
#pragma once

#include <optional>
#include <string_view>

#include "cli/secret.hpp"

namespace vdr::cli {

// Writes the prompt to /dev/tty and reads one line with echo off; the
// terminal's settings come back on every path, a signal included. Absent when
// the process has no terminal. Throws CliFailure when the entry is cut short.
[[nodiscard]] std::optional<Secret> prompt_on_terminal(std::string_view prompt);

// Writes text on the controlling terminal (nothing without one).
void tell_terminal(std::string_view text);

}  // namespace vdr::cli
