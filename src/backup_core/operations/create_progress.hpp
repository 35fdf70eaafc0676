// Progress of a streaming backup: one console line and one snapshot each time
// the whole percent rises, plus a closing one when the loop ended below 100.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup_core/operations/operation_progress.hpp"

namespace vdr::internal {

// "[BACKUP_V2] {pct}% • {mb_s:.1f} MB/s • ETA {mm:02d}:{ss:02d}"
[[nodiscard]] std::string backup_progress_line(int percent, double speed_bps,
                                               std::int64_t eta_seconds);

class BackupProgress {
  public:
    BackupProgress(std::int64_t plain_size, std::int64_t files_total,
                   const ProgressCallback& callback);

    // Notes the instant the archive was opened: speeds count from here.
    void start();
    // After the file at `position` (from 1) added `bytes` to the processed total.
    void file_done(std::int64_t bytes, std::int64_t position, std::string_view rel_path);
    // The closing line and snapshot, when the loop ended below 100.
    void finish();

    [[nodiscard]] int last_percent() const noexcept { return last_percent_; }
    [[nodiscard]] std::int64_t processed() const noexcept { return processed_; }

  private:
    void report(const OperationProgress& p) const noexcept;

    std::int64_t plain_size_;
    std::int64_t files_total_;
    const ProgressCallback& callback_;
    std::chrono::steady_clock::time_point started_{};
    std::int64_t processed_ = 0;
    int last_percent_ = -1;
};

}  // namespace vdr::internal
