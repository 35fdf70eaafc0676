// A gate a worker thread stops at until the test opens it: the test learns
// (with a timeout) that the thread arrived, changes the world, then lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vdr::test {

class Gate {
  public:
    // Called by the worker: counts the pass, tells the test, waits until open
    // (at most a minute, so that a failed test never hangs its worker).
    void pass() {
        std::unique_lock lock(m_);
        ++passes_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    }
    // False when no thread arrived within 20 s.
    [[nodiscard]] bool wait_entered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return passes_ > 0; });
    }
    void release() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    [[nodiscard]] std::size_t passes() {
        std::lock_guard lock(m_);
        return passes_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t passes_ = 0;
    bool open_ = false;
};

}  // namespace vdr::test
