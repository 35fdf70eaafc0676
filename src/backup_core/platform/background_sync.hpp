// Makes a file being written durable little by little, on a thread of its
// own: every `step` bytes written, the data written so far is flushed to
// stable storage while writing goes on. The final sync before the file counts
// as done then has only the last part left to wait for, instead of the whole
// file (on a virtual disk, a flush can cost as much as writing the data).
//
// A flush that fails is kept and raised by finish(): the kernel reports a
// write-back error once per open file, so the final sync alone could miss it.
//
// Once the operation that created it is cancelled (the token of its thread
// at construction), no new flush starts: the file is about to be removed.
// A flush already inside fdatasync cannot be interrupted; it covers at most
// the data written since the previous one (a step), most of it already on
// its way to the disk through the write-out the file starts as it is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/thread_safety.hpp"

namespace vdr {

class BackgroundSync {
  public:
    using SyncFn = std::function<int(int)>;  // returns 0 or -1 with errno, like fdatasync

    BackgroundSync(int fd, std::string path, std::uint64_t step, SyncFn sync = {});
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

    // `total` bytes have been written so far.
    void written(std::uint64_t total);
    // Stops the thread (after a flush in progress); raises IoError for the
    // first flush that failed. Idempotent.
    void finish();
    // Flushes made so far (for tests).
    [[nodiscard]] unsigned flushes() const;

  private:
    void run();
    [[nodiscard]] bool cancelled() const noexcept { return cancel_ && cancel_->cancelled(); }

    const int fd_;
    const std::string path_;
    const std::uint64_t step_;
    const SyncFn sync_;
    const std::optional<CancellationToken> cancel_;
    mutable Mutex m_;
    std::condition_variable cv_;
    std::uint64_t written_ VDR_GUARDED_BY(m_) = 0;
    std::uint64_t flushed_ VDR_GUARDED_BY(m_) = 0;  // bytes covered by the last flush started
    unsigned flushes_ VDR_GUARDED_BY(m_) = 0;
    int error_ VDR_GUARDED_BY(m_) = 0;
    bool stop_ VDR_GUARDED_BY(m_) = false;
    bool busy_ VDR_GUARDED_BY(m_) = false;
    std::thread thread_;
};

}  // namespace vdr
