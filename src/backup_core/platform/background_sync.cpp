/*
 * Flushes a file from a second thread while its writer carries on. written() records the total and
 * wakes run() when a full step is due; finish() joins the thread before it reads the error kept.
 */
#include "backup_core/platform/background_sync.hpp"

#include <unistd.h>

#include <cerrno>

#include "backup_core/platform/errors.hpp"

namespace vdr {

// A step of 0 becomes 1, or run() would flush endlessly with nothing new written.
BackgroundSync::BackgroundSync(int fd, std::string path, std::uint64_t step, SyncFn sync)
    : fd_(fd),
      path_(std::move(path)),
      step_(step == 0 ? 1 : step),
      sync_(sync ? std::move(sync) : SyncFn([](int f) { return ::fdatasync(f); })),
      cancel_(internal::current_cancellation()) {
    thread_ = std::thread([this] { run(); });
}

BackgroundSync::~BackgroundSync() {
    {
        MutexLock lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundSync::written(std::uint64_t total) {
    bool wake = false;
    {
        MutexLock lock(m_);
        written_ = total;
        wake = !busy_ && written_ >= flushed_ + step_ && !cancelled();
    }
    if (wake) cv_.notify_one();
}

void BackgroundSync::run() {
    MutexLock lock(m_);
    for (;;) {
        while (!stop_ && written_ < flushed_ + step_) lock.wait(cv_);
        if (stop_ || cancelled()) return;  // the file will not be kept
        // Set before the flush, so bytes written during it count towards the next. With a step of
        // 100 and 250 written, the next flush waits for 350.
        flushed_ = written_;
        busy_ = true;
        lock.unlock();
        const int rc = sync_(fd_);
        // Read before relocking, which could change errno.
        const int err = rc == 0 ? 0 : errno;
        lock.lock();
        busy_ = false;
        ++flushes_;
        if (err != 0 && error_ == 0) error_ = err;
    }
}

void BackgroundSync::finish() {
    {
        MutexLock lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    int error = 0;
    {
        MutexLock lock(m_);
        error = error_;
    }
    if (error != 0) throw_errno("synchronisation de " + path_, error);
}

unsigned BackgroundSync::flushes() const {
    MutexLock lock(m_);
    return flushes_;
}

}  // namespace vdr
