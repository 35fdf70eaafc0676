/*
 * Runs the current test again in a child process without root rights and turns the child's result
 * into failures of the parent's test. The parent forks, the child drops its ids and executes the
 * same binary filtered to that one test, and the parent collects its output through a pipe before
 * reaping it. In the child the effective uid is no longer 0, so the same call returns false there
 * and the test body runs instead of forking again.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace vdr::test {

namespace {

std::string self_executable() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Reads the child's output until it closes it (true) or the deadline passes (false).
bool drain(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
    std::array<char, 4096> buf{};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked on each pass, so a child that keeps printing cannot outlast the deadline; what
        // was read so far stays in out.
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) continue;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero means every write end is closed, the normal end of output.
        if (n <= 0) return n == 0;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

bool rerun_unprivileged_if_root() {
    if (::geteuid() != 0) return false;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Failures here still return true, so the caller leaves the test instead of running its body
    // as root.
    if (info == nullptr) {
        ADD_FAILURE() << "no current test to run again";
        return true;
    }
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const std::string exe = self_executable();
    if (exe.empty()) {
        ADD_FAILURE() << "cannot find this test binary";
        return true;
    }
    std::array<int, 2> pipe_fds{};
    // O_CLOEXEC keeps the original pipe ends out of the executed program; the copies dup2 makes on
    // stdout and stderr do not carry the flag and survive.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return true;
    }
    std::string filter = "--gtest_filter=" + name;
    std::string color = "--gtest_color=no";
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), filter.data(), color.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        // Groups go first and the uid last, because once setuid has given up root the process may
        // no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(UNPRIVILEGED_ID) != 0 ||
            ::setuid(UNPRIVILEGED_ID) != 0 || ::geteuid() == 0) {
            static const char msg[] = "cannot drop privileges\n";
            (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
            ::_exit(126);
        }
        // The home of nobody does not exist; tools that look there find a folder of ours.
        ::setenv("HOME", "/tmp", 1);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "fork failed";
        return true;
    }
    std::string out;
    const bool ended =
        drain(pipe_fds[0], std::chrono::steady_clock::now() + std::chrono::minutes(5), out);
    ::close(pipe_fds[0]);
    // The kill must precede waitpid, which would otherwise block for as long as a hung child
    // lives.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        ADD_FAILURE() << name << " as uid " << UNPRIVILEGED_ID << " did not end in time\n" << out;
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed as uid " << UNPRIVILEGED_ID << ":\n"
        << out;
    // Exit status 0 is not enough, since a filter that matches no test also exits with 0; the
    // summary must count one passed test.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos)
        << name << " did not run as uid " << UNPRIVILEGED_ID << ":\n"
        << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    return true;
}

}  // namespace vdr::test
