// The wall clock as the window reads it. Tests pin it so that nothing they check
// depends on the time of day.
#pragma once

#include <QDateTime>

namespace vdr::ui {

class Clock {
  public:
    // The current local date and time, or the pinned one.
    [[nodiscard]] static QDateTime now();
    // Pins now() to `when`; an invalid date-time returns to the real clock.
    static void setNow(const QDateTime& when);
};

}  // namespace vdr::ui
