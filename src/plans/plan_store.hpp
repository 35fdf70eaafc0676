// The plans file: $XDG_CONFIG_HOME/veldran/plans.json (~/.config/veldran/ by
// default), one object {"version": 1, "plans": [...], "state": {NAME: ...}}.
// Every change takes an exclusive lock on "plans.json.lock", reads the file
// afresh, changes it and puts the new text in place atomically (written beside
// it, flushed, renamed over it). A file that cannot be read as plans is never
// lost: it is moved aside to "plans.json.damaged-{YYYYMMDD_HHMMSS}" and the
// store starts from no plans, saying where the old file went.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plans/plan.hpp"

namespace vdr::plans {

// $XDG_CONFIG_HOME/veldran (when absolute), else $HOME/.config/veldran.
[[nodiscard]] std::string config_folder();
// config_folder() + "/plans.json"
[[nodiscard]] std::string default_plans_file();

struct PlanEntry {
    Plan plan;
    PlanState state;
};

struct PlanBook {
    std::vector<PlanEntry> entries;
    // Set when the file was damaged: a French message naming where it was moved.
    std::optional<std::string> damage_notice;

    [[nodiscard]] PlanEntry* find(std::string_view name);
    [[nodiscard]] const PlanEntry* find(std::string_view name) const;
};

// A failure to read or write the plans file (French message).
class PlanStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class PlanStore {
  public:
    explicit PlanStore(std::string file = default_plans_file(), const Clock* clock = nullptr);

    [[nodiscard]] const std::string& file() const noexcept { return file_; }

    // The plans as the file holds them now (under the lock).
    [[nodiscard]] PlanBook load() const;
    // The same, but when there is no plans file, no plans and nothing created
    // (no folder, no lock file): for readers that only show the plans.
    [[nodiscard]] PlanBook load_if_present() const;
    // Reads, hands the plans to `change`, and writes them back when it returns
    // true; all under the lock. Returns the plans as written (or read).
    PlanBook update(const std::function<bool(PlanBook&)>& change) const;

  private:
    std::string file_;
    const Clock* clock_;
};

// An exclusive advisory lock on a file (created when missing), released when
// the object goes. `wait` false: absent when another holder has it.
class FileLock {
  public:
    [[nodiscard]] static std::optional<FileLock> acquire(const std::string& path, bool wait);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Writes `text` to `path` atomically (mode 0600): beside it, flushed, renamed
// over it, the folder flushed. Throws PlanStoreError.
void write_file_atomically(const std::string& path, const std::string& text);

// Creates a folder and its parents (mode 0700 for those it creates).
void make_folders(const std::string& path);

}  // namespace vdr::plans
