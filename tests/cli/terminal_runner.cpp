/*
 * Drives the tool through a pseudo-terminal, with the test holding the master side as screen and
 * keyboard. What the child writes there is appended to transcript_, and consumed_ marks how far
 * wait_for() has matched, so successive prompts are found in order. A test typically alternates
 * wait_for() and type(), then calls wait() for the exit status and the piped output.
 */
#include "cli/terminal_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "cli/cli_runner.hpp"

namespace vdr::test {

TerminalCliProcess::Terminal::Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        close_fd(master);
        throw std::runtime_error("pseudo-terminal");
    }
    // O_NOCTTY keeps the test program from acquiring this terminal as its own, which would stop
    // the child from claiming it.
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close_fd(master);
        throw std::runtime_error("pseudo-terminal slave");
    }
}

TerminalCliProcess::Terminal::~Terminal() {
    close_fd(master);
    close_fd(slave);
}

namespace {

EnvList with_terminal_type(EnvList env) {
    env.emplace_back("TERM", "xterm");
    return env;
}

}  // namespace

// terminal_ is declared before process_, so the slave is already open when the child starts, and
// destruction runs in the reverse order.
TerminalCliProcess::TerminalCliProcess(const std::vector<std::string>& args, const EnvList& env,
                                       bool stderr_on_terminal, bool stdin_on_terminal)
    : process_(args, with_terminal_type(env), {},
               ChildTerminal{terminal_.slave, stderr_on_terminal, stdin_on_terminal}) {}

TerminalCliProcess::~TerminalCliProcess() = default;

void TerminalCliProcess::drain_terminal(int timeout_ms) {
    pollfd p{terminal_.master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || (p.revents & POLLIN) == 0) return;
    char buf[4096];
    const ssize_t n = ::read(terminal_.master, buf, sizeof buf);
    if (n > 0) transcript_.append(buf, static_cast<std::size_t>(n));
}

bool TerminalCliProcess::wait_for(std::string_view marker) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        // The search starts at consumed_, so a repeated prompt needs a new occurrence: a
        // 10-character marker found at 5 moves consumed_ to 15.
        const auto at = transcript_.find(marker, consumed_);
        if (at != std::string::npos) {
            consumed_ = at + marker.size();
            return true;
        }
        // Output written just before the exit may still be unread, so it is fetched before the
        // final search.
        if (process_.ended()) {
            drain_terminal(0);
            return transcript_.find(marker, consumed_) != std::string::npos;
        }
        drain_terminal(50);
    }
    return false;
}

void TerminalCliProcess::type(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(terminal_.master, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to terminal");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool TerminalCliProcess::echo_on() const {
    termios t{};
    if (::tcgetattr(terminal_.slave, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0;
}

CliRun TerminalCliProcess::wait() {
    // Emptying the terminal meanwhile keeps a child that writes much there from blocking on a full
    // buffer.
    CliRun r = process_.wait(terminal_.master, [this] { drain_terminal(0); });
    // Collects what is left, up to 4096 bytes a round, until a round adds nothing; the cap of 100
    // bounds the loop.
    for (int n = 0; n < 100; ++n) {
        const std::size_t before = transcript_.size();
        drain_terminal(0);
        if (transcript_.size() == before) break;
    }
    return r;
}

}  // namespace vdr::test
