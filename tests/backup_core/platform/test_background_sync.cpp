#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup_core/platform/background_sync.hpp"
#include "backup_core/platform/errors.hpp"

namespace vdr {
namespace {

using namespace std::chrono_literals;

// What the flusher thread did, for the test thread to wait on.
struct FlushLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint64_t> levels;  // bytes the test had written when each flush ran
    std::atomic<std::uint64_t> level{0};

    int record() {
        std::lock_guard lock(m);
        levels.push_back(level.load());
        cv.notify_all();
        return 0;
    }
    [[nodiscard]] bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return levels.size() >= n; });
    }
};

TEST(BackgroundSync, FlushesOnceAStepIsWrittenNotBefore) {
    FlushLog log;
    BackgroundSync s(42, "/x", 100, [&](int fd) {
        EXPECT_EQ(fd, 42);
        return log.record();
    });
    for (std::uint64_t total : {99, 100}) {
        log.level = total;
        s.written(total);
    }
    ASSERT_TRUE(log.wait_for(1));
    for (std::uint64_t total : {150, 230}) {  // 150: less than a step since the last flush
        log.level = total;
        s.written(total);
    }
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_NO_THROW(s.finish());
    EXPECT_NO_THROW(s.finish());
    // A flush taken before its step would show the level it was taken at.
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.levels, (std::vector<std::uint64_t>{100, 230}));
    EXPECT_EQ(s.flushes(), 2u);
}

TEST(BackgroundSync, AFailedFlushIsRaisedAtTheEnd) {
    // The kernel reports a write-back error once: the final sync of the file
    // may succeed after a background flush failed, so the failure is kept.
    FlushLog log;
    BackgroundSync s(3, "/backups/b.orxh.tmp", 10, [&](int) {
        const bool first = [&] {
            std::lock_guard lock(log.m);
            return log.levels.empty();
        }();
        log.record();
        errno = first ? EIO : 0;
        return first ? -1 : 0;
    });
    s.written(10);
    ASSERT_TRUE(log.wait_for(1));
    s.written(20);
    ASSERT_TRUE(log.wait_for(2));  // a later flush succeeds
    try {
        s.finish();
        ADD_FAILURE() << "failure not raised";
    } catch (const IoError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("synchronisation de /backups/b.orxh.tmp"), std::string::npos) << what;
        EXPECT_NE(what.find("[errno 5]"), std::string::npos) << what;
    }
}

TEST(BackgroundSync, FinishWaitsForAFlushInProgress) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<bool> completed{false};
    std::atomic<bool> completed_when_finished{false};
    BackgroundSync s(3, "/x", 1, [&](int) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        completed = true;
        return 0;
    });
    s.written(5);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    std::thread finisher([&] {
        s.finish();
        completed_when_finished = completed.load();
    });
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    finisher.join();
    EXPECT_TRUE(completed_when_finished.load());
}

}  // namespace
}  // namespace vdr
