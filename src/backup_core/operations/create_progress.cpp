/*
 * Turns byte counts from a backup into console lines and callback snapshots. start() resets the
 * counters, in_file() reports within a file, file_done() adds finished files to the total, and
 * finish() closes at 100 if that was not reached. Finished bytes and the last printed percent are
 * shared state: in_file() reads both but changes neither.
 */
#include "backup_core/operations/create_progress.hpp"

#include <algorithm>
#include <cstdio>

#include "backup_core/platform/console.hpp"

namespace vdr::internal {

// The speed is divided by 1048576, and minutes are not folded into hours: 5242880 bytes per second
// with 125 seconds left shows 5.0 MB/s and 02:05, while 6000 seconds shows 100:00.
std::string backup_progress_line(int percent, double speed_bps, std::int64_t eta_seconds) {
    char buf[160];
    (void)std::snprintf(buf, sizeof buf,  // always terminated, at worst shortened
                        "[BACKUP_V2] %d%% \xe2\x80\xa2 %.1f MB/s \xe2\x80\xa2 ETA %02lld:%02lld",
                        percent, speed_bps / 1048576.0, static_cast<long long>(eta_seconds / 60),
                        static_cast<long long>(eta_seconds % 60));
    return buf;
}

// The callback is kept by reference, so it must outlive this object.
BackupProgress::BackupProgress(std::int64_t plain_size, std::int64_t files_total,
                               const ProgressCallback& callback)
    : plain_size_(plain_size), files_total_(files_total), callback_(callback) {}

void BackupProgress::start() {
    started_ = std::chrono::steady_clock::now();
    processed_ = 0;
    // Starting at -1 lets the first finished file print a line even at 0 percent.
    last_percent_ = -1;
    files_done_ = 0;
    reported_bytes_ = 0;
    reported_at_ = started_;
}

void BackupProgress::in_file(std::int64_t copied) {
    if (!callback_) return;
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t at = processed_ + std::max<std::int64_t>(copied, 0);
    // Silent only while both limits are unmet: 10 MiB more after 600 ms is reported, and so is 64
    // MiB after 100 ms.
    if (at - reported_bytes_ < IN_FILE_STEP_BYTES && now - reported_at_ < IN_FILE_STEP_TIME) return;
    reported_bytes_ = at;
    reported_at_ = now;
    const std::int64_t pct64 = at * 100 / std::max<std::int64_t>(1, plain_size_);
    // The floor of one millisecond keeps the speed division away from zero when a report comes
    // right after the start.
    const double elapsed = std::max(std::chrono::duration<double>(now - started_).count(), 0.001);
    const double speed = static_cast<double>(at) / elapsed;
    const std::int64_t left = std::max<std::int64_t>(plain_size_ - at, 0);
    OperationProgress p;
    // Never above what the whole files reached already, never 100 before the end.
    p.percent = std::max(last_percent_, static_cast<int>(std::clamp<std::int64_t>(pct64, 0, 99)));
    p.processed_bytes = at;
    p.total_bytes = plain_size_;
    p.files_processed = files_done_;
    p.files_total = files_total_;
    p.speed_bps = speed;
    p.eta_seconds = speed > 0 ? static_cast<std::int64_t>(static_cast<double>(left) / speed) : 0;
    report(p);
}

void BackupProgress::report(const OperationProgress& p) const noexcept {
    if (!callback_) return;
    // Needed because the method is noexcept: an exception escaping the callback would end the
    // program.
    try {
        callback_(p);
    } catch (...) {
        // The caller's failure never reaches the backup.
    }
}

void BackupProgress::file_done(std::int64_t bytes, std::int64_t position,
                               std::string_view rel_path) {
    processed_ += bytes;
    files_done_ = position;
    // The divisor is at least 1, so an empty source doesn't divide by zero. The clamp below holds
    // the figure at 100 if files grew past the planned size.
    const std::int64_t pct64 = processed_ * 100 / std::max<std::int64_t>(1, plain_size_);
    const int percent = static_cast<int>(std::clamp<std::int64_t>(pct64, 0, 100));
    // Integer division makes small files share a percent: of 1000 bytes, 254 gives 25, 259 stays
    // silent, and 260 gives 26. The totals above are updated even when nothing is shown.
    if (percent <= last_percent_) return;
    const double elapsed = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(), 0.001);
    const double speed = static_cast<double>(processed_) / elapsed;
    const std::int64_t left = std::max<std::int64_t>(plain_size_ - processed_, 0);
    const std::int64_t eta =
        speed > 0 ? static_cast<std::int64_t>(static_cast<double>(left) / speed) : 0;
    console_line(backup_progress_line(percent, speed, eta));
    last_percent_ = percent;
    OperationProgress p;
    p.percent = percent;
    p.processed_bytes = processed_;
    p.total_bytes = plain_size_;
    p.files_processed = position;
    p.files_total = files_total_;
    p.speed_bps = speed;
    p.eta_seconds = eta;
    p.current_file = std::string(rel_path);
    // Restarts the in_file() limits from here, so the next large file doesn't report again
    // straight away.
    reported_bytes_ = processed_;
    reported_at_ = std::chrono::steady_clock::now();
    report(p);
}

void BackupProgress::finish() {
    // Reached below 100 when files were skipped or shrank, or when the source holds no bytes. The
    // snapshot gives the planned totals, not the bytes actually processed.
    if (last_percent_ >= 100) return;
    console_line("[BACKUP_V2] 100% \xe2\x80\xa2 0.0 MB/s \xe2\x80\xa2 ETA 00:00");
    OperationProgress p;
    p.percent = 100;
    p.processed_bytes = plain_size_;
    p.total_bytes = plain_size_;
    p.files_processed = files_total_;
    p.files_total = files_total_;
    p.eta_seconds = 0;
    report(p);
}

}  // namespace vdr::internal
