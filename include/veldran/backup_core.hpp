// BackupCore: the one object through which front ends create, restore and
// verify encrypted backup containers. One engine serves one operation at a time.
//
// The engine itself lives behind it (BackupImpl, internal to the engine);
// this header holds only what a front end calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veldran/api.hpp"
#include "veldran/operation_progress.hpp"

namespace vdr {

class BackupImpl;
class BackupManager;

class BackupCore {
  public:
    // Absent manager: the history file "backups.json" of the working directory.
    explicit BackupCore(std::shared_ptr<BackupManager> manager = nullptr);
    ~BackupCore();
    BackupCore(const BackupCore&) = delete;
    BackupCore& operator=(const BackupCore&) = delete;

    // The classic creation: the result pair, failures raised.
    Result create_backup(std::string_view source_path, std::string_view output_path,
                         std::string_view password, std::int64_t iterations = DEFAULT_ITERATIONS,
                         bool compress = true, const ProgressCallback& progress_callback = {});

    // Per-operation options (console, progress, cancellation, history file,
    // seams) and a typed report. Nothing is raised: every failure is in the
    // report.
    [[nodiscard]] BackupReport create_backup_ex(std::string_view source_path,
                                                std::string_view output_path,
                                                std::string_view password,
                                                const BackupOptions& options = {});
    [[nodiscard]] RestoreReport restore_backup_ex(std::string_view backup_path,
                                                  std::string_view output_dir,
                                                  std::string_view password,
                                                  const RestoreOptions& options = {});
    [[nodiscard]] VerifyReport verify_backup_ex(std::string_view backup_path,
                                                std::string_view password,
                                                const VerifyOptions& options = {});

    // The items of a selective restore (RestoreOptions::include) that select
    // nothing in the container's manifest; needs no password, never raises
    // (empty when the container cannot be read: the restore tells why).
    [[nodiscard]] std::vector<std::string> unmatched_restore_selection(
        std::string_view backup_path, const std::vector<std::string>& include);

  private:
    std::unique_ptr<BackupImpl> impl_;
};

}  // namespace vdr
