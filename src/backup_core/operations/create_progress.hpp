// Progress of a streaming backup: one console line and one snapshot each time
// the whole percent rises, plus a closing one when the loop ended below 100.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "veldran/operation_progress.hpp"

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
    // Inside a large file: `copied` bytes of it are in the archive. A snapshot (no
    // console line) once 64 MiB or half a second have passed since the last one, so
    // that a single large file moves the figures.
    void in_file(std::int64_t copied);
    // The closing line and snapshot, when the loop ended below 100.
    void finish();

    // What `in_file` waits for between two snapshots.
    static constexpr std::int64_t IN_FILE_STEP_BYTES = std::int64_t{64} << 20;
    static constexpr std::chrono::milliseconds IN_FILE_STEP_TIME{500};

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
    std::int64_t files_done_ = 0;
    // The bytes and the instant of the last snapshot.
    std::int64_t reported_bytes_ = 0;
    std::chrono::steady_clock::time_point reported_at_{};
};

}  // namespace vdr::internal
