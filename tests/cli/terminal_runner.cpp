#include "cli/terminal_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vdr::test {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

TerminalCliProcess::TerminalCliProcess(const std::vector<std::string>& args, const EnvList& env,
                                       bool stderr_on_terminal) {
    std::vector<std::string> argv_s{VDR_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"};
    if (const char* t = std::getenv("TMPDIR")) env_s.push_back(std::string("TMPDIR=") + t);
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("pseudo-terminal");
    const std::string slave_name = ::ptsname(master_);
    slave_ = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("pseudo-terminal slave");

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    const int slave = slave_;
    const char* dir = scratch_folder().c_str();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::setsid();
        if (::ioctl(slave, TIOCSCTTY, 0) != 0 || ::chdir(dir) != 0) ::_exit(126);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out[1], 1) < 0 ||
            ::dup2(stderr_on_terminal ? slave : err[1], 2) < 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

TerminalCliProcess::~TerminalCliProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait();
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(master_);
    close_fd(slave_);
}

void TerminalCliProcess::drain_terminal(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || (p.revents & POLLIN) == 0) return;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) transcript_.append(buf, static_cast<std::size_t>(n));
}

bool TerminalCliProcess::wait_for(std::string_view marker) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        const auto at = transcript_.find(marker, consumed_);
        if (at != std::string::npos) {
            consumed_ = at + marker.size();
            return true;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            drain_terminal(0);
            return transcript_.find(marker, consumed_) != std::string::npos;
        }
        drain_terminal(50);
    }
    return false;
}

void TerminalCliProcess::type(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(master_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to terminal");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool TerminalCliProcess::echo_on() const {
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0;
}

CliRun TerminalCliProcess::wait() {
    CliRun r;
    if (reaped_) return r;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd_ : err_fd_;
            if (fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(fd);
        }
        if (fds[2].revents & POLLIN) drain_terminal(0);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = transcript_.size();
        drain_terminal(0);
        if (transcript_.size() == before) break;
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

}  // namespace vdr::test
