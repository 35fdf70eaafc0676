// Plan names, container names, schedules and the "en retard" rule, on a fixed clock.
#include <gtest/gtest.h>

#include "plans/plan.hpp"

namespace vdr::plans {
namespace {

// Months and days count from 1. The weekday is not set, since the date alone determines the
// instant.
std::int64_t at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    CivilTime c;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = s;
    return utc_epoch(c);
}

TEST(PlanNames, TableOfNames) {
    struct Case {
        std::string name;
        const char* problem;  // part of the message, or null when accepted
    };
    // The expected fragments are parts of the French messages, so each row also checks which rule
    // refused the name. The last two rows pin the limit: 64 characters pass and 65 do not.
    const Case cases[] = {
        {"documents", nullptr},
        {"Photos-2026_v2.b", nullptr},
        {"", "vide"},
        {"a/b", "« / »"},
        {"../etc", "« / »"},
        {std::string("tab\there"), "contrôle"},
        {std::string("nl\nx"), "contrôle"},
        {std::string("del\x7f"), "contrôle"},
        {"été", "sans accent"},
        {"deux mots", "sans accent"},
        {".cache", "commencer"},
        {"-x", "commencer"},
        {std::string(65, 'a'), "64"},
        {std::string(64, 'a'), nullptr},
    };
    for (const auto& c : cases) {
        const auto problem = name_problem(c.name);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem.has_value()) << c.name << ": " << problem.value_or("");
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional.
            ASSERT_TRUE(problem.has_value()) << c.name;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
    }
}

TEST(PlanNames, ContainerNamesRoundTripAndForeignNamesAreNotThePlans) {
    // Going through the epoch and back fills in the weekday, which at() leaves unset.
    const CivilTime t = utc_civil(at(2026, 12, 16, 9, 5, 7));
    const std::string name = container_name("docs", t);
    EXPECT_EQ(name, "docs_20261216_090507.orxh");
    const auto back = container_time("docs", name);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(utc_epoch(*back), at(2026, 12, 16, 9, 5, 7));
    // Weekdays count from Monday as 0, so Wednesday is 2 and Sunday is 6.
    EXPECT_EQ(back->weekday, 2);  // a Wednesday

    // Near misses: a longer and a shorter plan name, an extra suffix, 14 digits split 7 and 7
    // instead of 8 and 6, month 13, a hyphen for the underscore, hour 25, and an unrelated file.
    for (const char* foreign :
         {"docs2_20261216_090507.orxh", "doc_20261216_090507.orxh", "docs_20261216_090507.orxh.tmp",
          "docs_2026121_0905077.orxh", "docs_20261316_090507.orxh", "docs_20261216-090507.orxh",
          "docs_20261216_250507.orxh", "notes.txt"})
        EXPECT_FALSE(container_time("docs", foreign).has_value()) << foreign;
}

TEST(PlanSchedules, NextRunTable) {
    const FixedClock clock;
    struct Case {
        Schedule schedule;
        std::int64_t after;
        std::optional<std::int64_t> expected;
    };
    // The fields are frequency, hour, minute and weekday. The hourly plan runs at minute 15 of
    // each hour.
    Schedule hourly{Frequency::Hourly, 0, 15, 0};
    Schedule daily{Frequency::Daily, 2, 30, 0};
    Schedule weekly{Frequency::Weekly, 20, 0, 6};  // Sunday 20:00
    // The next run is strictly later than `after`: asked at 10:15 exactly, the hourly plan answers
    // 11:15. Other rows cross a day, a month (28 February 2026 to 1 March) and a year. A manual
    // schedule has no next run.
    const Case cases[] = {
        {Schedule{}, at(2026, 12, 16, 10), std::nullopt},
        {hourly, at(2026, 12, 16, 10, 0), at(2026, 12, 16, 10, 15)},
        {hourly, at(2026, 12, 16, 10, 15), at(2026, 12, 16, 11, 15)},
        {hourly, at(2026, 12, 31, 23, 50), at(2027, 1, 1, 0, 15)},
        {daily, at(2026, 12, 16, 1, 0), at(2026, 12, 16, 2, 30)},
        {daily, at(2026, 12, 16, 2, 30), at(2026, 12, 17, 2, 30)},
        {daily, at(2026, 2, 28, 3, 0), at(2026, 3, 1, 2, 30)},
        {weekly, at(2026, 12, 16, 12), at(2026, 12, 20, 20)},
        {weekly, at(2026, 12, 20, 20), at(2026, 12, 27, 20)},
        {weekly, at(2026, 12, 20, 19, 59), at(2026, 12, 20, 20)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_run(c.schedule, c.after, clock), c.expected)
            << describe(c.schedule) << " after " << readable_stamp(utc_civil(c.after));
    }
}

