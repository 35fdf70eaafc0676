/*
 * Asks for a password on /dev/tty, so redirected standard streams do not matter. The settings are
 * read first and handed to a guard that registers them for the signal clean-up and turns echo off.
 * Bytes are then read up to the newline. Failures are thrown only after the guard has restored the
 * terminal.
 */
#include "cli/tty_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "cli/failure.hpp"
#include "cli/signals.hpp"
#include "cli/terminal_write.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

constexpr std::size_t MAX_ENTRY = 4096;

// Echo off for its lifetime.
class EchoOff {
  public:
    EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {
        // Registered before the change, so a signal arriving in between still finds settings to
        // put back.
        restore_terminal_on_signal(fd_, saved_);
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK));
        quiet.c_lflag |= ICANON;
        (void)tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        (void)tcsetattr(fd_, TCSAFLUSH, &saved_);
        // Only after the restore, or a signal in between would leave echo off.
        forget_terminal();
        write_all(fd_, "\n");
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_;
};

}  // namespace

std::optional<Secret> prompt_on_terminal(std::string_view prompt) {
    const ScopedFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) return std::nullopt;
    termios saved{};
    if (tcgetattr(tty.get(), &saved) != 0) return std::nullopt;

    std::string entry;
    entry.reserve(MAX_ENTRY);  // never reallocated, so no stray copy is left behind
    bool complete = false;
    bool too_long = false;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed.
        EchoOff echo_off(tty.get(), saved);
        write_all(tty.get(), prompt);
        char c = 0;
        for (;;) {
            const ssize_t n = ::read(tty.get(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (c == '\n') {
                complete = true;
                break;
            }
            // Keeps at most 4095 bytes, within the reserve; the rest of the line is still read,
            // not left for the next reader.
            if (entry.size() + 1 >= MAX_ENTRY)
                too_long = true;
            else
                entry.push_back(c);
        }
        vdr::wipe_secret(&c, 1);
    }
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    if (too_long) {
        vdr::wipe_secret(entry);
        throw CliFailure("Mot de passe trop long (au plus 4095 octets)", "password_too_long");
    }
    // End of input or a read error came before the newline.
    if (!complete) {
        vdr::wipe_secret(entry);
        throw CliFailure("Saisie du mot de passe interrompue", "password_input_closed");
    }
    return Secret(entry);
}

void tell_terminal(std::string_view text) {
    const ScopedFd tty(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (tty) write_all(tty.get(), text);
}

}  // namespace vdr::cli
