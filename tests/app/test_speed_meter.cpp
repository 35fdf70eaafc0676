// Speed and time left from the engine's byte counts, on a given clock.
#include <gtest/gtest.h>

#include <vector>

#include "model/speed_meter.hpp"

namespace vdr::ui {
namespace {

TEST(SpeedMeter, NothingBeforeOneSecondThenSmoothedFromTheFirstReport) {
    struct Step {
        std::int64_t processed;
        double now;
        std::optional<double> speed;
        std::optional<double> remaining;
    };
    constexpr std::int64_t total = 1000;
    const std::vector<Step> steps = {
        // The first report is the origin: key derivation before it counts for nothing.
        {100, 10.0, std::nullopt, std::nullopt},
        {300, 10.5, std::nullopt, std::nullopt},
        // One second after the origin: 400 bytes in 1 s.
        {500, 11.0, 400.0, 1.0},
        // 700 bytes in 2 s is 350 B/s on average, smoothed: 0.7 * 400 + 0.3 * 350.
        {800, 12.0, 385.0, 0.0},
        // A count that goes back is ignored.
        {700, 12.5, 385.0, 0.0},
    };
    SpeedMeter meter;
    for (const Step& s : steps) {
        meter.add(s.processed, total, s.now);
        ASSERT_EQ(meter.speed().has_value(), s.speed.has_value()) << s.now;
        if (s.speed) {
            EXPECT_NEAR(*meter.speed(), *s.speed, 1e-9) << s.now;
        }
        EXPECT_EQ(meter.remaining(), s.remaining) << s.now;
    }
}

TEST(SpeedMeter, NoProgressGivesNoTimeLeft) {
    SpeedMeter meter;
    meter.add(0, 100, 0.0);
    meter.add(0, 100, 2.0);
    EXPECT_EQ(meter.speed(), 0.0);
    EXPECT_EQ(meter.remaining(), std::nullopt);
}

}  // namespace
}  // namespace vdr::ui