TEST(PlanSchedules, OverdueAfterTwicePeriodSevenDaysForManualPlans) {
    Plan plan;
    plan.created_at = at(2026, 1, 1);
    PlanState never;
    PlanState ran;
    // Each row using `ran` counts from this success, 10 January at 00:00.
    ran.last_success = RunSuccess{at(2026, 1, 10), "x", 1, 1, true};
    struct Case {
        Frequency frequency;
        const PlanState* state;
        std::int64_t now;
        bool overdue;
    };
    // The limit itself is already overdue. Daily allows 2 days, so 11 January 23:59:59 is in time
    // and 12 January 00:00 is late. Hourly allows 2 hours, weekly 14 days (24 January) and manual
    // 7 days (17 January). Without a success, manual counts from 1 January and is late on the 8th.
    const Case cases[] = {
        {Frequency::Daily, &ran, at(2026, 1, 11, 23, 59, 59), false},
        {Frequency::Daily, &ran, at(2026, 1, 12), true},
        {Frequency::Hourly, &ran, at(2026, 1, 10, 1, 59), false},
        {Frequency::Hourly, &ran, at(2026, 1, 10, 2), true},
        {Frequency::Weekly, &ran, at(2026, 1, 23, 23), false},
        {Frequency::Weekly, &ran, at(2026, 1, 24), true},
        {Frequency::Manual, &ran, at(2026, 1, 16, 23), false},
        {Frequency::Manual, &ran, at(2026, 1, 17), true},
        {Frequency::Manual, &never, at(2026, 1, 7, 23), false},  // counted from creation
        {Frequency::Manual, &never, at(2026, 1, 8), true},
    };
    for (const auto& c : cases) {
        plan.schedule.frequency = c.frequency;
        EXPECT_EQ(is_overdue(plan, *c.state, c.now), c.overdue)
            << describe(plan.schedule) << " at " << readable_stamp(utc_civil(c.now));
    }
}

TEST(PlanJson, RoundTripAndRefusals) {
    Plan p;
    p.name = "docs";
    p.source = "/home/u/Documents";
    p.destination = "/media/disque/veldran";
    p.default_excludes = false;
    p.excludes = {"*.tmp", "cache/**"};
    p.schedule = {Frequency::Weekly, 21, 45, 4};
    p.retention = {3, 7, 4, 6};
    p.verify_after = false;
    p.created_at = 12345;
    const Plan back = plan_from_json(to_json(p));
    // Comparing the two JSON forms covers only what to_json writes, so two nested fields are also
    // checked directly below.
    EXPECT_EQ(to_json(back), to_json(p));
    EXPECT_EQ(back.schedule.weekday, 4);
    EXPECT_EQ(back.retention.keep_monthly, 6);

    // Returns the valid plan's JSON with one key replaced, so each refusal below is due to that
    // key alone.
    auto with = [&](const char* key, nlohmann::ordered_json value) {
        auto j = to_json(p);
        j[key] = std::move(value);
        return j;
    };
    EXPECT_THROW((void)plan_from_json(with("name", "a/b")), std::invalid_argument);
    EXPECT_THROW((void)plan_from_json(with("source", "relative")), std::invalid_argument);
    EXPECT_THROW((void)plan_from_json(with("schedule", {{"every", "fortnight"}})),
                 std::invalid_argument);
    // 24 is just past the last valid hour, 23.
    EXPECT_THROW((void)plan_from_json(with("schedule", {{"every", "day"}, {"hour", 24}})),
                 std::invalid_argument);
    EXPECT_THROW((void)plan_from_json(with("retention", {{"keep_last", -1}})),
                 std::invalid_argument);
    // A well-formed JSON value that is not an object is refused with the same exception type.
    EXPECT_THROW((void)plan_from_json(nlohmann::ordered_json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace vdr::plans
