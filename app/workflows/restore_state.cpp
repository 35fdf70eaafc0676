#include "workflows/restore_state.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vdr::ui {

RestoreState::RestoreState(std::int64_t file_size) {
    record_.file_size = file_size;
}

void RestoreState::store_report(const vdr::OperationProgress& snap) {
    std::lock_guard lock(mutex_);
    record_.pct_real = snap.percent;
    record_.bytes_real = snap.processed_bytes;
    record_.speed_real = snap.speed_bps;
    record_.eta_real = snap.eta_seconds;
    record_.files_real = snap.files_processed.value_or(0);
}

void RestoreState::store_outcome(bool success, std::optional<std::string> reason,
                                 std::optional<std::string> error,
                                 std::optional<std::string> diagnosis) {
    std::lock_guard lock(mutex_);
    record_.success = success;
    record_.reason = std::move(reason);
    record_.error = std::move(error);
    record_.diagnosis = std::move(diagnosis);
    record_.done = true;
}

void RestoreState::store_findings(const vdr::RestoreReport& report, bool salvage_possible) {
    std::lock_guard lock(mutex_);
    record_.salvage_possible = salvage_possible;
    record_.salvaged = report.salvaged;
    record_.damaged_frames = report.damaged_frames;
    record_.lost_members = report.lost_members;
    record_.cut_members = report.cut_members;
    record_.final_folder = report.final_folder;
    record_.files_restored = report.user_files;
    record_.failure = report.error;
}

void RestoreState::journal(std::string line) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(line));
}

std::vector<std::string> RestoreState::take_journal() {
    std::lock_guard lock(mutex_);
    return std::exchange(journal_, {});
}

RestoreRecord RestoreState::tick() {
    std::lock_guard lock(mutex_);
    ++record_.ticks;
    if (!record_.done && record_.bytes_real <= 0)
        record_.progress = std::min(19, record_.progress + 1);
    return record_;
}

RestoreRecord RestoreState::read() const {
    std::lock_guard lock(mutex_);
    return record_;
}

RestoreEstimate estimate_restore(int ticks, std::int64_t file_size, int pct) {
    RestoreEstimate out;
    const double elapsed = std::max(ticks * 0.5, 0.001);
    const double frac = pct / 100.0;
    if (file_size > 0)
        out.bytes = static_cast<std::int64_t>(std::trunc(static_cast<double>(file_size) * frac));
    if (out.bytes && *out.bytes != 0) out.speed = static_cast<double>(*out.bytes) / elapsed;
    if (frac > 0.01) out.eta = static_cast<std::int64_t>(std::trunc(elapsed * (1 - frac) / frac));
    return out;
}

ProgressEvent estimated_restore_event(const std::string& operation_id, const RestoreRecord& record,
                                      int pct, const std::string& status, bool done,
                                      std::optional<bool> success) {
    const RestoreEstimate est = estimate_restore(record.ticks, record.file_size, pct);
    const Phase phase = done ? (pct >= 100 ? Phase::COMPLETED : Phase::FAILED) : Phase::ENCRYPTING;
    std::optional<double> eta;
    if (est.eta) eta = static_cast<double>(*est.eta);
    return ProgressEvent{
        .operation_id = operation_id,
        .operation_type = OperationType::RESTORE,
        .phase = phase,
        .event_type = done ? EventType::COMPLETION : EventType::PROGRESS,
        .status = status,
        .progress_percent = pct,
        .files_processed = record.files_real != 0 ? std::optional(record.files_real) : std::nullopt,
        .bytes_processed = est.bytes,
        .bytes_total = record.file_size != 0 ? std::optional(record.file_size) : std::nullopt,
        .instant_speed = est.speed,
        .remaining_time = eta,
        .success = success,
    };
}

ProgressEvent engine_restore_event(const std::string& operation_id, const RestoreRecord& record) {
    std::optional<double> eta;
    if (record.eta_real) eta = static_cast<double>(*record.eta_real);
    return ProgressEvent{
        .operation_id = operation_id,
        .operation_type = OperationType::RESTORE,
        .phase = Phase::ENCRYPTING,
        .event_type = EventType::PROGRESS,
        .status = "Extraction en cours... (" + std::to_string(record.pct_real) + " %)",
        .progress_percent = record.pct_real,
        .files_processed = record.files_real != 0 ? std::optional(record.files_real) : std::nullopt,
        .bytes_processed = record.bytes_real,
        .bytes_total = record.file_size != 0 ? std::optional(record.file_size) : std::nullopt,
        .instant_speed = record.speed_real,
        .remaining_time = eta,
    };
}

}  // namespace vdr::ui
