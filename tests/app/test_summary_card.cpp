/*
 * Checks the summary card's text helpers and its tiles. In most card tests a progress event is
 * applied to an operation context, the context is bound to the card, and the labels are read back;
 * a later event on a bound context is followed by refresh(). A label's text may be cut to the
 * width of its tile, so the tool tip is read where the whole value matters. Tests that depend on
 * the current time pin the program-wide clock, and expected hours are built in local time so that
 * they hold in any time zone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QTimeZone>
#include <memory>

#include "model/clock.hpp"
#include "model/progress_model.hpp"
#include "views/summary_card.hpp"

namespace vdr::ui {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_summary_card {

// Narrow no-break space: separates digit groups and stands between a number and its unit, so a
// value can't be split across lines there.
const QChar kNnbsp(0x202F);
// The text of a tile that has no value to show.
const QString kDash(QChar(0x2014));

// Pins the window's clock for one test.
class PinnedClock {
  public:
    explicit PinnedClock(const QDateTime& when) { Clock::setNow(when); }
    // Runs even when a failed ASSERT leaves the test early, so the pinned time doesn't leak into
    // the next test.
    ~PinnedClock() { Clock::setNow(QDateTime()); }
    // A copy would end the pin as soon as the first of the two was destroyed.
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;
};

// A QDateTime built without a zone is in local time, the same time the tiles are expected to show.
QDateTime local(int h, int m, int s) {
    return QDateTime(QDate(2024, 3, 5), QTime(h, m, s));
}

// Events carry times as seconds in a double, while Qt counts milliseconds: 1500 ms becomes 1.5.
double epoch(const QDateTime& dt) {
    return static_cast<double>(dt.toMSecsSinceEpoch()) / 1000.0;
}

// Uses the same id and type as the contexts built in these tests. Figures not set here stay at
// their defaults, and each test fills in just those it is about.
ProgressEvent event(Phase phase, double timestamp = 0.0) {
    return ProgressEvent{.operation_id = "op",
                         .operation_type = OperationType::BACKUP,
                         .phase = phase,
                         .event_type = EventType::PROGRESS,
                         .timestamp = timestamp};
}

// EXPECT is used because ASSERT can't appear in a function that returns a value.
std::shared_ptr<OperationContext> context_after(const ProgressEvent& e) {
    auto ctx = std::make_shared<OperationContext>("op", OperationType::BACKUP);
    EXPECT_TRUE(ctx->apply(e));
    return ctx;
}

QString sized(const char* number, const char* unit) {
    return QString::fromUtf8(number) + kNnbsp + QString::fromUtf8(unit);
}

// Units are powers of 1024. Ko and Mo are rounded to whole numbers with halves going to even (1536
// / 1024 = 1.5 gives 2, and 2.5 gives 2 as well), while Go keeps one decimal. The unit is chosen
// from the byte count before rounding, so 1048575 bytes reads 1024 Ko and not 1 Mo.
TEST(SummarySize, Table) {
    struct Row {
        std::int64_t bytes;
        QString expected;
    };
    const Row rows[] = {
        {0, sized("0", "Ko")},
        {512, sized("0", "Ko")},  // a half: to even
        {1536, sized("2", "Ko")},
        {2560, sized("2", "Ko")},  // 2.5: to even
        {2048, sized("2", "Ko")},
        {1048575, sized("1024", "Ko")},
        {1048576, sized("1", "Mo")},
        {5 * 1048576LL, sized("5", "Mo")},
        {1073741823, sized("1024", "Mo")},
        {1073741824, sized("1.0", "Go")},
        {1610612736, sized("1.5", "Go")},
        {4LL * 1073741824, sized("4.0", "Go")},
    };
    for (const Row& row : rows) EXPECT_EQ(summary_size(row.bytes), row.expected) << row.bytes;
}

// Groups are counted from the right, so the first may be shorter: 1234567 splits into 1, 234 and
// 567.
TEST(SummaryDigits, GroupsOfThree) {
    EXPECT_EQ(group_digits(999), QStringLiteral("999"));
    EXPECT_EQ(group_digits(0), QStringLiteral("0"));
    EXPECT_EQ(group_digits(1000), QStringLiteral("1") + kNnbsp + QStringLiteral("000"));
    EXPECT_EQ(group_digits(1234567), QStringLiteral("1") + kNnbsp + QStringLiteral("234") + kNnbsp +
                                         QStringLiteral("567"));
}

// The colour follows words found in the text, whatever their case, accented capitals included. A
// text that matches neither the success nor the error words gets the dark default, and "Échec" is
// one of those.
TEST(SummaryStatus, ColourRule) {
    struct Row {
        const char* text;
        const char* colour;
    };
    const Row rows[] = {
        {"Sauvegarde terminée", "#19A85B"},
        {"SAUVEGARDE TERMINÉE", "#19A85B"},
        {"Restauration réussie", "#19A85B"},
        {"OK", "#19A85B"},
        {"Erreur lors de la sauvegarde", "#FF3B30"},
        {"La copie a ÉCHOUÉ", "#FF3B30"},
        {"Échec", "#11172B"},
        {"Préparation", "#11172B"},
        {"Sauvegarde en cours", "#11172B"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(status_color(QString::fromUtf8(row.text)), QString::fromLatin1(row.colour))
            << row.text;
        SummaryCard card;
        card.set_status(QString::fromUtf8(row.text));
        // A widget normally gets its style when first shown. This card never is, so the style is
        // applied by hand before the palette is read.
        card._status_value->ensurePolished();
        EXPECT_EQ(card._status_value->palette().color(QPalette::WindowText),
                  QColor(QString::fromLatin1(row.colour)))
            << row.text;
    }
}

TEST(SummaryCard, StartsUnboundWithItsInitialTexts) {
    SummaryCard card;
    for (QLabel* label :
         {card._files_value, card._data_value, card._start_value, card._end_value}) {
        EXPECT_EQ(label->text(), kDash);
    }
    EXPECT_EQ(card._status_value->text(), QStringLiteral("Prêt"));
    // With no context bound, a refresh must leave the initial texts alone.
    card.refresh();
    EXPECT_EQ(card._status_value->text(), QStringLiteral("Prêt"));
}

TEST(SummaryCard, ShowsOnlyTrueSecurityFacts) {
    SummaryCard card;
    QStringList texts;
    for (QLabel* label : card._tech_security_panel->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Authentification")));
    EXPECT_TRUE(texts.contains(QStringLiteral("GCM par trame de 4 Mio")));
    EXPECT_TRUE(texts.contains(QStringLiteral("AES-256-GCM")));
    // The expected facts are looked for in the security panel, but the banned words in every label
    // of the card.
    for (QLabel* label : card.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("Ed25519")))
            << label->text().toStdString();
        EXPECT_FALSE(label->text().contains(QStringLiteral("Signature")));
    }
}

TEST(SummaryCard, TilesFromTheSnapshot) {
    // 10:59:45 plus the 30 seconds left is 11:00:15, so the end tile must carry into the next hour
    // and drop the seconds.
    PinnedClock clock(local(10, 59, 45));
    // The start tile cuts the seconds instead of rounding: 09:05:30 reads 09:05.
    ProgressEvent e = event(Phase::WRITING, epoch(local(9, 5, 30)));
    e.files_processed = 1234567;
    e.bytes_processed = 1610612736;
    e.bytes_total = 4LL * 1073741824;
    e.remaining_time = 30.0;
    SummaryCard card;
    card.bind_context(context_after(e));
    card.resize(1400, 300);
    card.show();
    QApplication::processEvents();  // tiles laid out: values cut again to their width
    EXPECT_EQ(card._start_value->text(), QStringLiteral("09:05"));
    EXPECT_EQ(card._files_value->text(), group_digits(1234567));
    EXPECT_EQ(card._files_value->toolTip(), group_digits(1234567));
    EXPECT_EQ(card._data_value->toolTip(),
              sized("1.5", "Go") + QStringLiteral(" / ") + sized("4.0", "Go"));
    EXPECT_EQ(card._end_value->text(), QStringLiteral("11:00"));
    EXPECT_EQ(card._status_value->text(), QStringLiteral("Sauvegarde en cours"));
}

// While the operation runs, the end is the pinned time plus the time left: 14:07:09 plus 3600 s
// gives 15:07. An estimate of 0.9 s or less, or none, shows the dash. Once it has ended, the time
// left is ignored and the completion time is used; the completed row has none and shows the
// current time.
TEST(SummaryCard, EndTile) {
    PinnedClock clock(local(14, 7, 9));
    struct Row {
        Phase phase;
        std::optional<double> remaining;
        std::optional<double> completion;
        QString expected;
    };
    const Row rows[] = {
        {Phase::WRITING, 0.0, std::nullopt, kDash},
        {Phase::WRITING, 0.9, std::nullopt, kDash},
        {Phase::WRITING, std::nullopt, std::nullopt, kDash},
        {Phase::WRITING, 3600.0, std::nullopt, QStringLiteral("15:07")},
        {Phase::COMPLETED, 3600.0, std::nullopt, QStringLiteral("14:07")},  // now
        {Phase::FAILED, std::nullopt, epoch(local(13, 2, 0)), QStringLiteral("13:02")},
        {Phase::CANCELLED, std::nullopt, epoch(local(8, 30, 59)), QStringLiteral("08:30")},
    };
    for (const Row& row : rows) {
        ProgressEvent e = event(row.phase);
        e.remaining_time = row.remaining;
        e.completion_time = row.completion;
        SummaryCard card;
        card.bind_context(context_after(e));
        EXPECT_EQ(card._end_value->text(), row.expected) << value_of(row.phase);
    }
}

// A non-empty status from the event wins; an empty one counts as absent and the phase decides.
// Writing at 0 percent still reads as preparation, and at 5 percent as a backup in progress. A
// context with no event yet also reads "Préparation", unlike the "Prêt" of an unbound card.
TEST(SummaryCard, StatusDerivedFromThePhase) {
    struct Row {
        std::optional<Phase> phase;
        std::optional<int> percent;
        std::optional<std::string> status;
        QString expected;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, QStringLiteral("Préparation")},
        {Phase::WRITING, 5, std::nullopt, QStringLiteral("Sauvegarde en cours")},
        {Phase::WRITING, 0, std::nullopt, QStringLiteral("Préparation")},
        {Phase::VERIFYING, std::nullopt, std::nullopt, QStringLiteral("Vérification")},
        {Phase::COMPLETED, std::nullopt, std::nullopt, QStringLiteral("Sauvegarde terminée")},
        {Phase::FAILED, std::nullopt, std::nullopt, QStringLiteral("Échec")},
        {Phase::FAILED, std::nullopt, "", QStringLiteral("Échec")},
        {Phase::FAILED, std::nullopt, "Erreur lors de la sauvegarde",
         QStringLiteral("Erreur lors de la sauvegarde")},
    };
    for (const Row& row : rows) {
        auto ctx = std::make_shared<OperationContext>("op", OperationType::BACKUP);
        if (row.phase.has_value()) {
            ProgressEvent e = event(*row.phase);
            e.progress_percent = row.percent;
            e.status = row.status;
            ASSERT_TRUE(ctx->apply(e));
        }
        SummaryCard card;
        card.resize(1400, 300);
        card.bind_context(ctx);
        // The tool tip holds the whole status even if the tile has cut it.
        EXPECT_EQ(card._status_value->toolTip(), row.expected);
    }
}

// A new operation's tiles start empty (never the last one's figures); within one
// operation a report without figures keeps the tiles as they were.
TEST(SummaryCard, NewOperationStartsEmptyAndTilesKeepTheirValueWithoutFigures) {
    SummaryCard card;
    ProgressEvent first = event(Phase::WRITING, epoch(local(9, 5, 0)));
    first.files_processed = 10;
    first.bytes_processed = 2048;
    first.bytes_total = 4096;
    card.bind_context(context_after(first));
    EXPECT_EQ(card._files_value->text(), QStringLiteral("10"));
    // The id and type are the same as before, so the card can't rely on them to notice that a new
    // operation has begun.
    auto next = std::make_shared<OperationContext>("op", OperationType::BACKUP);
    card.bind_context(next);  // a new context that has seen nothing yet
    for (QLabel* tile : {card._files_value, card._data_value, card._start_value, card._end_value})
        EXPECT_EQ(tile->text(), kDash);
    EXPECT_EQ(card._status_value->text(), QStringLiteral("Préparation"));

    ProgressEvent figures = event(Phase::WRITING);
    figures.bytes_processed = 2048;
    figures.bytes_total = 4096;
    // The card is already bound to this context, so a refresh is enough to pick up the event.
    ASSERT_TRUE(next->apply(figures));
    card.refresh();
    const QString data = card._data_value->toolTip();
    ProgressEvent zero_total = event(Phase::WRITING);
    zero_total.bytes_processed = 10;
    // A total of zero counts as no figures: the tile keeps 2 Ko / 4 Ko from the event before,
    // instead of showing 10 bytes out of nothing.
    zero_total.bytes_total = 0;
    ASSERT_TRUE(next->apply(zero_total));
    card.refresh();
    EXPECT_EQ(card._data_value->toolTip(), data);
}

TEST(SummaryCard, LongValuesAreCutWithTheWholeTextAsToolTip) {
    SummaryCard card;
    card.resize(700, 260);
    card.show();
    // Lets the layout give the tiles their real width first, since the cut depends on it.
    QApplication::processEvents();
    const QString long_text =
        QStringLiteral("Erreur lors de la sauvegarde : le volume de destination est plein");
    card.set_status(long_text);
    EXPECT_EQ(card._status_value->toolTip(), long_text);
    EXPECT_NE(card._status_value->text(), long_text);
    EXPECT_TRUE(card._status_value->text().endsWith(QChar(0x2026)));
    // The cut text is measured in the label's own font, with the ellipsis included, and must fit
    // the label.
    EXPECT_LE(card._status_value->fontMetrics().horizontalAdvance(card._status_value->text()),
              card._status_value->width());

    // Wider tiles show more of the same text.
    const QString cut_narrow = card._status_value->text();
    // The resize alone must cut the text again from the full string; set_status() isn't called a
    // second time.
    card.resize(2400, 260);
    QApplication::processEvents();
    EXPECT_GT(card._status_value->text().size(), cut_narrow.size());

    // A short text must replace the long one in the tool tip too, or the old message would still
    // show on hover.
    card.set_status(QStringLiteral("OK"));
    EXPECT_EQ(card._status_value->text(), QStringLiteral("OK"));
    EXPECT_EQ(card._status_value->toolTip(), QStringLiteral("OK"));
}

}  // namespace test_summary_card
}  // namespace
}  // namespace vdr::ui
