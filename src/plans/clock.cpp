/*
 * Converts between seconds since 1970 and calendar fields by integer arithmetic, and builds the
 * two clocks on that. SystemClock goes through the C library's zone rules and falls back on the
 * UTC arithmetic when local conversion fails, while FixedClock uses that arithmetic in both
 * directions. The stamps format the fields they are given and apply no zone.
 */
#include "plans/clock.hpp"

#include <cstdio>
#include <ctime>

namespace vdr::plans {

// Counts years from March, so the leap day comes last and one formula covers the month lengths.
// For 1970-01-01, y is 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080, so 4 * 146097 + 135080
// - 719468 gives 0.
std::int64_t days_from_civil(int year, int month, int day) noexcept {
    // Howard Hinnant's days_from_civil.
    const int y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so a negative year is shifted first to keep yoe within
    // 0..399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = static_cast<unsigned>(month + (month > 2 ? -3 : 9));
    const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime utc_civil(std::int64_t epoch) noexcept {
    std::int64_t days = epoch / 86400;
    std::int64_t rest = epoch % 86400;
    // Instants before 1970 leave a negative remainder, so a day is borrowed: -1 becomes day -1 at
    // 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    CivilTime c;
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest % 3600 / 60);
    c.second = static_cast<int>(rest % 60);
    // Day 0 is a Thursday, 3 counting from Monday; the added 7 keeps the sum positive for earlier
    // days.
    c.weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0));
    return c;
}

std::int64_t utc_epoch(const CivilTime& c) noexcept {
    const std::int64_t days = days_from_civil(c.year, c.month, c.day);
    const auto hour = static_cast<std::int64_t>(c.hour);
    const auto minute = static_cast<std::int64_t>(c.minute);
    return days * 86400 + hour * 3600 + minute * 60 + c.second;
}

std::int64_t SystemClock::now() const {
    return static_cast<std::int64_t>(std::time(nullptr));
}

CivilTime SystemClock::local(std::int64_t epoch) const {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return utc_civil(epoch);
    CivilTime c;
    c.year = tm.tm_year + 1900;
    c.month = tm.tm_mon + 1;
    c.day = tm.tm_mday;
    c.hour = tm.tm_hour;
    c.minute = tm.tm_min;
    c.second = tm.tm_sec;
    // The C library counts from Sunday, so its 0 becomes 6 here.
    c.weekday = (tm.tm_wday + 6) % 7;
    return c;
}

std::int64_t SystemClock::from_local(const CivilTime& c) const {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // A negative flag lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

CivilTime FixedClock::local(std::int64_t epoch) const {
    return utc_civil(epoch);
}

std::int64_t FixedClock::from_local(const CivilTime& civil) const {
    return utc_epoch(civil);
}

std::string compact_stamp(const CivilTime& c) {
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
    return buf;
}

std::string readable_stamp(const CivilTime& c) {
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
    return buf;
}

}  // namespace vdr::plans
