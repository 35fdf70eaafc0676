// Text to a terminal or standard error, written whole. A failure ends the
// write quietly: there is nothing useful to do about an unwritable terminal.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vdr::cli {

inline void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vdr::cli
