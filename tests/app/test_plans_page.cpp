// The Plans page and the sidebar's protection card, on a plans file of the
// test's own and a fixed clock.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include "plans/plan_store.hpp"
#include "plans/plans_page.hpp"
#include "shell/sidebar.hpp"

namespace vdr::ui {
namespace {

namespace pl = vdr::plans;

constexpr std::int64_t kNow = 1765843200;  // 2025-12-16 00:00:00 UTC

// Ages are in seconds before kNow, so 3 * 3600 means three hours ago. An age left as nullopt
// leaves that part of the state untouched, and the entry then reads as a plan with no such run on
// record.
pl::PlanEntry plan(const std::string& name, pl::Frequency f,
                   std::optional<std::int64_t> success_ago,
                   std::optional<std::int64_t> failure_ago = std::nullopt) {
    pl::PlanEntry e;
    e.plan.name = name;
    e.plan.source = "/s";
    e.plan.destination = "/d";
    e.plan.schedule.frequency = f;
    e.plan.created_at = kNow - 30 * 86400;
    if (success_ago)
        e.state.last_success = pl::RunSuccess{kNow - *success_ago, "/d/x.orxh", 1, 1, true};
    if (failure_ago)
        e.state.last_failure =
            pl::RunFailure{kNow - *failure_ago, "destination_missing", "Support non monté"};
    return e;
}

TEST(PlansPage, ListsEachPlanWithItsStateAndTellsTheCardTheTruth) {
    QTemporaryDir dir;
    const std::string file = (dir.path() + QStringLiteral("/plans.json")).toStdString();
    pl::FixedClock clock(kNow);
    // The entries must be written before the page is built, because the first checks below read
    // the table without calling refresh().
    pl::PlanStore(file, &clock).update([](pl::PlanBook& book) {
        book.entries.push_back(plan("docs", pl::Frequency::Daily, 3 * 3600));
        book.entries.push_back(plan("photos", pl::Frequency::Daily, 9 * 86400));
        // The success is a day old and would do for a weekly plan, but the failure is an hour old
        // and so more recent. The row must report the failure.
        book.entries.push_back(plan("usb", pl::Frequency::Weekly, 86400, 3600));
        return true;
    });
    // Declared before the page because the page's callback writes to it by reference; it is thus
    // destroyed after the page. It starts empty so that the later has_value() check proves the
    // callback ran during construction.
    std::optional<pl::Protection> told;
    PlansPage page(QString::fromStdString(file), &clock,
                   [&](const pl::Protection& p) { told = p; });
    QTableWidget* table = page.findChild<QTableWidget*>(QStringLiteral("PlansTable"));
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("docs"));
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("tous les jours à 02:00"));
    EXPECT_EQ(table->item(0, 4)->text(), QStringLiteral("à jour"));
    EXPECT_EQ(table->item(1, 4)->text(), QStringLiteral("en retard"));
    // The row shows the failure's message and not its code, "destination_missing".
    EXPECT_EQ(table->item(2, 4)->text(), QStringLiteral("échec : Support non monté"));
    EXPECT_NE(page.findChild<QPushButton*>(QStringLiteral("RunPlanButton")), nullptr);

    ASSERT_TRUE(told.has_value());
    // 9 * 86400 seconds gives the 9 days in the text. The late plan is named here even though usb
    // has a recorded failure.
    EXPECT_EQ(told->message, "Plan « photos » : aucune sauvegarde réussie depuis 9 jours");

    SidebarV2 sidebar([](int) {});
    // The test passes the protection on by hand, so the page and the sidebar are tied only by the
    // value handed to the callback.
    show_protection(&sidebar, *told);
    EXPECT_EQ(sidebar.findChild<QLabel*>(QStringLiteral("ProtectionTitle"))->text(),
              QStringLiteral("Sauvegardes en retard"));
    // No tick beside a late backup.
    EXPECT_EQ(sidebar.findChild<QLabel*>(QStringLiteral("ProtectionIcon"))
                  ->property("icon_name")
                  .toString(),
              QStringLiteral("shield-lock"));
    EXPECT_EQ(sidebar.protection_label()->text(),
              QStringLiteral("Plan « photos » : aucune sauvegarde réussie depuis 9 jours"));

    // Once the late plan runs, the card says when the last backup was.
    pl::PlanStore(file, &clock).update([](pl::PlanBook& book) {
        book.find("photos")->state.last_success =
            pl::RunSuccess{kNow - 3 * 3600, "/d/y.orxh", 1, 1, true};
        return true;
    });
    // The file was changed through a separate store, and refresh() is what brings the page up to
    // date. It must refill the same table widget, as the pointer found earlier is still used, and
    // call the callback again so that `told` is replaced.
    page.refresh();
    EXPECT_EQ(table->item(1, 4)->text(), QStringLiteral("à jour"));
    show_protection(&sidebar, *told);
    // docs and photos both succeeded 3 hours ago and usb 24 hours ago, so the card gives the age
    // of the most recent success.
    EXPECT_EQ(sidebar.protection_label()->text(),
              QStringLiteral("Dernière sauvegarde : il y a 3 h"));
    EXPECT_EQ(sidebar.findChild<QLabel*>(QStringLiteral("ProtectionIcon"))
                  ->property("icon_name")
                  .toString(),
              QStringLiteral("shield-check"));
}

TEST(PlansPage, NoPlansFileShowsNoPlanAndCreatesNothing) {
    QTemporaryDir dir;
    // The parent folder is missing too, so checking for it afterwards shows that neither the file
    // nor its folder is made by merely opening the page.
    const QString file = dir.path() + QStringLiteral("/veldran/plans.json");
    pl::FixedClock clock(kNow);
    // The callback is empty here, so the page has to be usable with nobody to tell.
    PlansPage page(file, &clock, {});
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/veldran")));
}

}  // namespace
}  // namespace vdr::ui
