// The restore record shared with the timer, and the figures the timer estimates.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "workflows/restore_state.hpp"

namespace vdr::ui {
namespace {

// With no report from the engine, progress follows the ticks: tick 5 gives 5, tick 19 gives 19,
// and ticks 20 to 22 stay at 19. The tick counter itself keeps going to 22.
TEST(RestoreState, SilentEngineClimbsOnePointPerTickUpTo19) {
    RestoreState state(1000);
    std::vector<int> seen;
    for (int i = 0; i < 22; ++i) seen.push_back(state.tick().progress);
    std::vector<int> expected;
    for (int i = 1; i <= 22; ++i) expected.push_back(std::min(i, 19));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(state.read().ticks, 22);
}

TEST(RestoreState, EstimatedRemainingTimeFollowsTheTicks) {
    // Tick -> estimated percent -> seconds left, with the record's own climb.
    struct Case {
        int tick;
        int pct;
        std::optional<std::int64_t> eta;
    };
    // A tick is half a second and the time left is elapsed * (100 - pct) / pct, cut to whole
    // seconds. Tick 2 gives 1 * 98 / 2 = 49 and tick 20 gives 10 * 81 / 19 = 42.6, so 42. At 1
    // percent no estimate is given. Once progress stops at 19 the time left grows again.
    const std::vector<Case> cases = {
        {1, 1, std::nullopt}, {2, 2, 49}, {3, 3, 48}, {19, 19, 40}, {20, 19, 42}, {30, 19, 63},
    };
    // The file size is 0 here, which shows that the time left does not depend on it.
    RestoreState state(0);
    RestoreRecord r;
    // The counter runs on from one case to the next, so the cases must be in rising order of
    // ticks.
    int tick = 0;
    for (const Case& c : cases) {
        while (tick < c.tick) {
            r = state.tick();
            ++tick;
        }
        EXPECT_EQ(r.progress, c.pct) << "tick " << c.tick;
        EXPECT_EQ(estimate_restore(r.ticks, r.file_size, r.progress).eta, c.eta)
            << "tick " << c.tick;
    }
}

TEST(RestoreState, EstimatedBytesAndSpeed) {
    // 19 percent of 1000 bytes is 190, and 190 bytes over 2 seconds is 95 per second.
    const RestoreEstimate e = estimate_restore(4, 1000, 19);  // 2 s elapsed
    EXPECT_EQ(e.bytes, 190);
    ASSERT_TRUE(e.speed.has_value());
    EXPECT_DOUBLE_EQ(*e.speed, 95.0);

    // With a size of 0 there is nothing to take a percentage of, so bytes and speed are absent and
    // not zero.
    const RestoreEstimate none = estimate_restore(4, 0, 19);
    EXPECT_FALSE(none.bytes.has_value());
    EXPECT_FALSE(none.speed.has_value());

    const RestoreEstimate zero = estimate_restore(4, 10, 5);  // 0.5 byte rounds to 0
    // The byte count is present though it is 0, but no speed is derived from it.
    EXPECT_EQ(zero.bytes, 0);
    EXPECT_FALSE(zero.speed.has_value());

    // No tick yet: elapsed counts as a millisecond.
    EXPECT_DOUBLE_EQ(*estimate_restore(0, 1000, 100).speed, 1000.0 / 0.001);
    // At 100 percent nothing is left, so the time left is a present 0 even before the first tick.
    EXPECT_EQ(estimate_restore(0, 1000, 100).eta, 0);
}

TEST(RestoreState, EngineReportStopsTheEstimate) {
    RestoreState state(5000);
    (void)state.tick();
    (void)state.tick();
    OperationProgress report;
    report.percent = 40;
    report.processed_bytes = 2000;
    report.total_bytes = 5000;
    report.files_processed = 3;
    report.speed_bps = 100.0;
    report.eta_seconds = 30;
    state.store_report(report);
    // Progress stays at the 2 reached before the report, while the ticks still count. The engine's
    // 40 percent is kept in its own field and does not overwrite the estimate.
    const RestoreRecord r = state.tick();
    EXPECT_EQ(r.progress, 2);
    EXPECT_EQ(r.ticks, 3);
    EXPECT_EQ(r.pct_real, 40);
    EXPECT_EQ(r.bytes_real, 2000);
    EXPECT_EQ(r.files_real, 3);

    const ProgressEvent ev = engine_restore_event("restore-1", r);
    EXPECT_EQ(ev.phase, Phase::ENCRYPTING);
    EXPECT_EQ(ev.event_type, EventType::PROGRESS);
    EXPECT_EQ(ev.status, "Extraction en cours... (40 %)");
    EXPECT_EQ(ev.progress_percent, 40);
    EXPECT_EQ(ev.bytes_processed, 2000);
    EXPECT_EQ(ev.bytes_total, 5000);
    EXPECT_EQ(ev.files_processed, 3);
    EXPECT_EQ(ev.instant_speed, 100.0);
    EXPECT_EQ(ev.remaining_time, 30.0);
    // Success stays absent while the restore is running, so that an unfinished one is not taken
    // for a failed one.
    EXPECT_FALSE(ev.success.has_value());
}

TEST(RestoreState, OutcomeStopsTheClimbAndCompletionEventsCarryIt) {
    RestoreState state(1000);
    for (int i = 0; i < 4; ++i) (void)state.tick();
    state.store_outcome(true, "ok", std::nullopt);
    const RestoreRecord r = state.tick();
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.progress, 4);
    // The tick after the outcome is still counted, and those 5 ticks are the 2.5 seconds used for
    // the speed below.
    EXPECT_EQ(r.ticks, 5);

