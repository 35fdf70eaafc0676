/*
 * Checks how progress events are folded into an OperationContext and read back as an
 * OperationSnapshot. Events go in through apply(), which answers whether the event was taken: one
 * for another operation id, or one that comes after a terminal phase, is refused and leaves the
 * state as it was. Accepted events merge field by field, with absent optionals keeping the earlier
 * value, and a terminal one freezes the context once merged. The tests also pin the text value of
 * the enums, the capabilities of the operation types and the default timestamp of an event.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/progress_model.hpp"

namespace vdr::ui {
namespace {

// Builds the smallest valid event: the optional fields stay absent and the severity stays at its
// default. The default id matches the contexts below, so only a test that passes another id gets a
// mismatch.
ProgressEvent event(Phase phase, std::string id = "op-1") {
    return ProgressEvent{.operation_id = std::move(id),
                         .operation_type = OperationType::BACKUP,
                         .phase = phase,
                         .event_type = EventType::PROGRESS,
                         .timestamp = 1000.0};
}

TEST(ProgressModel, OnlyCompletedFailedAndCancelledAreTerminal) {
    struct Row {
        Phase phase;
        std::string_view value;
        bool terminal;
    };
    // Each row ties a phase to its text and to whether it ends an operation, so a phase that
    // changes either one fails with its name in the message.
    const Row rows[] = {
        {Phase::PREPARING, "preparing", false},         {Phase::SCANNING, "scanning", false},
        {Phase::COUNTING, "counting", false},           {Phase::COMPRESSING, "compressing", false},
        {Phase::DEDUPLICATING, "deduplicating", false}, {Phase::ENCRYPTING, "encrypting", false},
        {Phase::DECRYPTING, "decrypting", false},       {Phase::WRITING, "writing", false},
        {Phase::VERIFYING, "verifying", false},         {Phase::CLEANING, "cleaning", false},
        {Phase::COMPLETED, "completed", true},          {Phase::FAILED, "failed", true},
        {Phase::CANCELLED, "cancelled", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_terminal(row.phase), row.terminal) << row.value;
        EXPECT_EQ(value_of(row.phase), row.value);
    }
    EXPECT_EQ(value_of(EventType::PHASE_CHANGE), "phase_change");
    EXPECT_EQ(value_of(Severity::CRITICAL), "critical");
    EXPECT_EQ(value_of(OperationType::MAINTENANCE), "maintenance");
}

TEST(ProgressModel, CapabilitiesPerOperationType) {
    const OperationCapabilities all{true, true, true, true, true, true};
    const OperationCapabilities none{};
    // The members not named here are false, so a verification is expected to offer a file count,
    // an archive name and an integrity check, but no speed.
    const OperationCapabilities verify{.supports_file_count = true,
                                       .supports_archive_name = true,
                                       .supports_integrity_check = true};
    struct Row {
        OperationType type;
        OperationCapabilities expected;
    };
    const Row rows[] = {
        {OperationType::BACKUP, all},    {OperationType::RESTORE, all},
        {OperationType::VERIFY, verify}, {OperationType::EXPORT, none},
        {OperationType::IMPORT, none},   {OperationType::MAINTENANCE, none},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(OperationCapabilities::for_operation(row.type), row.expected)
            << value_of(row.type);
        // A context must take its capabilities from its operation type alone, before any event is
        // applied.
        EXPECT_EQ(OperationContext("x", row.type).snapshot().capabilities, row.expected);
    }
    EXPECT_FALSE(OperationCapabilities::for_operation(OperationType::VERIFY).supports_speed);
}

TEST(ProgressModel, NewContextSnapshotIsAbsentButSeverity) {
    const OperationSnapshot s = OperationContext("op-1", OperationType::RESTORE).snapshot();
    EXPECT_EQ(s.operation_id, "op-1");
    EXPECT_EQ(s.operation_type, OperationType::RESTORE);
    EXPECT_FALSE(s.phase.has_value());
    EXPECT_FALSE(s.status.has_value());
    EXPECT_EQ(s.severity, Severity::INFO);
    // These are optionals, so the condition tests presence and not value: a success of false or a
    // count of 0 would already make it fail.
    EXPECT_FALSE(s.progress_percent || s.files_processed || s.files_total || s.bytes_processed ||
                 s.bytes_total || s.instant_speed || s.average_speed || s.elapsed_time ||
                 s.remaining_time || s.completion_time || s.success);
    EXPECT_FALSE(s.operation_started_at.has_value());
    EXPECT_FALSE(s.is_frozen);
}

TEST(ProgressModel, EventOfAnotherOperationChangesNothing) {
    OperationContext ctx("op-1", OperationType::BACKUP);
    ProgressEvent other = event(Phase::WRITING, "op-2");
    other.files_processed = 3;
    // The refusal has to come before anything is recorded. The start time and the last event are
    // checked too, since they could be set even when the merge itself is skipped.
    EXPECT_FALSE(ctx.apply(other));
    const OperationSnapshot s = ctx.snapshot();
    EXPECT_FALSE(s.operation_started_at.has_value());
    EXPECT_FALSE(s.phase.has_value());
    EXPECT_FALSE(s.files_processed.has_value());
    EXPECT_FALSE(ctx.last_event().has_value());
}

TEST(ProgressModel, StartTimeIsTheFirstAppliedTimestamp) {
    OperationContext ctx("op-1", OperationType::BACKUP);
    ProgressEvent first = event(Phase::PREPARING);
    // The half second checks that the start time keeps its fraction.
    first.timestamp = 1700000000.5;
    ProgressEvent later = event(Phase::WRITING);
    later.timestamp = 1700000042.0;
    ASSERT_TRUE(ctx.apply(first));
    ASSERT_TRUE(ctx.apply(later));
    EXPECT_EQ(ctx.snapshot().operation_started_at, 1700000000.5);
    // The last event moves on with each accepted event, while the start time stays with the first
    // one.
    EXPECT_EQ(ctx.last_event()->timestamp, 1700000042.0);
}

TEST(ProgressModel, PresenceDecidesWhatIsMerged) {
    OperationContext ctx("op-1", OperationType::BACKUP);
    ProgressEvent e1 = event(Phase::WRITING);
    e1.files_processed = 12;
    e1.status = "Sauvegarde en cours";
    e1.success = true;
    e1.severity = Severity::WARNING;
    ASSERT_TRUE(ctx.apply(e1));

    ProgressEvent without = event(Phase::WRITING);  // no counts, no severity named
    ASSERT_TRUE(ctx.apply(without));
    EXPECT_EQ(ctx.snapshot().files_processed, 12);
    EXPECT_EQ(ctx.snapshot().status, "Sauvegarde en cours");
    // Severity is not optional in the event, so it cannot be left out of a merge: the default INFO
    // replaces the earlier WARNING, whereas the count of 12 and the status survive.
    EXPECT_EQ(ctx.snapshot().severity, Severity::INFO);

    ProgressEvent zeros = event(Phase::SCANNING);
    // Zero, an empty text and false are present values, so they must replace 12, the earlier
    // status and true. A merge that tested truth instead of presence would keep the old ones.
    zeros.files_processed = 0;
    zeros.status = "";
    zeros.success = false;
    ASSERT_TRUE(ctx.apply(zeros));
    const OperationSnapshot s = ctx.snapshot();
    EXPECT_EQ(s.files_processed, 0);
    EXPECT_EQ(s.status, "");
    EXPECT_EQ(s.success, false);
    EXPECT_EQ(s.phase, Phase::SCANNING);
}

TEST(ProgressModel, TerminalEventIsMergedThenFreezes) {
    for (Phase terminal : {Phase::COMPLETED, Phase::FAILED, Phase::CANCELLED}) {
        // A frozen context accepts no more events, so each terminal phase needs a fresh one.
        OperationContext ctx("op-1", OperationType::BACKUP);
        ProgressEvent end = event(terminal);
        end.event_type = EventType::COMPLETION;
        end.progress_percent = 100;
        end.completion_time = 1234.0;
        end.success = terminal == Phase::COMPLETED;
        // The terminal event is itself accepted and its fields merged; freezing first would lose
        // the final percentage and completion time.
        EXPECT_TRUE(ctx.apply(end));
        EXPECT_TRUE(ctx.is_frozen());
        EXPECT_EQ(ctx.snapshot().progress_percent, 100);
        EXPECT_EQ(ctx.snapshot().completion_time, 1234.0);

        ProgressEvent late = event(Phase::WRITING);
        late.progress_percent = 3;
        // A straggler that arrives after the end must not bring the phase back to WRITING or the
        // progress from 100 down to 3.
        EXPECT_FALSE(ctx.apply(late));
        const OperationSnapshot s = ctx.snapshot();
        EXPECT_EQ(s.phase, terminal);
        EXPECT_EQ(s.progress_percent, 100);
        EXPECT_TRUE(s.is_frozen);
    }
}

TEST(ProgressModel, AnyOrderOfOpenPhasesIsAccepted) {
    OperationContext ctx("op-1", OperationType::BACKUP);
    // The list goes backwards on purpose, such as from WRITING to PREPARING: the context keeps
    // whichever open phase came last and enforces no sequence.
    for (Phase p : {Phase::WRITING, Phase::PREPARING, Phase::VERIFYING, Phase::SCANNING}) {
        EXPECT_TRUE(ctx.apply(event(p)));
        EXPECT_EQ(ctx.phase, p);
    }
    EXPECT_FALSE(ctx.is_frozen());
}

TEST(ProgressModel, SnapshotIsACopy) {
    OperationContext ctx("op-1", OperationType::BACKUP);
    ProgressEvent e = event(Phase::WRITING);
    e.status = "Sauvegarde en cours";
    ASSERT_TRUE(ctx.apply(e));
    OperationSnapshot s = ctx.snapshot();
    // Changes to the copy cover both a field that was set and one that was absent, and neither may
    // show up in the next snapshot.
    s.status = "changé";
    s.files_processed = 99;
    EXPECT_EQ(ctx.snapshot().status, "Sauvegarde en cours");
    EXPECT_FALSE(ctx.snapshot().files_processed.has_value());
}

TEST(ProgressModel, EventTimestampDefaultsToNow) {
    const double before = now_epoch_seconds();
    // The timestamp is left out, so the default must be taken when the event is created. Reading
    // the clock before and after brackets it without a tolerance.
    const ProgressEvent e{.operation_id = "a",
                          .operation_type = OperationType::RESTORE,
                          .phase = Phase::PREPARING,
                          .event_type = EventType::PHASE_CHANGE};
    EXPECT_GE(e.timestamp, before);
    EXPECT_LE(e.timestamp, now_epoch_seconds());
    EXPECT_EQ(e.severity, Severity::INFO);
    EXPECT_FALSE(e.progress_percent.has_value());
}

}  // namespace
}  // namespace vdr::ui
