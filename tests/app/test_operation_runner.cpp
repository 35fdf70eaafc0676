// The runner of one engine call: its reports coalesced, its outcome once and last,
// its token, and a second call refused while one runs.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "workflows/operation_runner.hpp"

namespace vdr::ui {
namespace {

vdr::OperationProgress report_of(int percent) {
    vdr::OperationProgress p;
    p.percent = percent;
    p.processed_bytes = percent;
    p.total_bytes = 100;
    return p;
}

// Many reports while the event loop is busy elsewhere reach the window as few
// signals, the latest one last, and all before the outcome.
TEST(OperationRunner, CoalescesReportsAndFinishesOnceAfterThem) {
    struct Case {
        int reports;
    };
    for (const Case c : {Case{0}, Case{1}, Case{5000}}) {
        OperationRunner runner;
        std::vector<int> order;  // percent of each progress; -1 for finished
        QObject::connect(&runner, &OperationRunner::progress,
                         [&](const vdr::OperationProgress& p) { order.push_back(p.percent); });
        QObject::connect(&runner, &OperationRunner::finished,
                         [&](const QVariant&) { order.push_back(-1); });
        QSignalSpy finished(&runner, &OperationRunner::finished);
        std::mutex m;
        std::condition_variable cv;
        bool reported = false;
        ASSERT_TRUE(runner.start([&, n = c.reports](const OperationRunner::Job& job) {
            for (int i = 1; i <= n; ++i) job.progress(report_of(i));
            {
                std::lock_guard lock(m);
                reported = true;
            }
            cv.notify_all();
            vdr::VerifyReport report;
            report.result = {true, "ok"};
            return QVariant::fromValue(report);
        }));
        EXPECT_TRUE(runner.running());
        {
            // The event loop stays still while the engine reports: a busy window.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reported; }));
        }
        ASSERT_TRUE(finished.wait(60000));
        EXPECT_FALSE(runner.running());
        ASSERT_EQ(finished.count(), 1) << c.reports;
        EXPECT_TRUE(finished.first().first().value<vdr::VerifyReport>().ok());
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), -1);
        const std::size_t progress_signals = order.size() - 1;
        if (c.reports == 0) {
            EXPECT_EQ(progress_signals, 0U);
        } else {
            // One queued delivery at a time: a burst arrives as its latest report.
            EXPECT_EQ(progress_signals, 1U) << c.reports;
            EXPECT_EQ(order[order.size() - 2], c.reports);
        }
    }
}

// The call's token is the runner's: cancel() stops a call that waits on it; a second
// start is refused while the first runs; a body that throws still finishes, empty.
TEST(OperationRunner, CancelsThroughItsTokenAndRunsOneCallAtATime) {
    OperationRunner runner;
    QSignalSpy finished(&runner, &OperationRunner::finished);
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool cancel_sent = false;
    ASSERT_TRUE(runner.start([&](const OperationRunner::Job& job) {
        {
            std::lock_guard lock(m);
            started = true;
        }
        cv.notify_all();
        // Held until the test has called cancel() (a minute at most), then reports
        // whether the cancellation reached this call's token.
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return cancel_sent; });
        return QVariant::fromValue(job.cancel.cancelled());
    }));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; }));
    }
    EXPECT_FALSE(runner.start([](const OperationRunner::Job&) { return QVariant(); }));
    EXPECT_FALSE(runner.cancel_requested());
    runner.cancel();
    {
        std::lock_guard lock(m);
        cancel_sent = true;
    }
    cv.notify_all();
    EXPECT_TRUE(runner.cancel_requested());
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_TRUE(finished.first().first().toBool());  // the body saw its token cancelled

    // The next call has a fresh token; a body that throws ends with an empty report.
    ASSERT_TRUE(runner.start([](const OperationRunner::Job& job) -> QVariant {
        if (!job.cancel.cancelled()) throw std::runtime_error("boom");
        return QVariant(true);
    }));
    EXPECT_FALSE(runner.cancel_requested());
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_EQ(finished.count(), 2);
    EXPECT_FALSE(finished.at(1).first().isValid());
}

}  // namespace
}  // namespace vdr::ui
