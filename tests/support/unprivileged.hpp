#pragma once

// Cases whose outcome depends on privileges (a file or folder that cannot be
// read) run for real in every run: as root, the case runs again in a child of
// this test binary under the ids of `nobody`, and must pass there.

namespace vdr::test {

// The ids the child takes (nobody / nogroup on Debian and macOS alike).
inline constexpr unsigned UNPRIVILEGED_ID = 65534;

// As root: runs the current test in a child process under UNPRIVILEGED_ID,
// records a failure unless it passed (a skip counts as a failure), and
// returns true. Otherwise returns false and the caller goes on.
[[nodiscard]] bool rerun_unprivileged_if_root();

}  // namespace vdr::test

// First statement of a case that needs an unprivileged user.
#define VDR_RUN_UNPRIVILEGED()                               \
    do {                                                     \
        if (::vdr::test::rerun_unprivileged_if_root()) return; \
    } while (false)
