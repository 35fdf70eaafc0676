/*
 * Turns the engine's restore report into the flat record the window reads, sorting the outcome
 * into cancelled, raised failure, or a result with its reason word.
 */
#include "workflows/restore_state.hpp"

namespace vdr::ui {

RestoreRecord restore_record(const vdr::RestoreReport& report, bool salvage) {
    RestoreRecord r;
    r.failure = report.error;
    r.salvaged = report.salvaged;
    r.damaged_frames = report.damaged_frames;
    r.lost_members = report.lost_members;
    r.cut_members = report.cut_members;
    r.final_folder = report.final_folder;
    r.files_restored = report.user_files;
    // Tested before `raised`, so a cancellation that was also raised leaves `error` unset.
    if (report.error.code == vdr::ErrorCode::Cancelled) {
        r.cancelled = true;
        r.reason = "cancelled";
        return r;
    }
    if (report.error.raised) {
        r.error = report.error.detail.empty() ? report.error.message : report.error.detail;
        return r;
    }
    r.success = report.result.ok;
    r.reason = report.result.reason;
    if (!r.success) r.error = "Restauration echouee";
    // A restore that was already a salvage never offers another.
    r.salvage_possible = !salvage && (report.error.code == vdr::ErrorCode::DamagedFrame ||
                                      report.error.code == vdr::ErrorCode::Truncated);
    return r;
}

}  // namespace vdr::ui
