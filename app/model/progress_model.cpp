/*
 * Folds the progress events of one operation into a context and copies the result out as a
 * snapshot. apply() accepts only events that carry the context's id, keeps earlier values where an
 * event says nothing, and freezes the context at a terminal phase. Around it stand the text names
 * of the enumerators and the table of fields that each operation type can fill.
 */
#include "model/progress_model.hpp"

#include <chrono>
#include <utility>

namespace vdr::ui {

// The switch has no default, so a compiler can warn when a new enumerator lacks its name. A value
// outside the enumeration falls through to the empty view. The three overloads below work the same
// way.
std::string_view value_of(OperationType type) noexcept {
    switch (type) {
        case OperationType::BACKUP:
            return "backup";
        case OperationType::RESTORE:
            return "restore";
        case OperationType::VERIFY:
            return "verify";
        case OperationType::EXPORT:
            return "export";
        case OperationType::IMPORT:
            return "import";
        case OperationType::MAINTENANCE:
            return "maintenance";
    }
    return {};
}

std::string_view value_of(Phase phase) noexcept {
    switch (phase) {
        case Phase::PREPARING:
            return "preparing";
        case Phase::SCANNING:
            return "scanning";
        case Phase::COUNTING:
            return "counting";
        case Phase::COMPRESSING:
            return "compressing";
        case Phase::DEDUPLICATING:
            return "deduplicating";
        case Phase::ENCRYPTING:
            return "encrypting";
        case Phase::DECRYPTING:
            return "decrypting";
        case Phase::WRITING:
            return "writing";
        case Phase::VERIFYING:
            return "verifying";
        case Phase::CLEANING:
            return "cleaning";
        case Phase::COMPLETED:
            return "completed";
        case Phase::FAILED:
            return "failed";
        case Phase::CANCELLED:
            return "cancelled";
    }
    return {};
}

std::string_view value_of(Severity severity) noexcept {
    switch (severity) {
        case Severity::INFO:
            return "info";
        case Severity::WARNING:
            return "warning";
        case Severity::ERROR:
            return "error";
        case Severity::CRITICAL:
            return "critical";
    }
    return {};
}

std::string_view value_of(EventType type) noexcept {
    switch (type) {
        case EventType::PROGRESS:
            return "progress";
        case EventType::PHASE_CHANGE:
            return "phase_change";
        case EventType::STATUS:
            return "status";
        case EventType::WARNING:
            return "warning";
        case EventType::ERROR:
            return "error";
        case EventType::COMPLETION:
            return "completion";
    }
    return {};
}

OperationCapabilities OperationCapabilities::for_operation(OperationType type) noexcept {
    switch (type) {
        case OperationType::BACKUP:
        case OperationType::RESTORE:
            // Positional, in member order: file count, byte count, speed, remaining time, archive
            // name, integrity check. A member inserted among them shifts the meaning of this list.
            return {true, true, true, true, true, true};
        case OperationType::VERIFY:
            // Members not named here stay false: a verification has no byte count, speed or
            // remaining time.
            return {.supports_file_count = true,
                    .supports_archive_name = true,
                    .supports_integrity_check = true};
        case OperationType::EXPORT:
        case OperationType::IMPORT:
        case OperationType::MAINTENANCE:
            break;
    }
    return {};
}

double now_epoch_seconds() noexcept {
    using namespace std::chrono;
    // A duration in double keeps the fraction of a second that a whole-second cast would drop.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

OperationContext::OperationContext(std::string id, OperationType type)
    : operation_id(std::move(id)),
      operation_type(type),
      capabilities(OperationCapabilities::for_operation(type)) {}

namespace {
// Presence alone decides: 0, "" and false replace what was there.
template <typename T>
void merge(std::optional<T>& into, const std::optional<T>& from) {
    if (from.has_value()) into = from;
}
}  // namespace

bool OperationContext::apply(const ProgressEvent& event) {
    // Tested before anything is written, so an event arriving after the end cannot alter the final
    // state.
    if (frozen_) return false;
    if (event.operation_id != operation_id) return false;
    // The start is the first accepted event's own timestamp, not the time of this call.
    if (!started_at_.has_value()) started_at_ = event.timestamp;

    // Phase and severity have a value in each event and so replace the old ones: after a WARNING,
    // an event left at the default severity brings the context back to INFO.
    phase = event.phase;
    merge(status, event.status);
    severity = event.severity;
    // Optional fields change only when given: an event with files_processed = 12 alone leaves a
    // files_total of 40 from an earlier one in place.
    merge(progress_percent, event.progress_percent);
    merge(files_processed, event.files_processed);
    merge(files_total, event.files_total);
    merge(bytes_processed, event.bytes_processed);
    merge(bytes_total, event.bytes_total);
    merge(instant_speed, event.instant_speed);
    merge(average_speed, event.average_speed);
    merge(elapsed_time, event.elapsed_time);
    merge(remaining_time, event.remaining_time);
    merge(current_file, event.current_file);
    merge(archive_name, event.archive_name);
    merge(destination, event.destination);
    merge(integrity_status, event.integrity_status);
    merge(verification_status, event.verification_status);
    merge(error, event.error);
    merge(warning, event.warning);
    merge(completion_time, event.completion_time);
    merge(success, event.success);

    // Stored as received, not merged: a field absent from this event is absent here even when the
    // context still holds a value for it.
    last_event_ = event;
    // The terminal event itself has been merged in full; only those after it are refused.
    if (phase.has_value() && is_terminal(*phase)) frozen_ = true;
    return true;
}

OperationSnapshot OperationContext::snapshot() const {
    // Designated initializers must follow the declaration order of OperationSnapshot, and a member
    // left out silently takes its default. A new field therefore needs its line here as well as
    // its merge in apply(). The copy does not follow later events.
    return OperationSnapshot{
        .operation_id = operation_id,
        .operation_type = operation_type,
        .capabilities = capabilities,
        .phase = phase,
        .status = status,
        .severity = severity,
        .progress_percent = progress_percent,
        .files_processed = files_processed,
        .files_total = files_total,
        .bytes_processed = bytes_processed,
        .bytes_total = bytes_total,
        .instant_speed = instant_speed,
        .average_speed = average_speed,
        .elapsed_time = elapsed_time,
        .remaining_time = remaining_time,
        .current_file = current_file,
        .archive_name = archive_name,
        .destination = destination,
        .integrity_status = integrity_status,
        .verification_status = verification_status,
        .error = error,
        .warning = warning,
        .completion_time = completion_time,
        .success = success,
        .is_frozen = frozen_,
        .operation_started_at = started_at_,
    };
}

}  // namespace vdr::ui
