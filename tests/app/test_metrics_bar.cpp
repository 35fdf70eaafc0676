/*
 * Checks the texts that the progress cards show for an operation. An event is applied to an
 * OperationContext, the context is bound to a bar, and the labels are read back; when a bound
 * context changes later, refresh() carries the change over. A missing figure gives a placeholder
 * that depends on the operation type, while a present one is shown whatever the type. The restore
 * card has its own titles and its own rules for the file count.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <cmath>
#include <memory>

#include "model/progress_model.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/restore_page.hpp"

namespace vdr::ui {
namespace {

// Placeholder for a figure that the operation type does not have, as opposed to one that has not
// arrived yet.
const QString kNa = QStringLiteral("Sans objet pour cette opération");

// Returns a context that has already received one event. The id and the type are overwritten in a
// copy, so fields built by blank(), which says BACKUP, can serve a MAINTENANCE context too.
std::shared_ptr<OperationContext> context_with(OperationType type, const ProgressEvent& fields) {
    auto ctx = std::make_shared<OperationContext>("op", type);
    ProgressEvent e = fields;
    e.operation_id = "op";
    e.operation_type = type;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(ctx->apply(e));
    return ctx;
}

// Sets no figure, so a test sees just those it fills in itself. The id "op" matches the contexts
// to which some tests apply these events directly.
ProgressEvent blank(Phase phase = Phase::WRITING) {
    return ProgressEvent{.operation_id = "op",
                         .operation_type = OperationType::BACKUP,
                         .phase = phase,
                         .event_type = EventType::PROGRESS};
}

TEST(ReadableSize, UnitsAndRounding) {
    struct Row {
        double bytes;
        const char* expected;
    };
    // Units step by 1024 and are chosen before rounding: 1048575 is still below one Mo, so it is
    // divided by 1024 and rounds up to "1024.0 Ko". To is the last unit, so two to the power 52
    // gives 4096.0 To.
    const Row rows[] = {
        {0, "0 o"},
        {512, "512 o"},
        {1023, "1023 o"},
        {1023.9, "1023 o"},  // truncated in bytes
        {1024, "1.0 Ko"},
        {1280, "1.2 Ko"},  // 1.25: a tie, to even
        {1792, "1.8 Ko"},  // 1.75: a tie, to even
        {1536, "1.5 Ko"},
        {1048575, "1024.0 Ko"},
        {1048576, "1.0 Mo"},
        {12.3 * 1048576, "12.3 Mo"},
        {1073741824.0, "1.0 Go"},
        {1099511627776.0, "1.0 To"},
        {std::ldexp(1.0, 50), "1024.0 To"},
        {std::ldexp(1.0, 52), "4096.0 To"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(readable_size(row.bytes), QString::fromUtf8(row.expected)) << row.bytes;
    }
    // Each side picks its own unit, so the two may differ within one text.
    EXPECT_EQ(ProgressMetricsBar::_format_bytes_pair(1536, 1048576),
              QStringLiteral("1.5 Ko / 1.0 Mo"));
    EXPECT_EQ(ProgressMetricsBar::_format_bytes_pair(1023, 1024),
              QStringLiteral("1023 o / 1.0 Ko"));
}

TEST(ProgressMetricsBar, StartsUnboundWithItsInitialTexts) {
    ProgressMetricsBar bar;
    EXPECT_EQ(bar.progress_label->text(), QStringLiteral("Aucune sauvegarde en cours"));
    EXPECT_EQ(bar.percent_label->text(), QStringLiteral("0 %"));
    EXPECT_EQ(bar.progress_bar->minimum(), 0);
    EXPECT_EQ(bar.progress_bar->maximum(), 100);
    EXPECT_EQ(bar._files_value->text(), QStringLiteral("Aucun fichier analysé"));
    EXPECT_EQ(bar._data_value->text(), QStringLiteral("Aucune donnée traitée"));
    EXPECT_EQ(bar._speed_value->text(), QStringLiteral("—"));
    EXPECT_EQ(bar._eta_value->text(), QStringLiteral("En attente"));
    // A marker that any write by refresh() would replace.
    bar._files_value->setText(QStringLiteral("x"));
    bar.refresh();  // unbound: nothing changes
    EXPECT_EQ(bar._files_value->text(), QStringLiteral("x"));
}

TEST(ProgressMetricsBar, PlaceholdersFollowTheCapabilities) {
    struct Row {
        OperationType type;
        QString files, data, speed, eta;
    };
    // Verification counts files but has no data, speed or time figures; maintenance and export
    // have none of the four.
    const Row rows[] = {
        {OperationType::BACKUP, QStringLiteral("Aucun fichier analysé"),
         QStringLiteral("Aucune donnée traitée"), QStringLiteral("—"),
         QStringLiteral("En attente")},
        {OperationType::RESTORE, QStringLiteral("Aucun fichier analysé"),
         QStringLiteral("Aucune donnée traitée"), QStringLiteral("—"),
         QStringLiteral("En attente")},
        {OperationType::VERIFY, QStringLiteral("Aucun fichier analysé"), kNa, kNa, kNa},
        {OperationType::MAINTENANCE, kNa, kNa, kNa, kNa},
        {OperationType::EXPORT, kNa, kNa, kNa, kNa},
    };
    for (const Row& row : rows) {
        ProgressMetricsBar bar;
        // The context has received no event, so the type alone decides the texts.
        bar.bind_context(std::make_shared<OperationContext>("op", row.type));
        EXPECT_EQ(bar._files_value->text(), row.files) << value_of(row.type);
        EXPECT_EQ(bar._data_value->text(), row.data) << value_of(row.type);
        EXPECT_EQ(bar._speed_value->text(), row.speed) << value_of(row.type);
        EXPECT_EQ(bar._eta_value->text(), row.eta) << value_of(row.type);
    }
}

TEST(ProgressMetricsBar, FiguresFromTheSnapshot) {
    ProgressEvent e = blank();
    e.status = "Sauvegarde en cours";
    e.progress_percent = 42;
    e.bytes_processed = 1536;
    e.bytes_total = 1048576;
    e.files_processed = 12;
    e.files_total = 40;
    e.instant_speed = 12.3 * 1048576;
    // Seconds are cut, not rounded: 59.9 shows as 59.
    e.remaining_time = 59.9;
    // Figures that apply to no operation type still show when present.
    ProgressMetricsBar bar;
    // Maintenance would show the "Sans objet" text in all four places if these figures were
    // missing.
    bar.bind_context(context_with(OperationType::MAINTENANCE, e));
    EXPECT_EQ(bar.progress_label->text(), QStringLiteral("Sauvegarde en cours"));
    EXPECT_EQ(bar.progress_bar->value(), 42);
    EXPECT_EQ(bar.percent_label->text(), QStringLiteral("42 %"));
    EXPECT_EQ(bar._data_value->text(), QStringLiteral("1.5 Ko / 1.0 Mo"));
    EXPECT_EQ(bar._files_value->text(), QStringLiteral("12 / 40"));
    EXPECT_EQ(bar._speed_value->text(), QStringLiteral("12.3 Mo/s"));
    EXPECT_EQ(bar._eta_value->text(), QStringLiteral("59 s restantes"));
    EXPECT_TRUE(bar._files_secondary->text().isEmpty());
}

TEST(ProgressMetricsBar, ACancelledOperationShowsNoSpeedNorTimeLeft) {
    ProgressEvent e = blank(Phase::CANCELLED);
    e.event_type = EventType::COMPLETION;
    e.status = "Annulée";
    e.bytes_processed = 1536;
    e.bytes_total = 1048576;
    e.instant_speed = 12.3 * 1048576;
    // A present zero would read "0 s restantes" in a running operation; the cancelled phase turns
    // it into a dash, and the speed with it.
    e.remaining_time = 0.0;
    ProgressMetricsBar bar;
    bar.bind_context(context_with(OperationType::BACKUP, e));
    EXPECT_EQ(bar.progress_label->text(), QStringLiteral("Annulée"));
    EXPECT_EQ(bar._data_value->text(), QStringLiteral("1.5 Ko / 1.0 Mo"));  // what was done
    EXPECT_EQ(bar._speed_value->text(), QStringLiteral("—"));
    EXPECT_EQ(bar._eta_value->text(), QStringLiteral("—"));
}

TEST(ProgressMetricsBar, ZerosAndPartialFigures) {
    ProgressEvent e = blank();
    // A zero that is present counts as a figure: it shows as "0", not as the placeholder for a
    // missing one.
    e.files_processed = 0;
    e.instant_speed = 0.0;
    e.remaining_time = 0.0;
    // Data needs both numbers, so 100 bytes without a total leave the placeholder.
    e.bytes_processed = 100;  // no total
    e.status = "";
    ProgressMetricsBar bar;
    // Set before binding, to show that an empty status does not wipe the text already there.
    bar.progress_label->setText(QStringLiteral("avant"));
    bar.bind_context(context_with(OperationType::BACKUP, e));
    EXPECT_EQ(bar._files_value->text(), QStringLiteral("0"));
    EXPECT_EQ(bar._speed_value->text(), QStringLiteral("0 o/s"));
    EXPECT_EQ(bar._eta_value->text(), QStringLiteral("0 s restantes"));
    EXPECT_EQ(bar._data_value->text(), QStringLiteral("Aucune donnée traitée"));
    EXPECT_EQ(bar.progress_label->text(), QStringLiteral("avant"));  // empty status: unchanged
}

TEST(ProgressMetricsBar, PercentOutsideTheRangeIsIgnored) {
    ProgressMetricsBar bar;
    ProgressEvent e = blank();
    e.progress_percent = 30;
    auto ctx = context_with(OperationType::BACKUP, e);
    bar.bind_context(ctx);
    // One value above 100 and one below 0. The bar keeps the last good 30 instead of clamping to
    // 100 or 0, and the label stays in step with it.
    for (int outside : {150, -5}) {
        ProgressEvent next = blank();
        next.progress_percent = outside;
        ASSERT_TRUE(ctx->apply(next));
        // The context is already bound; applying an event to it is followed by refresh() before
        // the widgets are read.
        bar.refresh();
        EXPECT_EQ(bar.progress_bar->value(), 30);
        EXPECT_EQ(bar.percent_label->text(), QStringLiteral("30 %"));
    }
}

TEST(ProgressMetricsBar, RebindingDropsFiguresButKeepsBarAndStatus) {
    ProgressMetricsBar bar;
    ProgressEvent e = blank();
    e.progress_percent = 70;
    e.status = "Sauvegarde en cours";
    e.files_processed = 5;
    bar.bind_context(context_with(OperationType::BACKUP, e));
    // The new context has no event yet. The file count falls back to its placeholder, while the
    // percentage and the status stay until an event brings new ones.
    bar.bind_context(std::make_shared<OperationContext>("next", OperationType::BACKUP));
    EXPECT_EQ(bar._files_value->text(), QStringLiteral("Aucun fichier analysé"));
    EXPECT_EQ(bar.progress_bar->value(), 70);
    EXPECT_EQ(bar.percent_label->text(), QStringLiteral("70 %"));
    EXPECT_EQ(bar.progress_label->text(), QStringLiteral("Sauvegarde en cours"));
}

TEST(RestoreProgressBar, InitialTexts) {
    // Not bound to any context, so these are the texts set when the card is built.
    RestoreProgressBar bar;
    EXPECT_EQ(bar.progress_label->text(), QStringLiteral("Prêt à restaurer"));
    EXPECT_EQ(bar._files_title->text(), QStringLiteral("Fichiers restaurés"));
    EXPECT_EQ(bar._data_title->text(), QStringLiteral("Données restaurées"));
    EXPECT_EQ(bar._speed_title->text(), QStringLiteral("Vitesse"));
    EXPECT_EQ(bar._eta_title->text(), QStringLiteral("Estimation"));
    EXPECT_EQ(bar._files_value->text(), QStringLiteral("Aucun fichier restauré"));
}

TEST(RestoreProgressBar, FileCountRules) {
    // U+202F, the narrow no-break space that groups thousands: 1234 reads as 1, this space, then
    // 234.
    const QString nnbsp(QChar(0x202F));
    struct Row {
        std::optional<Phase> phase;
        std::optional<std::int64_t> files;
        std::optional<bool> success;
        QString expected;
    };
    // A failed phase wins over the count: 1234 files still give "Échec". Otherwise a count above
    // zero is shown, even when completed without success. With zero or no count the phase decides:
    // finished, in progress, or nothing restored yet.
    const Row rows[] = {
        {Phase::COMPLETED, 1234, true, QStringLiteral("1") + nnbsp + QStringLiteral("234")},
        {Phase::COMPLETED, std::nullopt, true, QStringLiteral("Restauration terminée")},
        {Phase::COMPLETED, 0, true, QStringLiteral("Restauration terminée")},
        {Phase::FAILED, 1234, false, QStringLiteral("Échec")},
        {Phase::FAILED, std::nullopt, std::nullopt, QStringLiteral("Échec")},
        {Phase::COMPLETED, 7, false, QStringLiteral("7")},  // completed without success
        {Phase::DECRYPTING, 42, std::nullopt, QStringLiteral("42")},
        {Phase::DECRYPTING, std::nullopt, std::nullopt,
         QStringLiteral("Restauration en cours") + QChar(0x2026)},
        {Phase::PREPARING, 0, std::nullopt, QStringLiteral("Aucun fichier restauré")},
        {std::nullopt, std::nullopt, std::nullopt, QStringLiteral("Aucun fichier restauré")},
    };
    for (const Row& row : rows) {
        // A new bar for each row, so no text is left over from the row before.
        RestoreProgressBar bar;
        auto ctx = std::make_shared<OperationContext>("op", OperationType::RESTORE);
        // A row without a phase applies no event at all, which tests a context still in its first
        // state.
        if (row.phase.has_value()) {
            ProgressEvent e = blank(*row.phase);
            // blank() says BACKUP, so the type is changed to that of the context before applying.
            e.operation_type = OperationType::RESTORE;
            e.files_processed = row.files;
            e.success = row.success;
            ASSERT_TRUE(ctx->apply(e));
        }
        bar.bind_context(ctx);
        EXPECT_EQ(bar._files_value->text(), row.expected)
            << (row.phase ? value_of(*row.phase) : "no phase") << " " << row.files.value_or(-1);
    }
}

}  // namespace
}  // namespace vdr::ui
