// The descriptors the tool opens for its own files and terminal, and text
// written to them whole. A failed write ends quietly: there is nothing useful
// to do about an unwritable terminal.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vdr::cli {

// Closes a descriptor at the end of its scope (none when negative).
class ScopedFd {
  public:
    explicit ScopedFd(int fd) noexcept : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    const int fd_;
};

inline void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace vdr::cli
