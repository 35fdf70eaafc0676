/*
 * Checks the colour table, icon loading and tinting, the password eye button and the asset lookup.
 * Tinted icons are compared pixel by pixel with a plain drawing of the same SVG. The asset root
 * and the list of missing assets belong to the whole program, not to one test: tests that need
 * broken or absent assets change the root through a guard, and the names used for missing icons
 * must not clash between tests.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <stdexcept>

#include "theme/theme.hpp"

namespace vdr::ui {
namespace {

// Restores the default asset lookup when a test leaves.
struct AssetRootGuard {
    // Declare the guard after the temporary directory it points to: locals are destroyed in
    // reverse order, so the root is reset before the directory is deleted.
    explicit AssetRootGuard(const QString& dir) { set_asset_root(dir); }
    ~AssetRootGuard() { set_asset_root(QString()); }
    // A copy would reset the root while the other guard still needs it.
    AssetRootGuard(const AssetRootGuard&) = delete;
    AssetRootGuard& operator=(const AssetRootGuard&) = delete;
};

// Counts every pixel that isn't fully transparent, so even a faint trace breaks an expected count
// of zero.
int opaque_count(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return n;
}

TEST(Theme, ColourTableHasItsEntriesInOrderAsUpperCaseHex) {
    ASSERT_EQ(COLORS.size(), 25U);
    EXPECT_EQ(COLORS.front().key, "primary");
    EXPECT_EQ(COLORS[3].key, "secondary");
    EXPECT_EQ(COLORS.back().key, "diagnostic_border");
    // Refuses lower case and short forms: "#5038f2" and "#FFF" both fail.
    const QRegularExpression hex(QStringLiteral("^#[0-9A-F]{6}$"));
    QSet<QString> keys;
    for (const auto& entry : COLORS) {
        EXPECT_TRUE(hex.match(to_qstring(entry.value)).hasMatch()) << entry.key;
        keys.insert(to_qstring(entry.key));
    }
    // The set drops repeated keys, so one duplicate among the 25 entries would leave 24.
    EXPECT_EQ(keys.size(), 25);
}

TEST(Theme, ColourLookupByKey) {
    struct Case {
        const char* key;
        const char* value;
    };
    for (const Case& c :
         {Case{"primary", "#5038F2"}, Case{"text_dark", "#11172B"}, Case{"accent", "#D8A744"},
          Case{"bg_sidebar", "#FBFBFD"}, Case{"warning", "#D97706"}}) {
        EXPECT_EQ(color(c.key), QString::fromLatin1(c.value)) << c.key;
    }
    // An unknown key, the empty one included, throws instead of falling back to some default
    // colour.
    EXPECT_THROW(static_cast<void>(color("purple")), std::out_of_range);
    EXPECT_THROW(static_cast<void>(color("")), std::out_of_range);
}

// A missing icon still yields a pixmap of the full logical size, so a view keeps its layout and
// shows a blank space.
TEST(Theme, MissingIconGivesTransparentPixmapOfTheAskedSize) {
    for (int size : {18, 30, 1}) {
        const QPixmap pixmap =
            load_icon(QStringLiteral("no-such-icon"), QStringLiteral("#5038F2"), size);
        EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(size, size));
        EXPECT_EQ(opaque_count(pixmap.toImage()), 0);
    }
    // Called without colour and size, the loader uses a size of 18.
    const QPixmap by_default = load_icon(QStringLiteral("no-such-icon"));
    EXPECT_EQ(by_default.deviceIndependentSize().toSize(), QSize(18, 18));
}

TEST(Theme, UnreadableIconOrColourGivesTransparentPixmap) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("assets/icons")));
    QFile broken(dir.filePath(QStringLiteral("assets/icons/broken.svg")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<svg this is not xml");
    // Closing flushes the text to disk; before that the loader could find an empty file.
    broken.close();
    AssetRootGuard guard(dir.path());
    // The file exists here, so the lookup succeeds and it is the SVG parsing that fails. The
    // result must be the same as for a missing icon: blank, at the size asked for.
    EXPECT_EQ(opaque_count(load_icon(QStringLiteral("broken")).toImage()), 0);
    EXPECT_EQ(load_icon(QStringLiteral("broken"), QStringLiteral("#5038F2"), 24)
                  .deviceIndependentSize()
                  .toSize(),
              QSize(24, 24));
}

// Every icon the views ask for exists and takes its tint: each opaque pixel has the
// tint, and the alpha channel is exactly the untinted drawing's.
TEST(Theme, EveryCatalogueIconTintsAndKeepsItsAlpha) {
    const QStringList names{
        "lock",         "history",        "terminal-2",      "settings",     "shield-lock",
        "shield-check", "file-text",      "database",        "gauge",        "clock",
        "info-circle",  "ico-source",     "ico-destination", "ico-password", "ico-confirmation",
        "restore-file", "restore-folder", "restore-password"};
    struct Tint {
        const char* color;
        int size;
    };
    for (const QString& name : names) {
        for (const Tint& tint : {Tint{"#5038F2", 18}, Tint{"#19A85B", 32}, Tint{"#D97706", 30}}) {
            SCOPED_TRACE((name + QLatin1Char(' ') + QLatin1String(tint.color)).toStdString());
            const QPixmap pixmap = load_icon(name, QString::fromLatin1(tint.color), tint.size);
            // Logical size holds on every screen; the drawing uses the screen's pixels.
            ASSERT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(tint.size, tint.size));
            // On a screen with a ratio of 2, an icon of 18 must hold 36 x 36 real pixels, or it
            // would look blurred.
            ASSERT_EQ(pixmap.size(), QSize(tint.size, tint.size) * pixmap.devicePixelRatio());
            const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);

            // The reference drawing has the icon's exact pixel size and the same antialiasing. Any
            // difference there would change the edge pixels and break the exact alpha comparison
            // below.
            QImage plain(image.size(), QImage::Format_ARGB32_Premultiplied);
            plain.fill(Qt::transparent);
            {
                // The inner block destroys the painter, which ends the painting before the image
                // is read.
                QPainter painter(&plain);
                painter.setRenderHint(QPainter::Antialiasing);
                QSvgRenderer(asset_path(QStringLiteral("assets/icons/%1.svg").arg(name)))
                    .render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
            }
            const QColor want(QString::fromLatin1(tint.color));
            int opaque = 0;
            int partial = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb px = image.pixel(x, y);
                    ASSERT_EQ(qAlpha(px), qAlpha(plain.pixel(x, y))) << x << "," << y;
                    if (qAlpha(px) == 255) {
                        ++opaque;
                        ASSERT_EQ(QColor(px).rgb(), want.rgb()) << x << "," << y;
                    } else if (qAlpha(px) > 0) {
                        ++partial;
                        // Premultiplied storage rounds faint pixels; the hue still holds.
                        const int slack = 255 / qAlpha(px) + 1;
                        // The slack grows as alpha falls, since fewer levels are left to store the
                        // colour: alpha 254 allows a difference of 2, alpha 51 allows 6, and alpha
                        // 1 allows 256, which accepts any value.
                        EXPECT_NEAR(qRed(px), want.red(), slack);
                        EXPECT_NEAR(qGreen(px), want.green(), slack);
                        EXPECT_NEAR(qBlue(px), want.blue(), slack);
                    }
                }
            }
            // An empty drawing would satisfy every check in the loop, so some opaque pixels are
            // required.
            EXPECT_GT(opaque, 0);
            EXPECT_GT(partial, 0);  // antialiased edges keep their partial alpha
        }
    }
}

TEST(Theme, EyeButtonUsesIconsWhenPresent) {
    QPushButton button;
    for (bool visible : {false, true}) {
        // The flag says whether the password is visible now, and the tool tip names what a click
        // would do, hence the opposite: "Masquer" when it is visible.
        _set_eye_icon(&button, visible);
        EXPECT_TRUE(button.text().isEmpty());
        EXPECT_FALSE(button.icon().isNull());
        EXPECT_EQ(button.size(), QSize(36, 36));
        EXPECT_EQ(button.toolTip(), visible ? QStringLiteral("Masquer le mot de passe")
                                            : QStringLiteral("Afficher le mot de passe"));
    }
}

TEST(Theme, EyeButtonFallsBackToGlyphs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The directory is empty, so neither eye icon can be found under this root and the button has
    // to show text.
    AssetRootGuard guard(dir.path());
    QPushButton button;
    _set_eye_icon(&button, false);
    EXPECT_EQ(button.text(), QString::fromUtf8("\u25C9"));
    EXPECT_TRUE(button.icon().isNull());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Afficher le mot de passe"));
    // The same button is switched over, so the second call must replace the first glyph and tool
    // tip.
    _set_eye_icon(&button, true);
    EXPECT_EQ(button.text(), QString::fromUtf8("\U0001F441"));
    EXPECT_EQ(button.toolTip(), QStringLiteral("Masquer le mot de passe"));
    EXPECT_EQ(button.size(), QSize(36, 36));
    _set_eye_icon(nullptr, true);  // no button: nothing happens
}

TEST(Theme, AssetsAreFoundBesideTheProgram) {
    EXPECT_TRUE(QFile::exists(asset_path(QStringLiteral("assets/icons/lock.svg"))));
    EXPECT_TRUE(QFile::exists(asset_path(QStringLiteral("resources/branding/veldran_shield.png"))));
    EXPECT_TRUE(QFile::exists(asset_path(QStringLiteral("assets/icons/LICENSE"))));
}

TEST(Theme, AssetsFoundNowhereAreRecordedOnce) {
    // An installation check reads this list after building the window.
    const QString absent = QStringLiteral("assets/icons/no-such-icon-for-this-test.svg");
    // The list lasts as long as the program, so this name must be used by no other test; otherwise
    // it could already be recorded here.
    EXPECT_FALSE(missing_assets().contains(absent));
    static_cast<void>(asset_path(QStringLiteral("assets/icons/lock.svg")));
    static_cast<void>(asset_path(absent));
    // The loader looks up the same relative path as the line before. That makes two misses of one
    // asset, which must leave a single entry.
    static_cast<void>(load_icon(QStringLiteral("no-such-icon-for-this-test")));
    const QStringList missing = missing_assets();
    EXPECT_EQ(missing.count(absent), 1);
    EXPECT_FALSE(missing.contains(QStringLiteral("assets/icons/lock.svg")));
}

}  // namespace
}  // namespace vdr::ui
