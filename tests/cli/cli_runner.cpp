/*
 * Launches the command-line tool through fork and execve and collects what it prints and how it
 * ends. The constructor prepares arguments, environment and pipes before the fork, and the parent
 * keeps just the read ends. wait() then empties both pipes until end of file and reaps the child,
 * after which reaped_ turns later calls into empty results. The destructor kills and reaps a child
 * nobody waited for, so a test that fails midway leaves no process behind.
 */
#include "cli/cli_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "support/temp_dir.hpp"

namespace vdr::test {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

const std::string& scratch_folder() {
    static const TempDir folder;
    return folder.path();
}

CliProcess::CliProcess(const std::vector<std::string>& args, const EnvList& env,
                       const std::string& cwd, std::optional<ChildTerminal> terminal,
                       const std::optional<std::string>& input) {
    std::vector<std::string> argv_s{VDR_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (const char* t = std::getenv("TMPDIR")) env_s.push_back(std::string("TMPDIR=") + t);
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);

    // These arrays point into the strings of argv_s and env_s, so neither vector may change from
    // here on. They are built before the fork because allocating memory in the child would not be
    // async-signal-safe.
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int in[2] = {-1, -1};
    if (input) {
        // Written before the child exists: the pipe holds it, and no write can
        // meet a reader that is gone.
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string_view rest = *input;
        while (!rest.empty()) {
            const ssize_t n = ::write(in[1], rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("input larger than a pipe holds");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(in[1]);
    }
    // Resolved before the fork, since the first call of scratch_folder() creates the folder.
    const char* dir = cwd.empty() ? scratch_folder().c_str() : cwd.c_str();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    const int slave = terminal ? terminal->slave : -1;
    const int err_target = terminal && terminal->stderr_on_terminal ? slave : err[1];
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setsid();
        // Taking a controlling terminal requires a session leader, hence setsid() first. Exit code
        // 126 means that this setup failed, 127 that execve did.
        if (slave >= 0 && ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
        if (dir != nullptr && ::chdir(dir) != 0) ::_exit(126);
        // A given input wins over the terminal: with both requested, the child reads the pipe.
        const int in_fd = in[0] >= 0 ? in[0]
                          : slave >= 0 && terminal->stdin_on_terminal
                              ? slave
                              : ::open("/dev/null", O_RDONLY);
        if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err_target, 2) < 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (in[0] >= 0) ::close(in[0]);
    // The write ends must be closed in the parent by now, or wait() would never see end of file.
    out_fd_ = out[0];
    err_fd_ = err[0];
}

CliProcess::~CliProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait();
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

bool CliProcess::ended() const {
    if (reaped_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the exit status for wait() to collect. With WNOHANG a running child also
    // yields success, but si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;
    return info.si_pid != 0;
}

CliRun CliProcess::wait(int also_fd, const std::function<void()>& also) {
    CliRun r;
    if (reaped_) return r;
    // Both pipes are read in turn, because a child blocked on a full one would never finish the
    // other. A closed stream keeps its slot as -1, which poll() ignores.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {also_fd, POLLIN, 0}};
        if (::poll(fds, also_fd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd_ : err_fd_;
            // Any event counts, not just POLLIN: a hangup without data must reach read(), whose 0
            // closes the stream.
            if (fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(fd);
        }
        if (also_fd >= 0 && (fds[2].revents & POLLIN) != 0 && also) also();
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A child killed by SIGKILL keeps exit_code -1 and gets signal 9; one that returns 2 gets
    // exit_code 2 and signal 0.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

CliRun run_cli(const std::vector<std::string>& args, const EnvList& env, const std::string& cwd) {
    CliProcess p(args, env, cwd);
    return p.wait();
}

CliRun run_cli_with_input(const std::vector<std::string>& args, const std::string& input,
                          const EnvList& env, const std::string& cwd) {
    CliProcess p(args, env, cwd, {}, input);
    return p.wait();
}

std::string describe(const CliRun& r) {
    return "exit " + std::to_string(r.exit_code) + " signal " + std::to_string(r.signal) +
           "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
}

}  // namespace vdr::test
