// Time from CancellationToken::cancel() to the return of the operation, for a
// backup, a restore and a verification of one source folder. Each operation
// is cancelled once it reports `at` percent (default 50).
//
//   cancel_latency SOURCE_DIR WORK_DIR [AT_PERCENT] [PASSWORD_ITERATIONS]
//
// A cancelled backup ends by removing its temporary file. Where the file
// system gives the blocks of a removed file back synchronously (ext4 without
// a journal, mounted with `discard`, on a virtual disk), the last close of
// that file is most of the figure: about 0.4 ms per MiB already written,
// against some 30 ms for stopping and joining the pipeline's threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "backup_core/operations/backup_impl.hpp"
#include "veldran/api.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Canceller {
    vdr::CancellationToken token;
    int at = 50;
    std::atomic<bool> fired{false};
    Clock::time_point when{};

    vdr::ProgressCallback callback() {
        return [this](const vdr::OperationProgress& p) {
            if (p.percent >= at && !fired.exchange(true)) {
                when = Clock::now();
                token.cancel();
            }
        };
    }
    void report(const char* what, bool ok, std::string_view code) const {
        if (!fired) {
            std::printf("%-8s not cancelled (ok=%d)\n", what, ok ? 1 : 0);
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - when).count();
        std::printf("%-8s %8.1f ms  (%s)\n", what, ms, std::string(code).c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR WORK_DIR [AT_PERCENT]\n", argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const std::filesystem::path work = argv[2];
    const int at = argc > 3 ? std::atoi(argv[3]) : 50;
    const std::string password = "benchmark-password-0123456789";
    std::filesystem::create_directories(work);
    const auto container = (work / "cancel.orxh").string();
    const auto full = (work / "full.orxh").string();
    auto quiet = [](std::string_view) {};

    {  // a complete container for the restore and the verification
        vdr::BackupImpl core;
        vdr::BackupOptions o;
        o.console = quiet;
        o.history_file = (work / "backups.json").string();
        std::filesystem::remove(full);
        if (!core.create_backup_ex(source, full, password, o).ok()) return 1;
    }
    {
        Canceller c;
        c.at = at;
        vdr::BackupImpl core;
        vdr::BackupOptions o;
        o.console = quiet;
        o.history_file = (work / "backups.json").string();
        o.cancel = c.token;
        o.progress = c.callback();
        std::filesystem::remove(container);
        const auto r = core.create_backup_ex(source, container, password, o);
        c.report("backup", r.ok(), vdr::error_code_name(r.error.code));
    }
    {
        Canceller c;
        c.at = at;
        vdr::BackupImpl core;
        vdr::RestoreOptions o;
        o.console = quiet;
        o.cancel = c.token;
        o.progress = c.callback();
        const auto out = work / "restore";
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        const auto r = core.restore_backup_ex(full, out.string(), password, o);
        c.report("restore", r.ok(), vdr::error_code_name(r.error.code));
        std::filesystem::remove_all(out);
    }
    {
        Canceller c;
        c.at = at;
        vdr::BackupImpl core;
        vdr::VerifyOptions o;
        o.console = quiet;
        o.cancel = c.token;
        o.progress = c.callback();
        const auto r = core.verify_backup_ex(full, password, o);
        c.report("verify", r.ok(), vdr::error_code_name(r.error.code));
    }
    std::filesystem::remove(full);
    std::filesystem::remove(container);
    return 0;
}
