// One progress line on standard error, redrawn in place with "\r" while an
// operation runs. Drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veldran/operation_progress.hpp"

namespace vdr::cli {

// "12,3 Mo": bytes in the largest unit that keeps the number above 1 (base 1024).
[[nodiscard]] std::string format_bytes(std::int64_t bytes);
// "MM:SS", or "H:MM:SS" from one hour on.
[[nodiscard]] std::string format_duration(std::int64_t seconds);
// The line's text, without "\r": "{label} 42 % • 12,3 Mo / 40,0 Mo • 3/9 fichiers • 8,1 Mo/s •
// reste 00:04 • {current file}". The time left shows "--:--" until the engine has measured a
// speed; there is no time left once nothing is left to do or nothing is known of the total.
// `counted` names what the counts count: files, or the frames a verification checks.
[[nodiscard]] std::string render_progress(std::string_view label, const OperationProgress& p,
                                          std::string_view counted = "fichiers");
// The same line in at most `columns` code points. The file name gives way first (shortened in
// its middle, "…", then left out), then the speed, the file counts, the total, the bytes done
// and the label; the percent and the time left stay.
[[nodiscard]] std::string layout_progress(std::string_view label, const OperationProgress& p,
                                          std::size_t columns,
                                          std::string_view counted = "fichiers");
// Text shortened to at most `columns` code points by an ellipsis in its middle.
[[nodiscard]] std::string ellipsize_middle(std::string_view text, std::size_t columns);
// Cuts text to at most `columns` code points.
[[nodiscard]] std::string fit_columns(std::string_view text, std::size_t columns);
// Width of the terminal on fd: its window size, else $COLUMNS, else 80.
[[nodiscard]] std::size_t terminal_columns(int fd) noexcept;

// Where the line's own measure of the rate starts: the first report of the
// operation, so that what came before the data flowed (key derivation, listing
// the source) does not weigh on the speed or the time left.
struct RateBaseline {
    std::chrono::steady_clock::time_point at;
    std::int64_t bytes = 0;
};

// Shortest span the line measures a rate over.
inline constexpr std::chrono::milliseconds MIN_RATE_SPAN{1000};

// p with the speed and time left measured from `first` to `now`; without
// either until MIN_RATE_SPAN has passed and bytes have moved. Once all is
// done, no time is left.
[[nodiscard]] OperationProgress measured_progress(const OperationProgress& p,
                                                  const RateBaseline& first,
                                                  std::chrono::steady_clock::time_point now);

class ProgressLine {
  public:
    // fd: where to draw (standard error); enabled: false draws nothing;
    // counted: what the counts count (see render_progress).
    ProgressLine(int fd, bool enabled, std::string label, std::string counted = "fichiers");
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }
    // Redraws when the percent moved or some time went by.
    void update(const OperationProgress& p);
    // Erases the line so that another line can be printed; resume() draws it again.
    void suspend();
    void resume();
    // Erases the line for good.
    void finish();

  private:
    void draw();
    void erase();

    int fd_;
    bool enabled_;
    std::string label_;
    std::string counted_;
    std::string text_;
    bool visible_ = false;
    int last_percent_ = -1;
    std::chrono::steady_clock::time_point last_draw_{};
    std::optional<RateBaseline> first_;
};

}  // namespace vdr::cli
