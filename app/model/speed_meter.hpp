// Speed and time left of one operation, from the engine's own byte counts: the bytes
// since its first report over the time since then, smoothed, and nothing before one
// second of measure. Plain C++, no Qt: the caller gives the time.
#pragma once

#include <cstdint>
#include <optional>

namespace vdr::ui {

class SpeedMeter {
  public:
    // Seconds of measure before a speed is given.
    static constexpr double MIN_MEASURE_SECONDS = 1.0;
    // Weight of the newest average in the smoothed speed.
    static constexpr double SMOOTHING = 0.3;

    // One report of the engine: `processed` of `total` bytes at `now` (seconds, any
    // steady origin). Counts that go back are ignored.
    void add(std::int64_t processed, std::int64_t total, double now);

    // Bytes per second; absent until one second has been measured.
    [[nodiscard]] std::optional<double> speed() const noexcept { return smoothed_; }
    // Whole seconds left at the smoothed speed; absent without a speed.
    [[nodiscard]] std::optional<double> remaining() const noexcept;

  private:
    std::optional<double> first_time_;
    std::int64_t first_bytes_ = 0;
    std::int64_t processed_ = 0;
    std::int64_t total_ = 0;
    std::optional<double> smoothed_;
};

}  // namespace vdr::ui
