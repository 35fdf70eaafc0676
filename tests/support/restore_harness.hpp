// Test support: one restore run in a private folder, with its console lines
// and progress snapshots.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/console.hpp"
#include "support/container_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
inline void PrintTo(const Result& r, std::ostream* os) {
    *os << "(" << (r.ok ? "true" : "false") << ", \"" << r.reason << "\")";
}
}  // namespace vdr

namespace vdr::test {

struct RestoreRun {
    Result result;
    std::vector<std::string> lines;
    std::vector<OperationProgress> snapshots;
};

// <tmp>/backup_20240501_101500.orxh restored into <tmp>/out, which ends up as
// <tmp>/out/backup_20240501_101500.
struct RestoreHarness {
    TempDir tmp;
    std::string container = tmp / "backup_20240501_101500.orxh";
    std::string out = tmp / "out";
    std::string final_dir = out + "/backup_20240501_101500";
    std::string password = ContainerOptions{}.password;

    RestoreRun run(const ProgressCallback& extra = {}, std::string output_dir = {}) {
        RestoreRun r;
        ScopedCwd cwd(tmp.path());  // the engine's history file lands here
        BackupImpl core;            // its loading line is not part of the restore
        ScopedConsoleCapture capture;
        r.result = core.restore_backup(container, output_dir.empty() ? out : output_dir, password,
                                       [&](const OperationProgress& p) {
                                           r.snapshots.push_back(p);
                                           if (extra) extra(p);
                                       });
        r.lines = capture.lines();
        return r;
    }
};

}  // namespace vdr::test
