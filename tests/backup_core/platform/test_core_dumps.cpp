/*
 * Forks a child that calls disable_core_dumps, reads the settings back from the kernel and returns
 * its findings as bits of its exit status, which the parent checks.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "backup_core/platform/core_dumps.hpp"

namespace vdr {
namespace {

// Run in a child, so that the test program itself keeps its settings.
TEST(CoreDumps, ProcessIsNoLongerDumpable) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The bits add up: 6 means that both the limit check and the dumpable check failed.
        int code = 0;
        if (!disable_core_dumps()) code |= 1;
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0 || lim.rlim_max != 0)
            code |= 2;
#ifdef __linux__
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) code |= 4;
#endif
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: core limit, 4: still dumpable";
}

}  // namespace
}  // namespace vdr
