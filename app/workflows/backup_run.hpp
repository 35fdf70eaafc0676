// One backup as the body of an OperationRunner: the destination guard, the engine's
// create_backup and the check of the file it wrote, all on the runner's thread. The
// engine lists the source once and reports its size with its first progress; the
// outcome is the engine's typed report (a refusal of the guard or a failure around
// the engine call is a report of its own, with its typed error).
#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "veldran/api.hpp"
#include "veldran/front_end.hpp"
#include "workflows/backup_helpers.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {

struct BackupRequest {
    QString source;
    QString dest;
    // Wiped by the call before its outcome is shared.
    std::shared_ptr<vdr::SecretString> password;
    // Key derivation cost handed to the engine.
    std::int64_t iterations = vdr::DEFAULT_KDF_ITERATIONS;
    // The history file the engine records the backup in.
    std::string history_file = "backups.json";
    // Journal lines, called on the runner's thread (must be thread-safe).
    JournalFn journal;
    // Called on the runner's thread after each engine report (test seam).
    std::function<void()> report_hook;
};

// Runs the backup on the calling thread, with the job's token and progress.
[[nodiscard]] vdr::BackupReport run_backup(const BackupRequest& request,
                                           const OperationRunner::Job& job);

// The runner's body for `request`: its report travels as a vdr::BackupReport.
[[nodiscard]] OperationRunner::Body backup_body(BackupRequest request);

}  // namespace vdr::ui
