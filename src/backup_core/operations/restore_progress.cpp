/*
 * Turns byte and file counts into progress snapshots for a restore and for a verification. In a
 * restore, the stream wrapper passes reads on to the decrypting reader and, after each one, sends
 * a snapshot if enough plaintext has gone by. A verification instead calls in with its own totals
 * and also gets console lines. In both cases an exception from the callback is swallowed.
 */
#include "backup_core/operations/restore_progress.hpp"

#include <algorithm>

#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"

namespace vdr::internal {

RestoreProgress::RestoreProgress(const ProgressCallback& callback, std::uint64_t container_size,
                                 std::int64_t expected_user_files)
    : callback_(callback), container_size_(container_size), expected_(expected_user_files) {}

OperationProgress RestoreProgress::snapshot(std::uint64_t handed_out) const {
    OperationProgress p;
    const auto done = static_cast<double>(handed_out);
    const auto total = static_cast<double>(container_size_);
    // Plaintext handed out is measured against the container's size: 50 bytes of 200 give 25, and
    // the cap holds the figure at 99 until the restore is really over.
    p.percent =
        container_size_ == 0
            ? 0
            : static_cast<int>(std::min<std::uint64_t>(99, handed_out * 100 / container_size_));
    p.processed_bytes = static_cast<std::int64_t>(handed_out);
    p.total_bytes = static_cast<std::int64_t>(container_size_);
    p.files_processed = static_cast<std::int64_t>(user_files_);
    if (expected_ > 0) p.files_total = expected_;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The floor of one millisecond avoids a division by zero right after the start.
    const double speed = done / std::max(elapsed, 0.001);
    p.speed_bps = speed;
    if (speed > 0) p.eta_seconds = static_cast<std::int64_t>((total - done) / speed);
    return p;
}

bool RestoreProgress::send(std::uint64_t handed_out) noexcept {
    if (!callback_) return false;
    try {
        callback_(snapshot(handed_out));
        return true;
    } catch (...) {
        return false;  // a failing callback never stops the restore
    }
}

std::size_t RC102FCProgressWrapper::read(std::span<std::uint8_t> buf) {
    throw_if_cancelled();
    // A zero-byte read means the end to the caller, so the loop goes on past empty frames. An
    // empty `buf` is let through, as it would otherwise loop forever.
    std::size_t n = reader_.readinto(buf);
    while (n == 0 && !buf.empty() && !reader_.at_end()) n = reader_.readinto(buf);
    after_read();
    return n;
}

std::span<const std::uint8_t> RC102FCProgressWrapper::read_view(
    std::size_t max, std::vector<std::uint8_t>& /*scratch*/) {
    throw_if_cancelled();
    ByteView view = reader_.read_view(max);
    while (view.empty() && max > 0 && !reader_.at_end()) view = reader_.read_view(max);
    after_read();
    return view;
}

void RC102FCProgressWrapper::after_read() noexcept {
    if (!progress_.has_callback()) return;
    // The mark moves only when the callback succeeded, so a failed one is tried again at the next
    // read. A snapshot sent at 21000000 bytes puts the next one at 41971520.
    const std::uint64_t handed = reader_.tell();
    if (handed - last_mark_ >= kReadSideSnapshotBytes && progress_.send(handed))
        last_mark_ = handed;
}

// A null pointer and an empty callback both become null, leaving one test for later; a span of at
// least 1 keeps the percent division valid.
VerifyProgress::VerifyProgress(const ProgressCallback* callback, std::uint64_t span)
    : callback_(callback != nullptr && *callback ? callback : nullptr),
      span_(std::max<std::uint64_t>(span, 1)) {}

void VerifyProgress::advance(std::uint64_t processed, std::uint64_t frames) {
    const int percent = static_cast<int>(std::min<std::uint64_t>(100, processed * 100 / span_));
    const auto now = std::chrono::steady_clock::now();
    // Starting from -1, the first call prints a line even at 0%. A jump from 3 to 7 prints only 7.
    if (percent > last_percent_) {
        console_line("[VERIFY_V2] " + std::to_string(percent) + "%");
        last_percent_ = percent;
        send(processed, frames, now);
    } else if (callback_ != nullptr &&
               (processed - std::min(processed, sent_bytes_) >= kStepBytes ||
                now - sent_at_ >= kStepTime)) {
        send(processed, frames, now);
    }
}

void VerifyProgress::send(std::uint64_t processed, std::uint64_t frames,
                          std::chrono::steady_clock::time_point now) noexcept {
    if (callback_ == nullptr) return;
    // Noted before the call, so a failing callback waits for the next step like a working one.
    sent_bytes_ = processed;
    sent_at_ = now;
    try {
        // Container bytes checked past the header; frames checked in files_processed.
        OperationProgress p;
        p.percent = std::max(last_percent_, 0);
        p.processed_bytes = static_cast<std::int64_t>(processed);
        p.total_bytes = static_cast<std::int64_t>(span_);
        p.files_processed = static_cast<std::int64_t>(frames);
        const double elapsed = std::max(std::chrono::duration<double>(now - start_).count(), 0.001);
        const double speed = static_cast<double>(processed) / elapsed;
        p.speed_bps = speed;
        if (speed > 0)
            p.eta_seconds = static_cast<std::int64_t>(
                static_cast<double>(span_ - std::min(span_, processed)) / speed);
        (*callback_)(p);
    } catch (...) {
        // a failing callback never stops the operation
    }
}

}  // namespace vdr::internal
