/*
 * Takes the first report as a baseline, turns later ones into the average speed since then, and
 * blends these into the smoothed speed that remaining() divides by.
 */
#include "model/speed_meter.hpp"

#include <algorithm>
#include <cmath>

namespace vdr::ui {

void SpeedMeter::add(std::int64_t processed, std::int64_t total, double now) {
    if (!std::isfinite(now)) return;
    total_ = std::max<std::int64_t>(total, 0);
    if (!first_time_) {
        first_time_ = now;
        first_bytes_ = processed;
        processed_ = processed;
        return;
    }
    // An equal count goes on, so a stall lowers the average.
    if (processed < processed_) return;
    processed_ = processed;
    const double elapsed = now - *first_time_;
    if (elapsed < MIN_MEASURE_SECONDS) return;
    const double average = static_cast<double>(processed_ - first_bytes_) / elapsed;
    // With a smoothed speed of 100 and an average of 200: 0.7 × 100 + 0.3 × 200 = 130.
    smoothed_ = smoothed_ ? (1.0 - SMOOTHING) * *smoothed_ + SMOOTHING * average : average;
}

std::optional<double> SpeedMeter::remaining() const noexcept {
    if (!smoothed_ || *smoothed_ <= 0.0) return std::nullopt;
    const auto left = static_cast<double>(std::max<std::int64_t>(total_ - processed_, 0));
    return std::floor(left / *smoothed_);
}

}  // namespace vdr::ui
