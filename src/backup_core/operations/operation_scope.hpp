// The running operation of this thread: its options (console, cancellation,
// seams) and the facts its report is built from. The engine code reports
// into it as it goes; without an operation (the classic calls), nothing is
// recorded and nothing can be cancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "backup_core/operations/exclusion.hpp"
#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/stream/frame_peek.hpp"
#include "veldran/api.hpp"

namespace vdr::internal {

struct OperationFacts {
    OperationError error;  // the first failure classified
    // restore
    std::string final_folder;
    std::vector<std::string> stale_staging_removed;
    std::uint64_t members = 0;
    std::uint64_t user_files = 0;
    // restore and verification: plaintext or container bytes gone through
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    // backup
    std::string container_path;
    std::string backup_id;
    std::uint64_t container_size = 0;
    std::uint64_t files_written = 0;
    std::uint64_t bytes_written = 0;
    std::vector<std::string> excluded_folders;
    std::vector<std::string> folders_not_read;
    std::vector<std::string> exclusions_unmatched;
    // selective restore
    std::uint64_t members_skipped = 0;
    std::vector<std::string> links_outside_selection;
};

class MemberSelection;

struct OperationScope {
    const CancellationToken* cancel = nullptr;
    ConsoleSink console;  // empty: the process-wide sink
    MountRunner mount_runner;
    CreationStepObserver creation_observer;
    bool replace_existing = true;      // backup: the container may replace a file in place
    ProgressCallback verify_progress;  // verification's snapshots
    std::shared_ptr<const ExclusionRules> exclusions;  // backup; empty: the default rules
    std::shared_ptr<const MemberSelection> selection;  // restore; empty: every member
    OperationFacts facts;
};

// The operation this thread runs, or null.
[[nodiscard]] OperationScope* current_operation() noexcept;

// Makes `scope` this thread's operation (and its console this thread's
// console) for the lifetime of the object.
class ScopedOperation {
  public:
    explicit ScopedOperation(OperationScope& scope);
    ~ScopedOperation();
    ScopedOperation(const ScopedOperation&) = delete;
    ScopedOperation& operator=(const ScopedOperation&) = delete;

  private:
    OperationScope* previous_;
    const ConsoleSink* previous_console_;
    ScopedCancellation cancellation_;
};

// Records the failure of the current operation, unless one is recorded already.
void note_failure(ErrorCode code, std::string message, std::string detail = {});
void note_failure(OperationError error);
// Replaces the recorded failure's detail (the text the operation's console
// failure line carries).
void set_failure_detail(std::string detail);
// Records a failure from an exception (the one being handled when absent):
// cancellation, disk full, other system failures, cut or malformed streams.
void note_exception(const std::exception_ptr& e = std::current_exception());
// The same classification, without recording it.
[[nodiscard]] OperationError classify_exception(const std::exception_ptr& e);

// Records in the running operation's report why frame `index` did not
// authenticate: damage at that frame when a frame proves the password (one
// before it opened, or `second` opens), else a wrong password, worded for the
// case of a single frame where damage cannot be ruled out.
void note_authentication_failure(std::uint64_t index, SecondFrame second);

// A folder left out by the exclusion rules, once.
void note_excluded_folder(const std::string& path);
// A folder of the source that could not be listed, once.
void note_unreadable_folder(const std::string& path);

}  // namespace vdr::internal
