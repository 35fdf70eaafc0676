// Temporary files that only their own writer ever uses: "{final}.tmp" is
// created exclusively and locked for as long as it is written, so that two
// writers aiming at the same file never share one, and a file planted under
// that name is never written into.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "backup_core/platform/file_io.hpp"

namespace vdr {

// Told when this process starts (`owned` true) and stops owning a temporary
// file, so that a front end can remove it should a signal end the process.
// Called on the writer's thread; the end is told just before the file is
// renamed or removed. Returns the previous listener.
using OwnedTempListener =
    std::function<void(const std::string& path, dev_t dev, ino_t ino, bool owned)>;
OwnedTempListener set_owned_temp_listener(OwnedTempListener listener);

namespace internal {

class ExclusiveTempFile {
  public:
    // Creates `path` exclusively (never through a link; `mode` reduced by the
    // umask) and takes an exclusive advisory lock on it that lasts as long as
    // the object. A file already there is removed and replaced only when it
    // is a regular file of this user that nobody holds locked: the leftover
    // of an interrupted run. Raises TempFileConflictError, without writing
    // into it, for one that a live writer holds (the message begins with
    // `busy_text`), for a link, a FIFO, a folder, another user's file, and
    // when the file system cannot tell a live writer from a leftover.
    [[nodiscard]] static ExclusiveTempFile create(std::string path, int mode,
                                                  std::string_view busy_text);

    // Removes the file unless it was committed, provided its name still
    // leads to it.
    ~ExclusiveTempFile();
    ExclusiveTempFile(const ExclusiveTempFile&) = delete;
    ExclusiveTempFile& operator=(const ExclusiveTempFile&) = delete;
    ExclusiveTempFile(ExclusiveTempFile&&) = delete;
    ExclusiveTempFile& operator=(ExclusiveTempFile&&) = delete;

    [[nodiscard]] File& file() noexcept { return file_; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    using StepHook = std::function<void(std::string_view step, const std::string& path)>;
    // Flushes the file to stable storage, checks that its name still leads
    // to it, renames it over `dest` while the lock is still held, and
    // closes it. `step` sees "sync_file" (with the temporary path) and
    // "rename" (with `dest`) as they come.
    void commit(const std::string& dest, const StepHook& step = {});
    // The same, except that nothing standing at `dest` is ever replaced
    // (publish_file_exclusive): false when `dest` is taken, the temporary
    // file then staying uncommitted (removed with the object).
    [[nodiscard]] bool commit_new(const std::string& dest, const StepHook& step = {});

  private:
    ExclusiveTempFile(std::string path, File file, dev_t dev, ino_t ino);
    [[nodiscard]] bool name_is_ours() const noexcept;
    void prepare_commit(const StepHook& step);
    void announce_end() noexcept;

    std::string path_;
    File file_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool announced_ = false;
    bool committed_ = false;
};

}  // namespace internal
}  // namespace vdr
