// The protection card's words and the notifications told once per event.
#include <gtest/gtest.h>

#include "plans/status.hpp"
#include "support/temp_dir.hpp"

namespace vdr::plans {
namespace {

// Builds plan books at a fixed instant and checks two functions that read them: protection_status,
// which turns a book and the time of the last backup into a level and a French message, and
// notify_pending, which hands failures and late plans to a notifier. Ages are counted back from
// kNow, so no result depends on the real clock. The first test is a table with a fresh book per
// row. The second keeps one store through a sequence of calls, where what one call told silences
// the next, so its steps cannot be reordered.
constexpr std::int64_t kDay = 86400;
// 2025-12-16 00:00:00 UTC, a whole number of days (20438 times 86400) since the epoch.
constexpr std::int64_t kNow = 1765843200;

// Both ages are seconds before kNow, not timestamps, and nullopt leaves that outcome unset. A plan
// that failed after its last success is therefore written with the larger number first, as in 3600
// * 5 then 3600.
PlanEntry entry(const std::string& name, Frequency f, std::optional<std::int64_t> success_ago,
                std::optional<std::int64_t> failure_ago = std::nullopt) {
    PlanEntry e;
    e.plan.name = name;
    e.plan.source = "/s";
    e.plan.destination = "/d";
    e.plan.schedule.frequency = f;
    // A plan without a success is late since its creation: this value is where the "60 jours" of
    // the table's last row comes from.
    e.plan.created_at = kNow - 60 * kDay;
    if (success_ago)
        e.state.last_success = RunSuccess{kNow - *success_ago, "/d/x.orxh", 1, 1, true};
    if (failure_ago)
        e.state.last_failure =
            RunFailure{kNow - *failure_ago, "source_missing", "Source introuvable"};
    return e;
}

TEST(Protection, TellsTheTruthTable) {
    struct Case {
        std::vector<PlanEntry> entries;
        // A success known from outside the plans. The second row has an empty book and is still
        // Active through this value alone.
        std::optional<std::int64_t> last_backup;
        Protection::Level level;
        const char* message;
    };
    // Ages are rounded down to one unit: 3 * 3600 + 59 seconds reads "3 h". A manual plan is not
    // late six days after a success, but it is when it never had one. In the two rows of "é", the
    // first name fits whole and the second, one letter longer, is cut; as "é" takes two bytes in
    // UTF-8, a limit counted in bytes would give other results.
    const std::vector<Case> cases = {
        {{}, std::nullopt, Protection::Level::None, "Aucune sauvegarde réussie pour l'instant"},
        {{}, kNow - 3 * 3600, Protection::Level::Active, "Dernière sauvegarde : il y a 3 h"},
        {{entry("a", Frequency::Daily, 3 * 3600 + 59)},
         std::nullopt,
         Protection::Level::Active,
         "Dernière sauvegarde : il y a 3 h"},
        {{entry("a", Frequency::Hourly, 10 * 60)},
         std::nullopt,
         Protection::Level::Active,
         "Dernière sauvegarde : il y a 10 min"},
        // Something else was backed up since the late plan's last success:
        // the card names the late plan rather than say nothing was.
        {{entry("a", Frequency::Daily, 9 * kDay), entry("b", Frequency::Daily, 3600)},
         std::nullopt,
         Protection::Level::Overdue,
         "Plan « a » : aucune sauvegarde réussie depuis 9 jours"},
        {{entry("a", Frequency::Daily, 9 * kDay)},
         kNow - 3600,
         Protection::Level::Overdue,
         "Plan « a » : aucune sauvegarde réussie depuis 9 jours"},
        // Two late plans: the one late the longest is named, with its own delay.
        {{entry("b", Frequency::Daily, 3 * kDay), entry("a", Frequency::Daily, 12 * kDay)},
         std::nullopt,
         Protection::Level::Overdue,
         "Plan « a » : aucune sauvegarde réussie depuis 12 jours"},
        // A long name is cut on a whole character, so that the card's two
        // lines hold the message.
        {{entry("sauvegarde du disque", Frequency::Daily, 9 * kDay),
          entry("b", Frequency::Daily, 3600)},
         std::nullopt,
         Protection::Level::Overdue,
         "Plan « sauvegarde du… » : aucune sauvegarde réussie depuis 9 jours"},
        {{entry("éééééééééééééé", Frequency::Daily, 9 * kDay), entry("b", Frequency::Daily, 3600)},
         std::nullopt,
         Protection::Level::Overdue,
         "Plan « éééééééééééééé » : aucune sauvegarde réussie depuis 9 jours"},
        {{entry("ééééééééééééééé", Frequency::Daily, 9 * kDay), entry("b", Frequency::Daily, 3600)},
         std::nullopt,
         Protection::Level::Overdue,
         "Plan « éééééééééééééé… » : aucune sauvegarde réussie depuis 9 jours"},
        // Nothing newer anywhere: nothing was backed up for that long.
        {{entry("a", Frequency::Daily, 9 * kDay)},
         kNow - 10 * kDay,
         Protection::Level::Overdue,
         "Aucune sauvegarde réussie depuis 9 jours"},
        {{entry("a", Frequency::Daily, 9 * kDay)},
         kNow - 9 * kDay,
         Protection::Level::Overdue,
         "Aucune sauvegarde réussie depuis 9 jours"},
        {{entry("a", Frequency::Manual, 6 * kDay)},
         std::nullopt,
         Protection::Level::Active,
         "Dernière sauvegarde : il y a 6 jours"},
        {{entry("a", Frequency::Manual, std::nullopt)},
         std::nullopt,
         Protection::Level::Overdue,
         "Aucune sauvegarde réussie depuis 60 jours"},
    };
    for (const auto& c : cases) {
        PlanBook book;
        book.entries = c.entries;
        const Protection p = protection_status(book, c.last_backup, kNow);
        // Non-fatal checks let the remaining rows run, and the expected message printed here tells
        // which row failed.
        EXPECT_EQ(p.level, c.level) << c.message;
        EXPECT_EQ(p.message, c.message);
    }
}

TEST(Notices, EachFailureAndEachOverdueSpellIsToldOnce) {
    test::TempDir dir;
    FixedClock clock(kNow);
    const PlanStore store(dir / "plans.json", &clock);
    // One plan for each outcome: a recent success that has nothing to tell, a failure newer than
    // the last success, and a daily plan three days without one.
    store.update([](PlanBook& book) {
        book.entries.push_back(entry("ok", Frequency::Daily, 3600));
        book.entries.push_back(entry("failing", Frequency::Daily, 3600 * 5, 3600));
        book.entries.push_back(entry("late", Frequency::Daily, 3 * kDay));
        return true;
    });
    std::vector<std::string> told;
    // Returning true reports the notice as delivered, which is what keeps it from being told
    // again.
    const Notifier recorder = [&](const std::string& title, const std::string& body) {
        told.push_back(title + " / " + body);
        return true;
    };
    auto notices = notify_pending(store, kNow, recorder);
    // Fatal, because the next lines index the vector.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "VELDRAN : échec du plan « failing » / Source introuvable");
    EXPECT_EQ(told[1],
              "VELDRAN : plan « late » en retard / Aucune sauvegarde réussie depuis 3 jours.");

    // An hour later nothing new happened: nothing is told again.
    told.clear();
    notices = notify_pending(store, kNow + 3600, recorder);
    EXPECT_TRUE(told.empty());

    // A new failure is a new event.
    store.update([](PlanBook& book) {
        // Only the time changes, while cause and message stay the same: a failure is recognised as
        // new by when it happened.
        book.find("failing")->state.last_failure->at = kNow + 7200;
        return true;
    });
    notices = notify_pending(store, kNow + 7300, recorder);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("échec du plan « failing »"), std::string::npos);

    // A notifier that fails leaves the event pending for the next time.
    told.clear();
    store.update([](PlanBook& book) {
        book.find("ok")->state.last_failure =
            RunFailure{kNow + 8000, "wrong_password", "Mot de passe"};
        return true;
    });
    (void)notify_pending(store, kNow + 8100,
                         [](const std::string&, const std::string&) { return false; });
    // The state is the same as in the refused call, so this notice can only be the one left
    // pending. The count of one also shows that the older events stay silent.
    notices = notify_pending(store, kNow + 8200, recorder);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("« ok »"), std::string::npos);
}

}  // namespace
}  // namespace vdr::plans
