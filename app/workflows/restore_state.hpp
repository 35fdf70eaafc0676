// The record that a restore thread shares with the window's 500 ms timer, and the
// figures the timer estimates while the engine has not reported yet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/operations/api.hpp"
#include "backup_core/operations/operation_progress.hpp"
#include "model/progress_model.hpp"

namespace vdr::ui {

// One consistent copy of the record.
struct RestoreRecord {
    bool done = false;
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> reason;
    int progress = 0;  // estimated percent, 0 to 19
    int ticks = 0;
    std::int64_t file_size = 0;
    int pct_real = 0;
    std::int64_t bytes_real = 0;
    std::optional<double> speed_real;
    std::optional<std::int64_t> eta_real;
    std::int64_t files_real = 0;
    // What the engine found out about a failed restore, for the person.
    std::optional<std::string> diagnosis;
    // The restore failed on damaged frames or a cut: a salvage may bring back the rest.
    bool salvage_possible = false;
    // A salvage restore's findings: the frames passed over and the files not restored
    // (cut: their header was intact, their content was not). Every restored file is whole.
    bool salvaged = false;
    std::vector<std::uint64_t> damaged_frames;
    std::vector<std::string> lost_members;
    std::vector<std::string> cut_members;
    std::string final_folder;
    std::uint64_t files_restored = 0;
    // The engine's typed failure (code None on success): what the box says comes from it.
    vdr::OperationError failure;
};

// The shared record; every access takes its mutex, so a reader never sees `done`
// without the outcome, nor half of an engine report.
class RestoreState {
  public:
    explicit RestoreState(std::int64_t file_size);

    // Restore thread: one engine report, stored in one step.
    void store_report(const vdr::OperationProgress& snap);
    // Restore thread: the outcome, then `done`.
    void store_outcome(bool success, std::optional<std::string> reason,
                       std::optional<std::string> error,
                       std::optional<std::string> diagnosis = std::nullopt);
    // Restore thread: what the engine's report says beyond the outcome (a salvage's
    // findings; whether a failed restore may be salvaged), before the outcome.
    void store_findings(const vdr::RestoreReport& report, bool salvage_possible);
    // Restore thread: a journal line, handed to the window by the next tick.
    void journal(std::string line);
    // Timer: the journal lines queued so far, oldest first.
    [[nodiscard]] std::vector<std::string> take_journal();

    // Timer: counts one tick and, while the engine is silent and the restore runs,
    // raises the estimated percent by one (up to 19). Gives the record as it is then.
    [[nodiscard]] RestoreRecord tick();
    [[nodiscard]] RestoreRecord read() const;

  private:
    mutable std::mutex mutex_;
    RestoreRecord record_;
    std::vector<std::string> journal_;
};

// Figures estimated from the elapsed ticks and the container size.
struct RestoreEstimate {
    std::optional<std::int64_t> bytes;
    std::optional<double> speed;
    std::optional<std::int64_t> eta;
};
[[nodiscard]] RestoreEstimate estimate_restore(int ticks, std::int64_t file_size, int pct);

// The estimated event of a tick; a completion event when `done`.
[[nodiscard]] ProgressEvent estimated_restore_event(const std::string& operation_id,
                                                    const RestoreRecord& record, int pct,
                                                    const std::string& status, bool done,
                                                    std::optional<bool> success);

// The event of a tick after the engine has reported.
[[nodiscard]] ProgressEvent engine_restore_event(const std::string& operation_id,
                                                 const RestoreRecord& record);

}  // namespace vdr::ui
