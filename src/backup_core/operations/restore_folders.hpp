// Where a restore writes: the final folder it creates, and the private staging
// folder beside it that is renamed into place once everything is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vdr {

// output_dir itself when its last name is the container's base name or begins
// with it and "_"; otherwise a subfolder named after the container.
[[nodiscard]] std::string final_restore_folder(const std::string& abs_backup,
                                               const std::string& abs_output);

// A new folder "<parent>/.veldran_restore_staging_<base>_<8 random>" with
// owner-only access; the name is drawn again while it is taken. Inside a
// StagingLockScope the folder is locked (flock) until the scope ends, which
// tells a live restore's staging folder from one left by a killed run.
// Before creating it, removes the stale staging folders of `parent`
// (remove_stale_staging_folders).
[[nodiscard]] std::string create_staging_folder(const std::string& parent, const std::string& base);

// Removes from `parent` the staging folders that a restore killed on the way
// left behind (decrypted files): folders of this naming, of this user, that
// nobody holds locked. Prints one line per folder removed and records it in
// the running operation; returns their paths. Never throws.
std::vector<std::string> remove_stale_staging_folders(const std::string& parent) noexcept;

// Keeps the locks of the staging folders created on this thread while it
// lives: one restore. Nests.
class StagingLockScope {
  public:
    StagingLockScope() noexcept;
    ~StagingLockScope();
    StagingLockScope(const StagingLockScope&) = delete;
    StagingLockScope& operator=(const StagingLockScope&) = delete;

  private:
    std::size_t mark_;
};

}  // namespace vdr
