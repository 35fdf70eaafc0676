/*
 * Closes descriptors on a single worker thread fed by a queue. hand_over() starts the thread with
 * the first descriptor; run() takes them in order and closes each with the mutex released. wait()
 * watches the queue and busy_ together, and the destructor lets the queue drain before it joins.
 */
#include "backup_core/platform/background_close.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "backup_core/platform/thread_safety.hpp"

namespace vdr::internal {
namespace {

class Closer {
  public:
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
        std::thread thread;
        {
            MutexLock lock(m_);
            stop_ = true;
            // Taken out under the lock but joined after it is released, because run() needs the
            // mutex to finish.
            thread = std::move(thread_);
        }
        cv_.notify_all();
        if (thread.joinable()) thread.join();
    }

    void hand_over(UniqueFd fd) noexcept VDR_EXCLUDES(m_) {
        try {
            MutexLock lock(m_);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            queue_.push_back(std::move(fd));
        } catch (...) {
            return;  // `fd` closes here
        }
        cv_.notify_all();
    }

    void wait() noexcept VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        while (!queue_.empty() || busy_) lock.wait(cv_);
    }

  private:
    void run() VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        for (;;) {
            while (queue_.empty() && !stop_) lock.wait(cv_);
            if (queue_.empty()) return;  // stopping, nothing left
            UniqueFd fd = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // A slow close must not hold up hand_over(). Meanwhile the queue may be empty with
            // this descriptor still open, so busy_ keeps wait() waiting.
            lock.unlock();
            fd.reset();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    Mutex m_;
    std::condition_variable cv_;
    std::deque<UniqueFd> queue_ VDR_GUARDED_BY(m_);
    bool busy_ VDR_GUARDED_BY(m_) = false;
    bool stop_ VDR_GUARDED_BY(m_) = false;
    std::thread thread_ VDR_GUARDED_BY(m_);
};

Closer& closer() {
    static Closer instance;
    return instance;
}

}  // namespace

void close_in_background(UniqueFd fd) noexcept {
    closer().hand_over(std::move(fd));
}

void wait_for_background_closes() noexcept {
    closer().wait();
}

}  // namespace vdr::internal