    const ProgressEvent ok =
        estimated_restore_event("restore-1", r, 100, "Restauration terminée", true, true);
    EXPECT_EQ(ok.phase, Phase::COMPLETED);
    EXPECT_EQ(ok.event_type, EventType::COMPLETION);
    EXPECT_EQ(ok.bytes_processed, 1000);
    EXPECT_EQ(ok.instant_speed, 1000.0 / 2.5);
    EXPECT_EQ(ok.remaining_time, 0.0);
    EXPECT_EQ(ok.success, true);

    // The event follows its arguments and not the record: r says success, yet passing false gives
    // FAILED. Likewise the running event further down is not terminal although r.done is true.
    const ProgressEvent failed = estimated_restore_event("restore-1", r, 4, "x", true, false);
    EXPECT_EQ(failed.phase, Phase::FAILED);
    EXPECT_EQ(failed.event_type, EventType::COMPLETION);
    EXPECT_EQ(failed.progress_percent, 4);

    const ProgressEvent running =
        estimated_restore_event("restore-1", r, 4, "Déchiffrement... (4 %)", false, std::nullopt);
    EXPECT_EQ(running.phase, Phase::ENCRYPTING);
    EXPECT_EQ(running.event_type, EventType::PROGRESS);
    EXPECT_EQ(running.bytes_total, 1000);
    EXPECT_FALSE(running.files_processed.has_value());
    EXPECT_FALSE(running.success.has_value());
}

TEST(RestoreState, ReaderNeverSeesDoneWithoutTheOutcome) {
    // One round could easily miss the moment when the writer and the reader overlap, so the race
    // is repeated on a fresh state.
    for (int round = 0; round < 50; ++round) {
        RestoreState state(10);
        std::thread writer([&] { state.store_outcome(false, "error", "Restauration echouee"); });
        for (;;) {
            const RestoreRecord r = state.read();
            if (r.done) {
                EXPECT_EQ(r.reason, "error");
                EXPECT_EQ(r.error, "Restauration echouee");
                break;
            }
            // The outcome is stored as a whole: a reason seen before `done` would mean that the
            // reader caught it half written.
            EXPECT_FALSE(r.reason.has_value());
        }
        // The writer uses the state by reference, so it must have ended before the state is
        // destroyed at the end of the round.
        writer.join();
    }
}

}  // namespace
}  // namespace vdr::ui
