/*
 * Checks the navigation sidebar through its real widgets: item order, icon tints, the active mark,
 * the click callback, the fixed width and the shield drawn when the brand image is absent. The
 * mark is read in two ways, from the buttons' "active" property and from painted pixels, so the
 * stored state and the look are both held to the same rule. Each test builds its own sidebar. The
 * last one also redirects the program-wide asset root, which has to be set before the sidebar is
 * built and reset before the test can end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <vector>

#include "shell/sidebar.hpp"
#include "theme/theme.hpp"

namespace vdr::ui {
namespace {

// The colour of the icon's opaque pixels; invalid when the icon has none.
QColor icon_colour(const QPushButton* button) {
    const QImage image = button->icon().pixmap(QSize(18, 18)).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255) return QColor(image.pixel(x, y));
    // An invalid colour differs from every real tint, so a blank icon fails the comparison.
    return {};
}

// Collects all marked items instead of stopping at the first, so an old mark left on after a move
// shows up as a second entry.
std::vector<int> active_items(const SidebarV2& sidebar) {
    std::vector<int> active;
    for (const auto& [index, button] : sidebar.nav_buttons())
        if (button->property("active").toBool()) active.push_back(index);
    return active;
}

// Background of a navigation item, sampled near its right edge, away from the text.
QColor item_background(SidebarV2& sidebar, int index) {
    // The grab paints off screen and settles the layout of a sidebar that was never shown, so it
    // comes before the button's position is read.
    const QImage image = sidebar.grab().toImage();
    const QPushButton* button = sidebar.nav_buttons().at(index);
    const QPoint at = button->mapTo(&sidebar, QPoint(button->width() - 14, button->height() / 2));
    // The point is in logical pixels and the image in device pixels: at a ratio of 2, (200, 100)
    // is read at (400, 200).
    return QColor(image.pixel(at * image.devicePixelRatio()));
}

TEST(Sidebar, ItemsInTableOrderWithTheFirstActive) {
    SidebarV2 sidebar([](int) {});
    const auto& buttons = sidebar.nav_buttons();
    // Stops here on a wrong count, since at(i) below would throw for a missing index.
    ASSERT_EQ(buttons.size(), 6U);
    // By page index; the history and plans items sit between the restore and journal items.
    const QStringList labels{"Sauvegarde", "Restauration", "Journal",
                             "Paramètres", "Historique",   "Plans"};
    const QStringList icons{"lock", "history", "terminal-2", "settings", "list-details", "clock"};
    for (int i = 0; i < 6; ++i) {
        QPushButton* button = buttons.at(i);
        EXPECT_EQ(button->text(), labels[i]);
        EXPECT_EQ(button->objectName(), "NavButton");
        EXPECT_EQ(button->property("icon_name").toString(), icons[i]);
        EXPECT_EQ(button->iconSize(), QSize(22, 22));
        EXPECT_GE(button->minimumHeight(), 44);
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_EQ(icon_colour(button), QColor(i == 0 ? "#FFFFFF" : "#46536D")) << i;
    }
    EXPECT_EQ(active_items(sidebar), std::vector<int>{0});
    // Nothing is shown in this test, so the layout is run by hand; until then the buttons have no
    // useful y().
    sidebar.resize(286, 700);
    sidebar.layout()->activate();
    // Index and screen order differ: item 4 is drawn between items 1 and 2.
    EXPECT_LT(buttons.at(1)->y(), buttons.at(4)->y());
    EXPECT_LT(buttons.at(4)->y(), buttons.at(2)->y());
}

TEST(Sidebar, SetActiveMovesTheMarkAndTheTints) {
    SidebarV2 sidebar([](int) {});
    sidebar.resize(286, 700);
    struct Case {
        int index;
        std::vector<int> active;
    };
    // One sidebar goes through all cases, so each step must also clear the mark of the step
    // before. Indexes 7 and -1 belong to no item: the mark disappears and every item takes the
    // inactive colours.
    for (const Case& c :
         {Case{2, {2}}, Case{0, {0}}, Case{3, {3}}, Case{4, {4}}, Case{7, {}}, Case{-1, {}}}) {
        sidebar.set_active(c.index);
        EXPECT_EQ(active_items(sidebar), c.active) << c.index;
        for (const auto& [index, button] : sidebar.nav_buttons()) {
            const bool active = index == c.index;
            EXPECT_EQ(icon_colour(button), QColor(active ? "#FFFFFF" : "#46536D"))
                << c.index << " item " << index;
            EXPECT_EQ(item_background(sidebar, index), QColor(active ? "#5038F2" : "#FBFBFD"))
                << c.index << " item " << index;
        }
    }
}

// A click only reports the index. Item 0 stays marked until set_active() is called, so the owner
// of the callback decides whether the page really changes.
TEST(Sidebar, ClickCallsBackWithoutMovingTheMark) {
    std::vector<int> calls;
    SidebarV2 sidebar([&calls](int index) { calls.push_back(index); });
    sidebar.nav_buttons().at(3)->click();
    sidebar.nav_buttons().at(1)->click();
    EXPECT_EQ(calls, (std::vector<int>{3, 1}));
    EXPECT_EQ(active_items(sidebar), std::vector<int>{0});
}

TEST(Sidebar, FixedWidthBrandAndProtectionCard) {
    SidebarV2 sidebar([](int) {});
    EXPECT_EQ(sidebar.objectName(), "SidebarV2");
    EXPECT_EQ(sidebar.minimumWidth(), 286);
    EXPECT_EQ(sidebar.maximumWidth(), 286);
    // Equal minimum and maximum widths make the resize clamp 600 to 286.
    sidebar.resize(600, 800);
    EXPECT_EQ(sidebar.width(), 286);

    ASSERT_NE(sidebar.brand_shield(), nullptr);
    EXPECT_EQ(sidebar.brand_shield()->size(), QSize(46, 52));
    const QPixmap brand = sidebar.brand_shield()->pixmap();
    ASSERT_FALSE(brand.isNull());
    EXPECT_LE(brand.width(), 42);
    EXPECT_LE(brand.height(), 48);
    // With the two limits above, this means the image is scaled to fit 42 x 48 with at least one
    // side touching; a picture twice as tall as wide would come out at 24 x 48.
    EXPECT_TRUE(brand.width() == 42 || brand.height() == 48);

    ASSERT_NE(sidebar.protection_card(), nullptr);
    EXPECT_EQ(sidebar.protection_card()->height(), 80);
    EXPECT_EQ(sidebar.protection_label()->text(), "Vos données sont chiffrées et sécurisées");
    auto* title = sidebar.findChild<QLabel*>("ProtectionTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Protection active");
    EXPECT_EQ(sidebar.findChild<QLabel*>("BrandLabel")->text(), "VELDRAN");
}

TEST(Sidebar, GoldShieldIconStandsInForAMissingBrandImage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath("assets/icons"));
    // The source path is looked up while the default root still applies, so the copy must come
    // before set_asset_root(). Only the shield icon is copied, which leaves the brand image out of
    // the temporary root.
    ASSERT_TRUE(QFile::copy(asset_path("assets/icons/shield-lock.svg"),
                            dir.filePath("assets/icons/shield-lock.svg")));
    set_asset_root(dir.path());
    SidebarV2 sidebar([](int) {});
    const QPixmap mark = sidebar.brand_shield()->pixmap();
    set_asset_root(QString());  // before any assertion can leave the test
    ASSERT_FALSE(mark.isNull());
    EXPECT_EQ(mark.deviceIndependentSize().toSize(), QSize(38, 38));
    const QImage image = mark.toImage();
    int gold = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255) {
                EXPECT_EQ(QColor(image.pixel(x, y)), QColor("#D8A744"));
                ++gold;
            }
    // Without this count a fully transparent mark would pass the loop unchecked.
    EXPECT_GT(gold, 0);
}

}  // namespace
}  // namespace vdr::ui
