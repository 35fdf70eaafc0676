// Progress model of the user interface: immutable progress events folded into
// one freezable context per operation. Plain C++, no Qt: the producers build
// events on the user-interface thread, the views read snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vdr::ui {

enum class OperationType { BACKUP, RESTORE, VERIFY, EXPORT, IMPORT, MAINTENANCE };

enum class Phase {
    PREPARING,
    SCANNING,
    COUNTING,
    COMPRESSING,
    DEDUPLICATING,
    ENCRYPTING,
    DECRYPTING,
    WRITING,
    VERIFYING,
    CLEANING,
    COMPLETED,
    FAILED,
    CANCELLED,
};

enum class Severity { INFO, WARNING, ERROR, CRITICAL };

enum class EventType { PROGRESS, PHASE_CHANGE, STATUS, WARNING, ERROR, COMPLETION };

// The string value each member carries ("backup", "preparing", "info", ...).
[[nodiscard]] std::string_view value_of(OperationType type) noexcept;
[[nodiscard]] std::string_view value_of(Phase phase) noexcept;
[[nodiscard]] std::string_view value_of(Severity severity) noexcept;
[[nodiscard]] std::string_view value_of(EventType type) noexcept;

// True for COMPLETED, FAILED and CANCELLED only.
[[nodiscard]] constexpr bool is_terminal(Phase phase) noexcept {
    return phase == Phase::COMPLETED || phase == Phase::FAILED || phase == Phase::CANCELLED;
}

// Which fields an operation type can ever produce, so that a view can tell a
// figure that never exists from one that is not there yet.
struct OperationCapabilities {
    bool supports_file_count = false;
    bool supports_byte_count = false;
    bool supports_speed = false;
    bool supports_remaining_time = false;
    bool supports_archive_name = false;
    bool supports_integrity_check = false;

    [[nodiscard]] static OperationCapabilities for_operation(OperationType type) noexcept;
    friend bool operator==(const OperationCapabilities&, const OperationCapabilities&) = default;
};

// Seconds since the Unix epoch, wall clock.
[[nodiscard]] double now_epoch_seconds() noexcept;

// One moment of an operation. Build it with designated initializers; the four
// leading fields have no default and must be named. Never changed once built.
struct ProgressEvent {
    std::string operation_id;
    OperationType operation_type;
    Phase phase;
    EventType event_type;
    double timestamp = now_epoch_seconds();
    std::optional<std::string> status{};
    Severity severity = Severity::INFO;
    std::optional<int> progress_percent{};
    std::optional<std::int64_t> files_processed{};
    std::optional<std::int64_t> files_total{};
    std::optional<std::int64_t> bytes_processed{};
    std::optional<std::int64_t> bytes_total{};
    std::optional<double> instant_speed{};
    std::optional<double> average_speed{};
    std::optional<double> elapsed_time{};
    std::optional<double> remaining_time{};
    std::optional<std::string> current_file{};
    std::optional<std::string> archive_name{};
    std::optional<std::string> destination{};
    std::optional<std::string> integrity_status{};
    std::optional<std::string> verification_status{};
    std::optional<std::string> error{};
    std::optional<std::string> warning{};
    std::optional<double> completion_time{};
    std::optional<bool> success{};
};

// A flat copy of a context's state. The member order is the key order.
struct OperationSnapshot {
    std::string operation_id;
    OperationType operation_type = OperationType::BACKUP;
    OperationCapabilities capabilities;
    std::optional<Phase> phase;
    std::optional<std::string> status;
    Severity severity = Severity::INFO;
    std::optional<int> progress_percent;
    std::optional<std::int64_t> files_processed;
    std::optional<std::int64_t> files_total;
    std::optional<std::int64_t> bytes_processed;
    std::optional<std::int64_t> bytes_total;
    std::optional<double> instant_speed;
    std::optional<double> average_speed;
    std::optional<double> elapsed_time;
    std::optional<double> remaining_time;
    std::optional<std::string> current_file;
    std::optional<std::string> archive_name;
    std::optional<std::string> destination;
    std::optional<std::string> integrity_status;
    std::optional<std::string> verification_status;
    std::optional<std::string> error;
    std::optional<std::string> warning;
    std::optional<double> completion_time;
    std::optional<bool> success;
    bool is_frozen = false;
    std::optional<double> operation_started_at;
};

// The accumulated state of one operation. Passive: it notifies nobody and is
// used on the user-interface thread only. Once a terminal phase has been
// applied it ignores every later event.
class OperationContext {
  public:
    OperationContext(std::string operation_id, OperationType operation_type);

    const std::string operation_id;
    const OperationType operation_type;
    const OperationCapabilities capabilities;

    // Accumulated fields; only apply() changes them.
    std::optional<Phase> phase;
    std::optional<std::string> status;
    Severity severity = Severity::INFO;
    std::optional<int> progress_percent;
    std::optional<std::int64_t> files_processed;
    std::optional<std::int64_t> files_total;
    std::optional<std::int64_t> bytes_processed;
    std::optional<std::int64_t> bytes_total;
    std::optional<double> instant_speed;
    std::optional<double> average_speed;
    std::optional<double> elapsed_time;
    std::optional<double> remaining_time;
    std::optional<std::string> current_file;
    std::optional<std::string> archive_name;
    std::optional<std::string> destination;
    std::optional<std::string> integrity_status;
    std::optional<std::string> verification_status;
    std::optional<std::string> error;
    std::optional<std::string> warning;
    std::optional<double> completion_time;
    std::optional<bool> success;

    [[nodiscard]] bool is_frozen() const noexcept { return frozen_; }
    [[nodiscard]] const std::optional<ProgressEvent>& last_event() const noexcept {
        return last_event_;
    }
    [[nodiscard]] std::optional<double> operation_started_at() const noexcept {
        return started_at_;
    }

    // Merges one event; false when it was ignored (frozen, or another id).
    bool apply(const ProgressEvent& event);

    [[nodiscard]] OperationSnapshot snapshot() const;

  private:
    bool frozen_ = false;
    std::optional<ProgressEvent> last_event_;
    std::optional<double> started_at_;
};

}  // namespace vdr::ui
