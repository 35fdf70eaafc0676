// Retention as a table: container dates -> kept or removed, and why.
#include <gtest/gtest.h>

#include "plans/free_space.hpp"
#include "plans/retention.hpp"

namespace vdr::plans {
namespace {

// Builds one input row. The time is read back from the generated name through container_time, so
// the stamp must have the date_time form the tests use, such as 20261201_020000; the result is
// dereferenced without a check.
ContainerFile file(const std::string& stamp, bool known = true, bool verified = true) {
    ContainerFile f;
    f.name = "p_" + stamp + ".orxh";
    f.path = "/d/" + f.name;
    f.time = *container_time("p", f.name);
    f.known = known;
    f.verified = verified;
    return f;
}

// One expected decision, matched by position with what decide_retention returns.
struct Expect {
    std::string stamp;
    bool keep;
    std::string reason;  // part of one of the reasons
};

// Compares decisions by position, so expected rows must be listed newest first, whatever the order
// of the input files.
void check(const std::vector<ContainerFile>& files, const RetentionPolicy& policy,
           const std::vector<Expect>& expected) {
    const auto decisions = decide_retention(files, policy);
    // A size mismatch ends this helper before the loop, which would otherwise index past the
    // shorter list.
    ASSERT_EQ(decisions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& d = decisions[i];
        EXPECT_EQ(d.file.name, "p_" + expected[i].stamp + ".orxh") << "position " << i;
        EXPECT_EQ(d.keep, expected[i].keep) << d.file.name;
        // A file can be kept for several reasons at once; joining them lets the expected fragment
        // match any of them and shows them all on failure.
        std::string all;
        for (const auto& r : d.reasons) all += r + " | ";
        EXPECT_NE(all.find(expected[i].reason), std::string::npos) << d.file.name << ": " << all;
    }
}

// The input is deliberately out of order (1st, 3rd, 2nd, 4th), so the test also proves that
// decisions come back sorted.
TEST(Retention, KeepLastKeepsTheNewestNAndSaysWhyTheOthersGo) {
    check({file("20261201_020000"), file("20261203_020000"), file("20261202_020000"),
           file("20261204_020000")},
          RetentionPolicy{2, 0, 0, 0},
          {{"20261204_020000", true, "conteneur le plus récent"},
           {"20261203_020000", true, "parmi les 2 derniers"},
           {"20261202_020000", false, "hors de la politique"},
           {"20261201_020000", false, "hors de la politique"}});
}

// The policy is 0 last, 2 days, 3 weeks, 2 months. Days 16 and 15 use up the daily count; the
// weeks starting 12-14, 12-07 and 11-30 use up the weekly one, which saves the 7th and the 6th;
// November is the second month.
TEST(Retention, DailyWeeklyMonthlyKeepTheNewestOfEachPeriod) {
    // Three runs on 2026-12-16, two on the 15th, one each on the 7th (Monday) and
    // 6th (Sunday, the week before), and one in November.
    check({file("20261216_230000"), file("20261216_120000"), file("20261216_010000"),
           file("20261215_180000"), file("20261215_060000"), file("20261207_090000"),
           file("20261206_090000"), file("20261110_090000")},
          RetentionPolicy{0, 2, 3, 2},
          {{"20261216_230000", true, "le plus récent du jour 2026-12-16"},
           {"20261216_120000", false, "hors de la politique"},
           {"20261216_010000", false, "hors de la politique"},
           {"20261215_180000", true, "le plus récent du jour 2026-12-15"},
           {"20261215_060000", false, "hors de la politique"},
           {"20261207_090000", true, "le plus récent de la semaine du 2026-12-07"},
           {"20261206_090000", true, "le plus récent de la semaine du 2026-11-30"},
           {"20261110_090000", true, "le plus récent du mois 2026-11"}});
}

// With a count of 1, the unverified file of the 5th fills the only place. The 3rd survives as the
// newest verified one and the 2nd as unknown, while the 1st goes although verified, because a
// newer verified file exists.
TEST(Retention, NeverRemovesTheNewestVerifiedNorFilesTheHistoryDoesNotKnow) {
    check({file("20261205_000000", true, false), file("20261204_000000", true, false),
           file("20261203_000000", true, true), file("20261202_000000", false, false),
           file("20261201_000000", true, true)},
          RetentionPolicy{1, 0, 0, 0},
          {{"20261205_000000", true, "parmi les 1 derniers"},
           {"20261204_000000", false, "hors de la politique"},
           {"20261203_000000", true, "dernier conteneur vérifié"},
           {"20261202_000000", true, "inconnu de l'historique"},
           {"20261201_000000", false, "hors de la politique"}});
}

TEST(Retention, NoRuleKeepsEverything) {
    check({file("20261202_000000"), file("20261201_000000")}, RetentionPolicy{},
          {{"20261202_000000", true, "conteneur le plus récent"},
           {"20261201_000000", true, "aucune règle"}});
}

// Five percent of 10 GiB is half a GiB; at 40 GiB both limits meet at 2 GiB; at 1000 GiB the fixed
// 2 GiB wins over 50.
TEST(FreeSpace, ReserveIsTwoGibOrFivePercentWhicheverIsLess) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    EXPECT_EQ(space_reserve(10 * gib), gib / 2);
    EXPECT_EQ(space_reserve(40 * gib), 2 * gib);
    EXPECT_EQ(space_reserve(1000 * gib), 2 * gib);
    EXPECT_EQ(space_reserve(0), 0u);

    // 100 GiB file system: 2 GiB reserve. A 10 GiB source needs about 10.1 GiB + 2 GiB.
    const FsSpace roomy{13 * gib, 100 * gib};
    const FsSpace tight{12 * gib, 100 * gib};
    EXPECT_TRUE(check_space(10 * gib, roomy).fits);
    const SpaceVerdict v = check_space(10 * gib, tight);
    EXPECT_FALSE(v.fits);
    EXPECT_EQ(v.free, 12 * gib);
    // Source plus reserve is exactly 12 GiB, so a strictly larger need proves that container
    // overhead is counted too.
    EXPECT_GT(v.needed, 12 * gib);
    // Multiplying before dividing keeps the half: 1.5 GiB, printed with a decimal comma.
    EXPECT_EQ(french_bytes(3 * gib / 2), "1,5 Gio");
    EXPECT_EQ(french_bytes(512), "512 octets");
}

}  // namespace
}  // namespace vdr::plans
