#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "backup_core/background_sync.hpp"
#include "backup_core/errors.hpp"

namespace vdr {
namespace {

// Waits until `done` holds (the flusher runs on its own thread).
template <typename Pred>
bool eventually(Pred done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

TEST(BackgroundSync, FlushesOnceAStepIsWrittenNotBefore) {
    std::atomic<int> calls{0};
    BackgroundSync s(42, "/x", 100, [&](int fd) {
        EXPECT_EQ(fd, 42);
        ++calls;
        return 0;
    });
    s.written(99);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0);
    s.written(100);
    EXPECT_TRUE(eventually([&] { return s.flushes() == 1; }));
    s.written(150);  // less than a step since the last flush
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.flushes(), 1u);
    s.written(230);
    EXPECT_TRUE(eventually([&] { return s.flushes() == 2; }));
    EXPECT_NO_THROW(s.finish());
    EXPECT_NO_THROW(s.finish());
    EXPECT_EQ(calls.load(), 2);
}

TEST(BackgroundSync, AFailedFlushIsRaisedAtTheEnd) {
    // The kernel reports a write-back error once: the final sync of the file
    // may succeed after a background flush failed, so the failure is kept.
    std::atomic<int> calls{0};
    BackgroundSync s(3, "/backups/b.orxh.tmp", 10, [&](int) {
        errno = (++calls == 1) ? EIO : 0;
        return calls == 1 ? -1 : 0;
    });
    s.written(10);
    ASSERT_TRUE(eventually([&] { return s.flushes() == 1; }));
    s.written(20);
    ASSERT_TRUE(eventually([&] { return s.flushes() == 2; }));  // a later flush succeeds
    try {
        s.finish();
        ADD_FAILURE() << "failure not raised";
    } catch (const IoError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("synchronisation de /backups/b.orxh.tmp"), std::string::npos) << what;
        EXPECT_NE(what.find("[errno 5]"), std::string::npos) << what;
    }
}

TEST(BackgroundSync, StopsWhileAFlushIsInProgress) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    {
        BackgroundSync s(3, "/x", 1, [&](int) {
            entered = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        });
        s.written(5);
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        std::thread unblock([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release = true;
        });
        s.finish();  // waits for the flush in progress
        EXPECT_TRUE(release.load());
        unblock.join();
    }
}

}  // namespace
}  // namespace vdr
