/*
 * Checks the figures that a restore and a verification report while they run. One test drives the
 * restore's progress object directly with small numbers, others run whole restores and examine the
 * snapshots collected on the way, and the last two feed the verification's progress object by
 * hand. In all of them the percent follows the bytes of the container, not the files. A callback
 * that throws must not stop the work.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "backup_core/operations/restore_progress.hpp"
#include "support/restore_harness.hpp"

namespace vdr {
namespace {

using namespace test;
namespace fs = std::filesystem;

TEST(RestoreProgressFormula, PercentStopsAt99AndFollowsTheContainerSize) {
    const ProgressCallback none;
    struct Case {
        std::uint64_t size;
        std::int64_t expected_files;
        std::uint64_t handed;
        int percent;
    };
    // The percent is handed * 100 / size in whole numbers, capped at 99: 505 of 1000 gives 50, and
    // 5000 of 1000 gives 99, not 500. A size of 0 gives 0.
    const Case cases[] = {
        {0, 0, 100, 0},     {1000, 0, 0, 0},     {1000, 0, 505, 50},
        {1000, 3, 999, 99}, {1000, 3, 1000, 99}, {1000, 3, 5000, 99},
    };
    for (const auto& c : cases) {
        internal::RestoreProgress p(none, c.size, c.expected_files);
        p.set_user_files(2);
        OperationProgress s = p.snapshot(c.handed);
        EXPECT_EQ(s.percent, c.percent);
        // Bytes are not capped like the percent, so they can exceed the total, as with 5000 of
        // 1000.
        EXPECT_EQ(s.processed_bytes, static_cast<std::int64_t>(c.handed));
        EXPECT_EQ(s.total_bytes, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(s.files_processed, 2);
        // An expected count of 0 means that the number of files is unknown, and no total is
        // reported.
        EXPECT_EQ(s.files_total, c.expected_files > 0
                                     ? std::optional<std::int64_t>(c.expected_files)
                                     : std::nullopt);
        ASSERT_TRUE(s.speed_bps.has_value());
        // With nothing handed on yet there is a speed but no estimate of the time left.
        EXPECT_EQ(s.eta_seconds.has_value(), c.handed > 0);
        EXPECT_FALSE(s.current_file.has_value());
    }
}

// Over 20 MiB of archive: one snapshot from the read side while the big file
// is still being written, then one after every member.
TEST(RestoreProgressSnapshots, ReadSideSnapshotAfter20MiBAndOnePerMember) {
    RestoreHarness h;
    ContainerOptions o;
    o.files_count = 3;
    // 22020101 bytes, a little more than the 20 MiB (20971520 bytes) after which the read side
    // reports by itself.
    const std::string big = pseudo_random((21u << 20) + 5, 9);
    write_container_members(h.container,
                            {tar_file("big.bin", big), tar_file("a", "a"), tar_file("b", "b")}, o);
    const auto size = static_cast<std::int64_t>(fs::file_size(h.container));

    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    ASSERT_FALSE(r.snapshots.empty());
    std::int64_t last = 0;
    int read_side = 0;
    for (const auto& s : r.snapshots) {
        EXPECT_LE(s.percent, 99);
        // The same formula as in the direct test, now with the real size of the container, header
        // included.
        EXPECT_EQ(s.percent,
                  static_cast<int>(std::min<std::int64_t>(99, s.processed_bytes * 100 / size)));
        EXPECT_EQ(s.total_bytes, size);
        EXPECT_EQ(s.files_total, 3);
        EXPECT_GE(s.processed_bytes, last);
        last = s.processed_bytes;
        EXPECT_TRUE(s.speed_bps.has_value());
        EXPECT_FALSE(s.current_file.has_value());
        // No member is finished yet, so this snapshot comes from the read side.
        if (s.files_processed == 0) {
            ++read_side;
            EXPECT_GE(s.processed_bytes, 20971520);
            // Fewer bytes than big.bin holds: the snapshot was taken before the file had been read
            // to its end.
            EXPECT_LT(s.processed_bytes, static_cast<std::int64_t>(big.size()));
        }
    }
    EXPECT_EQ(read_side, 1);
    // Index 0 is the read-side snapshot and 1 to 3 follow the members; the assertion also protects
    // the indexing below.
    ASSERT_EQ(r.snapshots.size(), 4u);
    for (std::int64_t i = 1; i <= 3; ++i)
        EXPECT_EQ(r.snapshots[static_cast<std::size_t>(i)].files_processed, i);
    EXPECT_EQ(read_file(h.final_dir + "/big.bin"), big);
}

TEST(RestoreProgressSnapshots, NoFilesTotalWithoutAFileCount) {
    RestoreHarness h;
    write_container_members(h.container,
                            {tar_file("a", "a"), tar_symlink("l", "a"), tar_file("b", "b")});
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    ASSERT_EQ(r.snapshots.size(), 3u);
    // The link still yields a snapshot of its own, which is why 1 appears twice.
    const std::int64_t expected_files[] = {1, 1, 2};  // links are not user files
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(r.snapshots[i].files_total.has_value());
        EXPECT_EQ(r.snapshots[i].files_processed, expected_files[i]);
    }
}

TEST(RestoreProgressSnapshots, FailingCallbackNeitherStopsTheRestoreNorMovesTheMark) {
    RestoreHarness h;
    write_container_members(
        h.container, {tar_file("big.bin", pseudo_random((22u << 20), 4)), tar_file("a", "a")});
    int calls = 0;
    RestoreRun r = h.run([&](const OperationProgress&) {
        if (++calls == 1) throw std::runtime_error("display gone");
    });
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    // The first read-side snapshot failed; the next read tried again.
    int read_side = 0;
    for (const auto& s : r.snapshots) read_side += s.files_processed == 0 ? 1 : 0;
    // The 21 MiB file of the earlier test gets just one snapshot with no file finished. A second
    // one here shows that the failed call did not count as delivered.
    EXPECT_GE(read_side, 2);
    EXPECT_EQ(r.snapshots.back().files_processed, 2);
}

// A verification of many GiB: the percent rises once per 1 % of the
// container, and in between the figures still move, at least every 64 MiB,
// without a console line; they never go backwards.
TEST(VerifyProgressSnapshots, FiguresMoveBetweenTwoPercents) {
    constexpr std::uint64_t kFrame = std::uint64_t{4} << 20;
    constexpr std::uint64_t kSpan = std::uint64_t{200} << 30;  // 1 % is 2 GiB
    std::vector<OperationProgress> seen;
    const ProgressCallback callback = [&seen](const OperationProgress& p) { seen.push_back(p); };
    ScopedConsoleCapture capture;
    internal::VerifyProgress progress(&callback, kSpan);
    std::uint64_t frames = 0;
    // Only numbers are passed, no data. The loop makes 514 calls: 512 frames of 4 MiB are 2 GiB,
    // and both ends, 0 and one frame beyond 1 %, are included.
    for (std::uint64_t at = 0; at <= kSpan / 100 + kFrame; at += kFrame)
        progress.advance(at, frames++);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[VERIFY_V2] 0%", "[VERIFY_V2] 1%"}));
    // 2 GiB are 2048 MiB, and one snapshot at least every 64 MiB makes 32 or more.
    ASSERT_GE(seen.size(), 2048u / 64u);
    EXPECT_EQ(seen.front().processed_bytes, 0);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        // Strictly greater: no snapshot repeats the position of the one before.
        EXPECT_GT(seen[i].processed_bytes, seen[i - 1].processed_bytes);
        EXPECT_LE(seen[i].processed_bytes - seen[i - 1].processed_bytes,
                  static_cast<std::int64_t>(internal::VerifyProgress::kStepBytes));
        EXPECT_GE(seen[i].percent, seen[i - 1].percent);
        EXPECT_GT(seen[i].files_processed, seen[i - 1].files_processed);
        EXPECT_EQ(seen[i].total_bytes, static_cast<std::int64_t>(kSpan));
    }
    EXPECT_EQ(seen.back().percent, 1);
    EXPECT_EQ(progress.last_percent(), 1);
}

// Without a callback only the console lines go out; a failing callback stops nothing.
TEST(VerifyProgressSnapshots, LinesWithoutACallbackAndAFailingCallback) {
    const ProgressCallback failing = [](const OperationProgress&) {
        throw std::runtime_error("display gone");
    };
    // The cast gives both elements the same type; a bare nullptr beside &failing would leave the
    // list's type undeducible.
    for (const ProgressCallback* callback :
         {static_cast<const ProgressCallback*>(nullptr), &failing}) {
        ScopedConsoleCapture capture;
        internal::VerifyProgress progress(callback, 400);
        // Each step of 100 out of 400 adds 25 %, so each call prints a line. Unlike a restore, a
        // verification does reach 100.
        for (std::uint64_t at = 0; at <= 400; at += 100) progress.advance(at, at / 100);
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{"[VERIFY_V2] 0%", "[VERIFY_V2] 25%", "[VERIFY_V2] 50%",
                                            "[VERIFY_V2] 75%", "[VERIFY_V2] 100%"}));
    }
}

}  // namespace
}  // namespace vdr
