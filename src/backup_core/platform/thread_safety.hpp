// Clang's thread-safety analysis (-Wthread-safety): attributes that say which
// mutex guards which member, and a mutex and lock that carry them. Other
// compilers see plain std::mutex and std::unique_lock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define VDR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VDR_THREAD_ANNOTATION(x)
#endif

#define VDR_CAPABILITY(x) VDR_THREAD_ANNOTATION(capability(x))
#define VDR_SCOPED_CAPABILITY VDR_THREAD_ANNOTATION(scoped_lockable)
#define VDR_GUARDED_BY(x) VDR_THREAD_ANNOTATION(guarded_by(x))
#define VDR_PT_GUARDED_BY(x) VDR_THREAD_ANNOTATION(pt_guarded_by(x))
#define VDR_REQUIRES(...) VDR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VDR_ACQUIRE(...) VDR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VDR_RELEASE(...) VDR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VDR_EXCLUDES(...) VDR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VDR_NO_THREAD_SAFETY_ANALYSIS VDR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vdr {

class VDR_CAPABILITY("mutex") Mutex {
  public:
    void lock() VDR_ACQUIRE() { m_.lock(); }
    void unlock() VDR_RELEASE() { m_.unlock(); }
    // For MutexLock only.
    [[nodiscard]] std::mutex& native() noexcept { return m_; }

  private:
    std::mutex m_;
};

// Holds a Mutex for its lifetime (or until unlock()). Waits on a condition
// variable with the mutex held before and after: write them as loops,
// `while (!ready) lock.wait(cv);`, so that the analysis sees every guarded
// read under the lock.
class VDR_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& m) VDR_ACQUIRE(m) : lock_(m.native()) {}
    ~MutexLock() VDR_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() VDR_ACQUIRE() { lock_.lock(); }
    void unlock() VDR_RELEASE() { lock_.unlock(); }
    void wait(std::condition_variable& cv) { cv.wait(lock_); }

  private:
    std::unique_lock<std::mutex> lock_;
};

// A value read, replaced or used as a whole under a mutex of its own: the
// process-wide hooks (console sink, test seams).
template <class T>
class LockedValue {
  public:
    [[nodiscard]] T get() VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        return value_;
    }
    // Puts `v` in place; the previous value.
    T exchange(T v) VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        T previous = std::move(value_);
        value_ = std::move(v);
        return previous;
    }
    // Calls `f(value)` with the mutex held.
    template <class F>
    decltype(auto) with(F&& f) VDR_EXCLUDES(m_) {
        MutexLock lock(m_);
        return std::forward<F>(f)(value_);
    }

  private:
    Mutex m_;
    T value_ VDR_GUARDED_BY(m_){};
};

}  // namespace vdr
