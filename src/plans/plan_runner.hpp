// One run of a plan on the engine: checks that need no writing (source,
// destination mounted and marked, destination outside the source, the
// password against the plan's newest container, room for the new one),
// the backup "{plan}_{YYYYMMDD_HHMMSS}.orxh", its verification, the plan's
// retention, and the outcome recorded in the plans file. Two runs of one plan
// never overlap: the second finds the plan's run lock taken and stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plans/clock.hpp"
#include "plans/free_space.hpp"
#include "plans/plan.hpp"
#include "plans/plan_store.hpp"
#include "plans/remote_copies.hpp"
#include "plans/retention.hpp"
#include "veldran/api.hpp"
#include "veldran/front_end.hpp"

namespace vdr::plans {

// The file a destination folder holds once a plan has been set on it: a
// folder without it is taken for the empty mount point of a drive that is
// not there, and nothing is written in it.
inline constexpr std::string_view DESTINATION_MARK = ".veldran-destination";

enum class RunStatus {
    Succeeded,
    Incomplete,      // a container is written, but files were left out or the history not saved
    AlreadyRunning,  // another run of the plan holds its lock: nothing done
    Failed,
};

enum class FailureCause {
    None,
    SourceMissing,
    DestinationMissing,  // the folder or its mark is missing: a drive not mounted
    DestinationInsideSource,
    SecretUnavailable,  // no password could be had from the secret store
    WrongPassword,      // the password does not open the plan's newest container
    InsufficientSpace,
    ContainerExists,
    BackupFailed,  // see RunOutcome::engine_error
    VerifyFailed,
    Cancelled,
};

[[nodiscard]] std::string_view cause_word(FailureCause cause) noexcept;

struct RunOutcome {
    RunStatus status = RunStatus::Failed;
    FailureCause cause = FailureCause::None;
    std::string message;  // French, for a person
    vdr::ErrorCode engine_error = vdr::ErrorCode::None;
    std::string container;  // absolute path of the container written
    std::uint64_t size = 0;
    double duration = 0;
    bool verified = false;
    std::uint64_t needed_bytes = 0;  // InsufficientSpace
    std::uint64_t free_bytes = 0;
    std::vector<std::string> files_not_archived;
    std::vector<std::string> removed;   // containers removed by the retention policy
    std::vector<std::string> warnings;  // French: what went wrong after the container was safe
    std::vector<CopyOutcome> copies;    // one per off-site destination, in the plan's order
    std::int64_t finished_at = 0;
};

struct RunEnvironment {
    const Clock* clock = nullptr;  // null: the system clock
    std::string history_file;      // the shared history
    std::string lock_folder;       // where the plans' run locks live
    SpaceProbe space;              // empty: statvfs
    vdr::ConsoleLineSink console;  // the engine's lines; empty: dropped
    vdr::ProgressCallback progress;
    vdr::CancellationToken cancel;
    const PlanStore* store = nullptr;  // where the outcome is recorded; null: nowhere
    std::string rclone;                // the rclone program (empty: $VDR_RCLONE, else "rclone")
    std::string bandwidth;             // --bwlimit for this run (empty: the plan's)
    // Bytes sent of the transfer running to an off-site destination ("REMOTE:path").
    std::function<void(const std::string& location, std::uint64_t done, std::uint64_t total)>
        copy_progress;
};

// Runs the plan with its password. Never throws.
[[nodiscard]] RunOutcome run_plan(const Plan& plan, const vdr::SecretString& password,
                                  const RunEnvironment& env);

// Records a failure that happened before run_plan could start (no password).
void record_failure(const PlanStore& store, const std::string& plan, FailureCause cause,
                    const std::string& message, std::int64_t at);

// The files of the plan's folder that carry its container names, with what
// the history says of each.
[[nodiscard]] std::vector<ContainerFile> plan_containers(const Plan& plan,
                                                         const std::string& history_file);

struct PruneResult {
    std::vector<RetentionDecision> decisions;  // newest first
    std::vector<std::string> removed;
    std::vector<std::string> problems;  // French
};
// Applies (or, dry, only tells) the plan's retention policy.
[[nodiscard]] PruneResult prune_plan(const Plan& plan, const std::string& history_file,
                                     bool dry_run);

// Why a plan cannot be saved as given (French), or absent: the name, the
// source and destination (absolute, destination a folder outside a folder
// source).
[[nodiscard]] std::optional<std::string> plan_problem(const Plan& plan);

// Marks a destination folder as a plan's (DESTINATION_MARK); false when it cannot.
[[nodiscard]] bool mark_destination(const std::string& folder, std::string& problem);

}  // namespace vdr::plans
