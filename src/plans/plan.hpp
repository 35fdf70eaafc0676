// A backup plan: what to back up, where, when, and how many containers to
// keep; and what its runs left behind (last success, last failure).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plans/clock.hpp"

namespace vdr::plans {

enum class Frequency { Manual, Hourly, Daily, Weekly };

struct Schedule {
    Frequency frequency = Frequency::Manual;
    int hour = 2;     // Daily, Weekly: the local time of the run
    int minute = 0;   // every frequency but Manual (Hourly: the minute past each hour)
    int weekday = 0;  // Weekly: 0 Monday .. 6 Sunday
};

// Keep the last N containers, and the newest of each of the last N days,
// weeks (Monday to Sunday) and months that hold one. All zero: keep everything.
struct RetentionPolicy {
    int keep_last = 0;
    int keep_daily = 0;
    int keep_weekly = 0;
    int keep_monthly = 0;
    [[nodiscard]] bool keeps_everything() const noexcept {
        return keep_last <= 0 && keep_daily <= 0 && keep_weekly <= 0 && keep_monthly <= 0;
    }
};

// Further places that keep a copy of each of a plan's containers.
struct Destination {
    enum class Kind { LocalFolder, Rclone };
    Kind kind = Kind::LocalFolder;
    std::string location;  // LocalFolder: an absolute folder; Rclone: "REMOTE:path"
};

struct Plan {
    std::string name;
    std::string source;                           // folder, file or pattern, absolute
    std::string destination;                      // absolute folder holding the containers
    std::vector<Destination> extra_destinations;  // Rclone: off-site copies
    bool default_excludes = true;
    std::vector<std::string> excludes;
    Schedule schedule;
    RetentionPolicy retention;
    bool verify_after = true;
    std::int64_t created_at = 0;  // seconds since 1970
    std::string bandwidth;        // rclone's --bwlimit for the off-site copies (empty: none)
};

// What the runs of a plan left behind.
struct RunSuccess {
    std::int64_t at = 0;  // end of the run
    std::string container;
    std::uint64_t size = 0;
    double duration = 0;
    bool verified = false;
};
struct RunFailure {
    std::int64_t at = 0;
    std::string cause;    // a stable word ("source_missing", ...)
    std::string message;  // French
};
// What the runs left on one off-site destination.
struct CopyState {
    std::string location;  // Destination::location
    // The newest copy checked there.
    std::optional<std::int64_t> last_copy_at;
    std::string last_container;  // file name
    std::uint64_t last_size = 0;
    // The plan's containers checked there (file names): the only ones its
    // retention may remove.
    std::vector<std::string> checked;
    std::optional<RunFailure> last_failure;  // the last run that could not copy there
};
struct PlanState {
    std::optional<RunSuccess> last_success;
    std::optional<RunFailure> last_failure;
    // Events already told to the user (a desktop notification), so that each is told once.
    std::optional<std::int64_t> failure_notified;  // RunFailure::at of the last told failure
    std::optional<std::int64_t> overdue_notified;  // overdue since ... told
    std::vector<CopyState> copies;                 // one per off-site destination
    [[nodiscard]] CopyState* copy(std::string_view location);
    [[nodiscard]] const CopyState* copy(std::string_view location) const;
};

// ---- names ----

// Why a plan name cannot be used (French), or absent when it can: 1 to 64
// characters, letters, digits, "-", "_" and "." only, not beginning with "."
// or "-". The name goes into file names and unit names as it is.
[[nodiscard]] std::optional<std::string> name_problem(std::string_view name);

// "{plan}_{YYYYMMDD_HHMMSS}.orxh"
[[nodiscard]] std::string container_name(std::string_view plan, const CivilTime& when);
// The local time a plan's container name carries; absent when the name is
// not one of this plan's ("other_20260101_000000.orxh", "x.orxh", ...).
[[nodiscard]] std::optional<CivilTime> container_time(std::string_view plan,
                                                      std::string_view file_name);

// ---- schedules ----

// "lun".."dim" (also "lundi".."dimanche") -> 0..6.
[[nodiscard]] std::optional<int> parse_weekday(std::string_view text);
[[nodiscard]] std::string_view weekday_word(int weekday);
// "HH:MM" -> (hour, minute).
[[nodiscard]] std::optional<std::pair<int, int>> parse_time_of_day(std::string_view text);
[[nodiscard]] std::string describe(const Schedule& schedule);  // French
// Seconds between two runs; manual plans count as a week.
[[nodiscard]] std::int64_t period_seconds(const Schedule& schedule) noexcept;
// The first scheduled instant after `after`; absent for a manual plan.
[[nodiscard]] std::optional<std::int64_t> next_run(const Schedule& schedule, std::int64_t after,
                                                   const Clock& clock);

// "en retard": no run succeeded for twice the period, or for 7 days for a
// manual plan (counted from the plan's creation when none ever did).
[[nodiscard]] bool is_overdue(const Plan& plan, const PlanState& state, std::int64_t now) noexcept;
// Since when the plan is overdue (absent: it is not).
[[nodiscard]] std::optional<std::int64_t> overdue_since(const Plan& plan, const PlanState& state,
                                                        std::int64_t now) noexcept;

// ---- JSON ----

[[nodiscard]] nlohmann::ordered_json to_json(const Plan& plan);
[[nodiscard]] nlohmann::ordered_json to_json(const PlanState& state);
// Throws std::invalid_argument (French message) on a malformed object.
[[nodiscard]] Plan plan_from_json(const nlohmann::ordered_json& value);
[[nodiscard]] PlanState state_from_json(const nlohmann::ordered_json& value);

}  // namespace vdr::plans
