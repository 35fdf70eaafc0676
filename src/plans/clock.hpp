// Time as the plans see it: the instant (seconds since 1970) and its local
// calendar form. The system clock reads the machine's clock and zone; tests
// hand in a clock of their own, whose local time is UTC.
#pragma once

#include <cstdint>
#include <string>

namespace vdr::plans {

struct CivilTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 3;  // 0 Monday .. 6 Sunday (1970-01-01 was a Thursday)

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::int64_t now() const = 0;
    [[nodiscard]] virtual CivilTime local(std::int64_t epoch) const = 0;
    // The instant of a local date and time (weekday ignored).
    [[nodiscard]] virtual std::int64_t from_local(const CivilTime& civil) const = 0;
};

// The machine's clock and time zone.
class SystemClock final : public Clock {
  public:
    [[nodiscard]] std::int64_t now() const override;
    [[nodiscard]] CivilTime local(std::int64_t epoch) const override;
    [[nodiscard]] std::int64_t from_local(const CivilTime& civil) const override;
};

// A clock that stands still until told; its local time is UTC.
class FixedClock final : public Clock {
  public:
    explicit FixedClock(std::int64_t now = 0) : now_(now) {}
    void set(std::int64_t now) { now_ = now; }
    void advance(std::int64_t seconds) { now_ += seconds; }
    [[nodiscard]] std::int64_t now() const override { return now_; }
    [[nodiscard]] CivilTime local(std::int64_t epoch) const override;
    [[nodiscard]] std::int64_t from_local(const CivilTime& civil) const override;

  private:
    std::int64_t now_;
};

// Calendar arithmetic on the proleptic Gregorian calendar, zone-free.
[[nodiscard]] std::int64_t days_from_civil(int year, int month, int day) noexcept;
[[nodiscard]] CivilTime utc_civil(std::int64_t epoch) noexcept;
[[nodiscard]] std::int64_t utc_epoch(const CivilTime& civil) noexcept;

// "YYYYMMDD_HHMMSS" and "YYYY-MM-DD HH:MM:SS".
[[nodiscard]] std::string compact_stamp(const CivilTime& civil);
[[nodiscard]] std::string readable_stamp(const CivilTime& civil);

}  // namespace vdr::plans
