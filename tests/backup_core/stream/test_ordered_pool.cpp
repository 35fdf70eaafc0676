// The ordered worker pool, both fronts: results in input order whatever the
// workers' speed, never more items in flight than the bound, a failure in its
// place and nothing after it, and every worker joined on stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/stream/ordered_pool.hpp"
#include "support/gate.hpp"

namespace vdr {
namespace {

using internal::OrderedPool;
using Pool = OrderedPool<int, int>;

// Counts takes and hand-outs, and the most items ever taken and not handed out.
// The strict bound, with nothing consumed, is checked by StopsAndJoinsWhileFull.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int taken = 0;
    int handed = 0;
    int most_in_flight = 0;

    void on_take() {
        {
            std::lock_guard lock(m);
            ++taken;
            most_in_flight = std::max(most_in_flight, taken - handed);
        }
        cv.notify_all();
    }
    void on_hand_out() {
        std::lock_guard lock(m);
        ++handed;
    }
    // Waits (with a time limit) until `n` items were taken.
    bool wait_taken(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return taken >= n; });
    }
};

// Items 0..count-1; item i works out to i * 10. Odd items are made slow by
// spinning, so that later items often finish first.
Pool::WorkFn times_ten() {
    return [](unsigned, int& i) {
        volatile int spin = 0;
        if (i % 2 != 0)
            for (int k = 0; k < 20000; ++k) spin = spin + k;
        return i * 10;
    };
}

Pool::TakeFn count_to(int count, Counter& c, std::atomic<int>& next) {
    return [count, &c, &next]() -> std::optional<int> {
        const int i = next++;
        if (i >= count) return std::nullopt;
        c.on_take();
        return i;
    };
}

// Counts each hand-out as the consumer asks for it: the pool makes room as it
// hands a result out, before next() returns, so a take may come first.
std::vector<int> drain(Pool& pool, Counter& c) {
    std::vector<int> out;
    for (;;) {
        c.on_hand_out();
        auto r = pool.next();
        if (!r) break;
        out.push_back(*r);
    }
    return out;
}

struct Shape {
    int items;
    unsigned workers;
    std::size_t bound;
};

class OrderedPoolShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(OrderedPoolShapes, HandsOutEveryResultInOrderWithinTheBound) {
    const Shape s = GetParam();
    Counter c;
    std::atomic<int> next{0};
    Pool pool(s.workers, s.bound, count_to(s.items, c, next), times_ten());
    const std::vector<int> got = drain(pool, c);
    std::vector<int> want;
    for (int i = 0; i < s.items; ++i) want.push_back(i * 10);
    EXPECT_EQ(got, want);
    EXPECT_LE(c.most_in_flight, static_cast<int>(s.bound));
    EXPECT_FALSE(pool.next().has_value());  // the end stays the end
}

INSTANTIATE_TEST_SUITE_P(Shapes, OrderedPoolShapes,
                         ::testing::Values(Shape{0, 2, 4}, Shape{1, 2, 4}, Shape{1, 4, 1},
                                           Shape{100, 2, 3}, Shape{100, 4, 1}, Shape{57, 3, 8}));

struct FailureCase {
    const char* name;
    int fail_at;   // item whose work throws
    bool in_take;  // the take of that item throws instead
};

class OrderedPoolFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OrderedPoolFailures, FailureComesAfterTheResultsBeforeItAndEndsTheInput) {
    const FailureCase f = GetParam();
    constexpr int kItems = 40;
    std::atomic<int> next{0};
    std::atomic<int> taken_after{0};
    std::atomic<bool> failed{false};
    Pool pool(
        3, 4,
        [&]() -> std::optional<int> {
            const int i = next++;
            if (failed.load()) ++taken_after;
            if (i >= kItems) return std::nullopt;
            if (f.in_take && i == f.fail_at) {
                failed = true;
                throw std::runtime_error("take failed");
            }
            return i;
        },
        [&](unsigned, int& i) {
            if (!f.in_take && i == f.fail_at) {
                failed = true;
                throw std::runtime_error("work failed");
            }
            return i;
        });
    std::vector<int> got;
    bool threw = false;
    try {
        while (auto r = pool.next()) got.push_back(*r);
    } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), f.in_take ? "take failed" : "work failed");
    }
    EXPECT_TRUE(threw);
    std::vector<int> want;
    for (int i = 0; i < f.fail_at; ++i) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(pool.next().has_value());
    pool.stop();
    if (f.in_take) {
        EXPECT_EQ(taken_after.load(), 0);  // nothing taken after a failed take
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OrderedPoolFailures,
    ::testing::Values(FailureCase{"WorkFirst", 0, false}, FailureCase{"WorkMiddle", 17, false},
                      FailureCase{"WorkLast", 39, false}, FailureCase{"TakeFirst", 0, true},
                      FailureCase{"TakeMiddle", 17, true}, FailureCase{"TakeLast", 39, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderedPool, StopsAndJoinsWhileFullAndNothingIsConsumed) {
    constexpr std::size_t kBound = 3;
    Counter c;
    std::atomic<int> next{0};
    auto pool = std::make_unique<Pool>(4, kBound, count_to(1000, c, next), times_ten());
    ASSERT_TRUE(c.wait_taken(static_cast<int>(kBound)));
    // The workers now wait for room; stopping must not wait for the consumer.
    auto stopped = std::async(std::launch::async, [&] { pool.reset(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::lock_guard lock(c.m);
    EXPECT_EQ(c.taken, static_cast<int>(kBound));
}

TEST(OrderedPool, StopsAfterSomeResultsWereHandedOut) {
    Counter c;
    std::atomic<int> next{0};
    Pool pool(2, 2, count_to(1000, c, next), times_ten());
    for (int i = 0; i < 5; ++i) {
        auto r = pool.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, i * 10);
    }
    pool.stop();
    std::lock_guard lock(c.m);
    EXPECT_LE(c.taken, 5 + 2);  // the bound past what was handed out
}

// ------------------------------------------------------------- push front

// Submits items 0..count-1 (item i works out to i * 10); the results
// delivered, and the most items ever submitted and not yet delivered.
struct PushRun {
    std::vector<int> delivered;  // written by deliver only: never two at once
    std::atomic<int> delivered_count{0};
    int most_pending = 0;
};

TEST_P(OrderedPoolShapes, PushFrontDeliversEveryResultInOrderWithinTheBound) {
    const Shape s = GetParam();
    PushRun run;
    Pool pool(internal::push_front, s.workers, s.bound, times_ten(), [&](int& r) {
        run.delivered.push_back(r);
        ++run.delivered_count;
    });
    for (int i = 0; i < s.items; ++i) {
        pool.submit(i);
        run.most_pending = std::max(run.most_pending, i + 1 - run.delivered_count.load());
    }
    pool.finish();
    EXPECT_NO_THROW(pool.finish());
    std::vector<int> want;
    for (int i = 0; i < s.items; ++i) want.push_back(i * 10);
    EXPECT_EQ(run.delivered, want);
    EXPECT_LE(run.most_pending, static_cast<int>(s.bound));
    EXPECT_THROW(pool.submit(0), std::logic_error);  // nothing goes in after the end
}

// drain() waits for everything submitted so far, and the pool goes on.
TEST_P(OrderedPoolShapes, PushFrontDrainWaitsForWhatWasSubmittedAndGoesOn) {
    const Shape s = GetParam();
    PushRun run;
    Pool pool(internal::push_front, s.workers, s.bound, times_ten(), [&](int& r) {
        run.delivered.push_back(r);
        ++run.delivered_count;
    });
    std::vector<int> want;
    for (int i = 0; i < s.items; ++i) {
        pool.submit(i);
        want.push_back(i * 10);
        if (i % 7 == 3) {
            pool.drain();
            EXPECT_EQ(run.delivered_count.load(), i + 1);  // nothing left in flight
        }
    }
    pool.drain();
    EXPECT_EQ(run.delivered_count.load(), s.items);
    pool.finish();
    EXPECT_EQ(run.delivered, want);
}

struct PushFailure {
    const char* name;
    int fail_at;      // item whose work (or delivery) throws
    bool in_deliver;  // its delivery throws instead
};

class OrderedPoolPushFailures : public ::testing::TestWithParam<PushFailure> {};

TEST_P(OrderedPoolPushFailures, FailureIsRaisedAndNothingAfterItIsDelivered) {
    const PushFailure f = GetParam();
    constexpr int kItems = 40;
    std::vector<int> delivered;
    Pool pool(
        internal::push_front, 3, 4,
        [&](unsigned, int& i) {
            if (!f.in_deliver && i == f.fail_at) throw std::runtime_error("work failed");
            return i;
        },
        [&](int& i) {
            if (f.in_deliver && i == f.fail_at) throw std::runtime_error("deliver failed");
            delivered.push_back(i);
        });
    const char* const want_what = f.in_deliver ? "deliver failed" : "work failed";
    int submitted = 0;
    try {
        for (; submitted < kItems; ++submitted) pool.submit(submitted);
    } catch (const std::runtime_error& e) {  // raised by a later submit
        EXPECT_STREQ(e.what(), want_what);
        EXPECT_GT(submitted, f.fail_at);
    }
    for (int round = 0; round < 2; ++round) {  // raised again, every time
        try {
            pool.finish();
            ADD_FAILURE() << "failure not raised";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), want_what);
        }
    }
    EXPECT_THROW(pool.check(), std::runtime_error);
    EXPECT_THROW(pool.drain(), std::runtime_error);
    std::vector<int> want;
    for (int i = 0; i < f.fail_at; ++i) want.push_back(i);
    EXPECT_EQ(delivered, want);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OrderedPoolPushFailures,
    ::testing::Values(PushFailure{"WorkFirst", 0, false}, PushFailure{"WorkMiddle", 17, false},
                      PushFailure{"WorkLast", 39, false}, PushFailure{"DeliverFirst", 0, true},
                      PushFailure{"DeliverMiddle", 17, true}, PushFailure{"DeliverLast", 39, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderedPool, PushFrontStopWhileFullWakesTheProducerAndDropsTheRest) {
    test::Gate gate;  // item 0 is delivered once the test opens it
    std::vector<int> delivered;
    Pool pool(internal::push_front, 1, 2, times_ten(), [&](int& r) {
        if (r == 0) gate.pass();
        delivered.push_back(r);
    });
    pool.submit(0);
    ASSERT_TRUE(gate.wait_entered());
    pool.submit(1);  // the pool is full now: item 0 delivering, item 1 waiting
    auto producer = std::async(std::launch::async, [&] { pool.submit(2); });
    auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
    // Stopping wakes the producer waiting for room, the delivery still held.
    ASSERT_EQ(producer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(producer.get(), std::logic_error);
    gate.release();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(delivered, std::vector<int>{0});  // the delivery under way ends, no other starts
}

TEST(OrderedPool, WorkersObeyTheTokenOfTheThreadThatMadeThePool) {
    CancellationToken token;
    const internal::ScopedCancellation scope(&token);
    std::vector<int> delivered;
    Pool pushed(internal::push_front, 2, 4, times_ten(), [&](int& r) { delivered.push_back(r); });
    pushed.submit(1);
    token.cancel();
    try {
        pushed.submit(2);  // may already raise the cancellation met by item 1
    } catch (const CancelledError&) {
    }
    EXPECT_THROW(pushed.finish(), CancelledError);
    EXPECT_LE(delivered.size(), 1u);  // item 2 is never worked on, item 1 only if before

    Counter c;
    std::atomic<int> next{0};
    Pool pulled(2, 4, count_to(100, c, next), times_ten());
    EXPECT_THROW(
        {
            while (pulled.next()) {
            }
        },
        CancelledError);
    std::lock_guard lock(c.m);
    EXPECT_EQ(c.taken, 0);
}

}  // namespace
}  // namespace vdr
