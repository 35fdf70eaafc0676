// veldran-cli as a function: arguments in, exit status out.
#pragma once

#include <span>
#include <string_view>

namespace vdr::cli {

// Exit status: 0 success, 1 the operation failed or was refused, 2 usage error.
[[nodiscard]] int run(std::span<const std::string_view> args);

}  // namespace vdr::cli
