// Options and typed reports of the front-end calls: outcomes, per-operation
// console lines, progress of a verification, cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "backup_core/format/container_header.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/console.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

using test::TempDir;

constexpr const char* kPassword = "front-end-api-password";
// Tests index frames_ from 0 to 2 and expect exactly three frames, so a change to the number or
// size of the files must keep that count.
constexpr std::size_t kFiles = 8;
constexpr std::size_t kFileSize = 1280 * 1024;  // 8 files: 10 MiB, three frames

using test::entries_in;

// Needs four readable bytes at pos; the loop in SetUpTestSuite checks this before each call.
std::uint32_t be32(const Bytes& b, std::size_t pos) {
    return load_be32(b.data() + pos);
}

class FrontEndApi : public ::testing::Test {
  protected:
    // One backup is made for the whole suite and then shared. Tests must leave good.orxh, good_
    // and src unchanged and damage only copies, or the outcome of a test would depend on which
    // ones ran before it.
    static void SetUpTestSuite() {
        dir_ = new TempDir();  // NOLINT: suite-wide fixture, freed in TearDownTestSuite
        const std::string src = *dir_ / "src";
        std::filesystem::create_directories(src + "/node_modules/pkg");
        for (std::size_t i = 0; i < kFiles; ++i)
            test::write_file(src + "/f" + std::to_string(i) + ".bin",
                             test::pseudo_random(kFileSize, static_cast<std::uint32_t>(i + 1)));
        // This file must be left out by the default rules: the report is expected to name
        // node_modules as excluded and to count only the eight .bin files.
        test::write_file(src + "/node_modules/pkg/index.js", "ignored");
        BackupImpl core(std::make_shared<BackupManager>(*dir_ / "fixture.json"));
        BackupOptions options;
        options.iterations = 1000;
        // A different file from the manager's fixture.json, so that a test can tell which of the
        // two stores received the record.
        options.history_file = *dir_ / "history.json";
        options.console = [](std::string_view) {};
        report_ =
            new BackupReport(core.create_backup_ex(src, *dir_ / "good.orxh", kPassword, options));
        good_ = test::read_bytes(*dir_ / "good.orxh");
        const auto rec = read_container_header(*dir_ / "good.orxh");
        // A failure here leaves the function before the walk, so frames_ stays empty.
        ASSERT_TRUE(rec);
        payload_ = rec->payload_offset();
        // Each frame is a four-byte big-endian length followed by that many bytes, so a length of
        // 100 at offset p puts the next frame at p + 104. frames_ keeps the offsets of the length
        // fields, not of the data after them.
        for (std::size_t pos = payload_; pos + 4 <= good_.size(); pos += 4 + be32(good_, pos))
            frames_.push_back(pos);
    }
    static void TearDownTestSuite() {
        delete report_;
        delete dir_;
    }
    static std::string source() { return *dir_ / "src"; }

    // Raw pointers tie the folder and the report to the span between SetUpTestSuite and
    // TearDownTestSuite, instead of leaving their destruction to the end of the process.
    static TempDir* dir_;
    static BackupReport* report_;
    static Bytes good_;
    static std::size_t payload_;
    static std::vector<std::size_t> frames_;
};
TempDir* FrontEndApi::dir_ = nullptr;
BackupReport* FrontEndApi::report_ = nullptr;
Bytes FrontEndApi::good_;
std::size_t FrontEndApi::payload_ = 0;
std::vector<std::size_t> FrontEndApi::frames_;

TEST_F(FrontEndApi, BackupReportDescribesTheContainer) {
    const BackupReport& r = *report_;
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(r.result, (Result{true, "ok"}));
    EXPECT_EQ(r.error.code, ErrorCode::None);
    EXPECT_EQ(r.container_path, *dir_ / "good.orxh");
    EXPECT_EQ(r.container_size, good_.size());
    EXPECT_EQ(r.backup_id.size(), 16u);
    EXPECT_EQ(r.files_written, kFiles);
    // 8 times 1,310,720 bytes, that is 10,485,760: file contents only, without headers or frame
    // overhead.
    EXPECT_EQ(r.bytes_written, kFiles * kFileSize);
    EXPECT_TRUE(r.files_not_archived.empty());
    // A folder left out by rule is listed here and must not appear among the files that were not
    // archived, which is a list for failures.
    EXPECT_EQ(r.excluded_folders, std::vector<std::string>{source() + "/node_modules"});
    ASSERT_EQ(frames_.size(), 3u);
    // The record went to the operation's history file, not the engine's own store.
    EXPECT_EQ(BackupManager(*dir_ / "history.json").list_backups().size(), 1u);
    EXPECT_EQ(BackupManager(*dir_ / "fixture.json").list_backups().size(), 0u);
}

TEST_F(FrontEndApi, BackupFailuresCarryTheirCode) {
    TempDir work;
    BackupImpl core(std::make_shared<BackupManager>(work / "backups.json"));
    BackupOptions options;
    options.iterations = 1000;
    std::vector<std::string> lines;
    // The same options, and so the same list of lines, serve all the calls of this test; the last
    // check only asks that something was written to it.
    options.console = [&lines](std::string_view l) { lines.emplace_back(l); };
    const BackupReport missing =
        core.create_backup_ex(work / "nothing", work / "x.orxh", kPassword, options);
    EXPECT_EQ(missing.result, (Result{false, "error"}));
    EXPECT_EQ(missing.error.code, ErrorCode::SourceNotFound);
    const BackupReport empty = core.create_backup_ex(source(), work / "x.orxh", "", options);
    EXPECT_EQ(empty.error.code, ErrorCode::EmptyPassword);
    EXPECT_EQ(empty.error.detail, "mot de passe vide.");
    // The guard's refusal is raised by the classic call; here it is a report.
    options.mount_runner = [] { return std::optional<std::string>("/dev/disk1 on / (apfs)\n"); };
    const BackupReport refused =
        core.create_backup_ex(source(), "/Volumes/NoSuchVolume/x.orxh", kPassword, options);
    EXPECT_EQ(refused.error.code, ErrorCode::VolumeNotMounted);
    // The path is the volume's mount point, not the container that was asked for.
    EXPECT_EQ(refused.error.path, "/Volumes/NoSuchVolume");
    EXPECT_TRUE(refused.error.raised);
    const BackupReport wrong_extension =
        core.create_backup_ex(source(), work / "x.zip", kPassword, options);
    // A bad extension gets the general refusal code, whereas a missing volume has a code of its
    // own.
    EXPECT_EQ(wrong_extension.error.code, ErrorCode::DestinationRefused);
    EXPECT_FALSE(lines.empty());
}

// One way to spoil a copy of the good container, with the outcome expected. Code and frame must be
// the same for a verification and a restore; verify_reason concerns the verification only, as a
// failed restore gives "error" in every row. An empty frame means that the failure is not pinned
// to one.
struct Damage {
    std::string name;
    std::function<void(Bytes&)> mutate;
    ErrorCode code;
    std::string verify_reason;
    std::optional<std::uint64_t> frame;
};

TEST_F(FrontEndApi, VerifyAndRestoreTellWrongPasswordFromDamageInOnePass) {
    // The offset of 100 falls 96 bytes past the four-byte length, inside the frame's data, so the
    // frame limits stay intact. Frame 0 is the hard row: a wrong password fails there too, so
    // blaming the frame takes evidence from the rest of the container, where frames 1 and 2 are
    // still sound.
    const std::vector<Damage> cases = {
        {"frame 1 altered", [](Bytes& b) { b[frames_[1] + 100] ^= 1; }, ErrorCode::DamagedFrame,
         "auth_failed", 1},
        {"frame 2 altered", [](Bytes& b) { b[frames_[2] + 100] ^= 1; }, ErrorCode::DamagedFrame,
         "auth_failed", 2},
        {"frame 0 altered", [](Bytes& b) { b[frames_[0] + 100] ^= 1; }, ErrorCode::DamagedFrame,
         "auth_failed", 0},
        {"header altered, still a valid header",
         [](Bytes& b) {
             const std::string key = "\"created_at\"";
             // The header comes before the frames, so the first match is the key in the clear
             // header. it + 1 steps over the opening quote, and flipping bit 0x20 turns c into C
             // without changing any length.
             const auto it = std::search(b.begin(), b.end(), key.begin(), key.end());
             // A failed ASSERT leaves only this lambda, not the test; it compiles here because the
             // lambda returns nothing.
             ASSERT_NE(it, b.end());
             *(it + 1) ^= 0x20;  // "Created_at": every frame's associated data changes
         },
         ErrorCode::WrongPassword, "auth_failed", std::nullopt},
        {"cut inside the last frame", [](Bytes& b) { b.resize(frames_[2] + 100); },
         ErrorCode::Truncated, "exception", std::nullopt},
        {"cut before the last frame", [](Bytes& b) { b.resize(frames_[2]); }, ErrorCode::Truncated,
         "truncated", std::nullopt},
        {"not a container", [](Bytes& b) { b.assign(100, 'x'); }, ErrorCode::NotAContainer,
         "unrecognized_format_or_bad_header", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        // A fresh copy for each row, since good_ is shared by the suite.
        Bytes bytes = good_;
        c.mutate(bytes);
        test::write_bytes(work / "c.orxh", bytes);
        BackupImpl core(std::make_shared<BackupManager>(work / "backups.json"));
        VerifyOptions vo;
        vo.console = [](std::string_view) {};
        const VerifyReport v = core.verify_backup_ex(work / "c.orxh", kPassword, vo);
        // Two cuts share the code Truncated but not the reason: a cut within frame 2 gives
        // "exception", while a cut exactly at its start gives "truncated". In the second case both
        // remaining frames are whole, so only the absence of the last one can tell.
        EXPECT_EQ(v.result, (Result{false, c.verify_reason}));
        EXPECT_EQ(v.error.code, c.code) << v.error.message;
        EXPECT_EQ(v.error.frame_index, c.frame);
        EXPECT_FALSE(v.error.message.empty());
        RestoreOptions ro;
        ro.console = [](std::string_view) {};
        const RestoreReport r =
            core.restore_backup_ex(work / "c.orxh", work / "out", kPassword, ro);
        EXPECT_EQ(r.result, (Result{false, "error"}));
        EXPECT_EQ(r.error.code, c.code) << r.error.message;
        EXPECT_EQ(r.error.frame_index, c.frame);
        // With frame 2 altered, frames 0 and 1 are still good, so this also shows that nothing
        // restored before the failure is left in the output folder.
        EXPECT_EQ(entries_in(work / "out"), 0u);
    }
    // The wrong password itself.
    TempDir work;
    BackupImpl core(std::make_shared<BackupManager>(work / "backups.json"));
    VerifyOptions vo;
    vo.console = [](std::string_view) {};
    // The container itself is intact here, so the password is the only cause of the failure.
    const VerifyReport v = core.verify_backup_ex(*dir_ / "good.orxh", "wrong password!!", vo);
    EXPECT_EQ(v.error.code, ErrorCode::WrongPassword);
    RestoreOptions ro;
    ro.console = [](std::string_view) {};
    const RestoreReport r =
        core.restore_backup_ex(*dir_ / "good.orxh", work / "out", "wrong password!!", ro);
    EXPECT_EQ(r.error.code, ErrorCode::WrongPassword);
    // The message names both causes because they look the same from here: the altered header
    // above, opened with the right password, gets this very code.
    EXPECT_EQ(r.error.message, "Mot de passe incorrect (ou en-tête modifié)");
}

TEST_F(FrontEndApi, RestoreReportNamesTheFolderAndCounts) {
    TempDir work;
    BackupImpl core(std::make_shared<BackupManager>(work / "backups.json"));
    RestoreOptions options;
    options.console = [](std::string_view) {};
    const RestoreReport r =
        core.restore_backup_ex(*dir_ / "good.orxh", work / "out", kPassword, options);
    ASSERT_TRUE(r.ok()) << r.error.message;
    // The folder is the requested output plus the container's name without its extension.
    EXPECT_EQ(r.final_folder, work / "out/good");
    EXPECT_TRUE(std::filesystem::is_directory(r.final_folder));
    EXPECT_EQ(r.user_files, kFiles);
    EXPECT_EQ(r.members, kFiles);
    // Only a lower bound: the files' contents must be there, and the count is free to include
    // more.
    EXPECT_GE(r.bytes_restored, kFiles * kFileSize);
    const RestoreReport again =
        core.restore_backup_ex(*dir_ / "good.orxh", work / "out", kPassword, options);
    // A second restore to the same place is refused instead of being merged into the first.
    // final_folder is filled in all the same, so the caller can name the folder that stands in the
    // way.
    EXPECT_EQ(again.result, (Result{false, "restore_target_exists"}));
    EXPECT_EQ(again.error.code, ErrorCode::TargetExists);
    EXPECT_EQ(again.final_folder, work / "out/good");
}

// A restore that fails takes away the folders it created to hold its target,
// and only those: what existed before stays, what others put there stays.
TEST_F(FrontEndApi, FailedRestoreRemovesOnlyTheFoldersItCreated) {
    struct Case {
        const char* label;
        std::string output;  // relative to the work folder
        std::string password;
        std::string planted;            // a file someone else puts there during the run
        std::vector<std::string> left;  // entries of the work folder afterwards, sorted
    };
    // In the first row a, b and c are all new, so the whole chain goes and only "existing" is
    // left. In the third, a was there before and only b may go. The last row creates a as well but
    // succeeds, so it stays.
    const std::vector<Case> cases = {
        {"wrong password, new folders", "a/b/c", "wrong password here", "", {"existing"}},
        {"wrong password, existing folder", "existing", "wrong password here", "", {"existing"}},
        {"a parent that existed stays, with its content",
         "a/b",
         "wrong password here",
         "a/theirs.txt",
         {"a", "existing"}},
        {"success keeps everything", "a/b", kPassword, "", {"a", "existing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work;
        std::filesystem::create_directories(work / "existing");
        // No manager is given, and the last row must still restore with success.
        BackupImpl core(nullptr);
        RestoreOptions options;
        options.console = [](std::string_view) {};
        // The file and its folder a are put in place before the restore starts, so a counts as a
        // parent that already existed.
        if (!c.planted.empty()) {
            std::filesystem::create_directories(work / "a");
            test::write_file(work / c.planted, "theirs");
        }
        const RestoreReport r =
            core.restore_backup_ex(*dir_ / "good.orxh", work / c.output, c.password, options);
        EXPECT_EQ(r.ok(), c.password == kPassword);
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(work.path()))
            left.push_back(e.path().filename().string());
        // directory_iterator gives entries in no fixed order, so they are sorted before the
        // comparison.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        if (!c.planted.empty()) {
            EXPECT_EQ(test::read_file(work / c.planted), "theirs");
        }
        // In the second row this folder is the restore's own target: it must survive the failure
        // and hold no partial output.
        EXPECT_TRUE(std::filesystem::is_empty(work / "existing"));
    }
}

TEST_F(FrontEndApi, VerificationReportsProgress) {
    BackupImpl core(std::make_shared<BackupManager>(*dir_ / "fixture.json"));
    VerifyOptions options;
    options.console = [](std::string_view) {};
    std::vector<OperationProgress> seen;
    options.progress = [&seen](const OperationProgress& p) { seen.push_back(p); };
    const VerifyReport v = core.verify_backup_ex(*dir_ / "good.orxh", kPassword, options);
    ASSERT_TRUE(v.ok()) << v.error.message;
    EXPECT_EQ(v.frames_checked, 3u);
    // Measured from the start of the payload, so the four-byte lengths count and the prefix and
    // header do not.
    EXPECT_EQ(v.bytes_checked, good_.size() - payload_);
    ASSERT_FALSE(seen.empty());
    // Strictly greater, not greater or equal: a percentage is never reported twice, and the
    // progress never goes back.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].percent, seen[i - 1].percent);
    EXPECT_EQ(seen.back().percent, 100);
    EXPECT_EQ(seen.back().processed_bytes, static_cast<std::int64_t>(good_.size() - payload_));
    // During a verification this field counts frames, here three, and not the eight files in the
    // container.
    EXPECT_EQ(seen.back().files_processed, 3);
    EXPECT_TRUE(seen.back().speed_bps.has_value());
}

TEST_F(FrontEndApi, TwoOperationsOnTwoThreadsEachGetOnlyTheirOwnLines) {
    TempDir work;
    // The stores print their loading line when made, outside any operation.
    BackupImpl verifier(std::make_shared<BackupManager>(work / "v.json"));
    BackupImpl restorer(std::make_shared<BackupManager>(work / "r.json"));
    // Placed after the stores are made, so their loading lines are not caught. Any line that
    // escapes the two operations' own consoles would land here, and the last check expects none.
    ScopedConsoleCapture process_wide;
    std::vector<std::string> verify_lines, restore_lines;
    // Both threads wait for each other at the latch, so the operations start together and overlap;
    // otherwise one could finish before the other began and the test would show nothing.
    std::latch both_ready(2);
    auto run_verify = [&] {
        BackupImpl& core = verifier;
        VerifyOptions o;
        o.console = [&verify_lines](std::string_view l) { verify_lines.emplace_back(l); };
        both_ready.arrive_and_wait();
        // Three runs in a row give the two operations more time side by side.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(core.verify_backup_ex(*dir_ / "good.orxh", kPassword, o).ok());
    };
    auto run_restore = [&] {
        BackupImpl& core = restorer;
        RestoreOptions o;
        o.console = [&restore_lines](std::string_view l) { restore_lines.emplace_back(l); };
        both_ready.arrive_and_wait();
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(core.restore_backup_ex(*dir_ / "good.orxh",
                                               work / ("out" + std::to_string(i)), kPassword, o)
                            .ok());
    };
    std::thread a(run_verify), b(run_restore);
    // The main thread reads the two lists only after both joins, when no callback can still be
    // adding to them.
    a.join();
    b.join();
    ASSERT_FALSE(verify_lines.empty());
    ASSERT_FALSE(restore_lines.empty());
    for (const auto& l : verify_lines) EXPECT_TRUE(l.starts_with("[VERIFY_V2]")) << l;
    for (const auto& l : restore_lines) EXPECT_FALSE(l.starts_with("[VERIFY_V2]")) << l;
    // An exact count of one line per run shows that none was lost or printed twice.
    EXPECT_EQ(std::count(verify_lines.begin(), verify_lines.end(), "[VERIFY_V2] SUCCESS"), 3);
    EXPECT_EQ(std::count(restore_lines.begin(), restore_lines.end(), "[RESTORE_V2] START"), 3);
    EXPECT_TRUE(process_wide.lines().empty());
}

// When, during an operation, its token is cancelled from the progress callback.
enum class Stage { Start, Middle, Last };

// Tells whether the progress reached the stage. last_files is the number of units the operation
// counts: 8 files for a backup or a restore, 3 frames for a verification. Middle halves it with
// integer division, so it is due at 4 files or at 1 frame. When files_processed is absent it
// counts as 0 and the percentage decides; this needs last_files to be at least 2.
bool due(Stage stage, const OperationProgress& p, bool first, std::int64_t last_files) {
    switch (stage) {
        case Stage::Start:
            // The first report counts whatever figures it carries, even zeros.
            return first;
        case Stage::Middle:
            return p.percent >= 50 || p.files_processed.value_or(0) >= last_files / 2;
        case Stage::Last:
            return p.percent >= 100 || p.files_processed.value_or(0) >= last_files;
    }
    // Reached only with a value outside the enum; each named stage returns above.
    return false;
}

TEST_F(FrontEndApi, CancelledOperationsLeaveNothingBehind) {
    // Last is the strictest stage: the request arrives with the report of the last file or of 100
    // percent, and the operation must still end as cancelled instead of completing.
    for (Stage stage : {Stage::Start, Stage::Middle, Stage::Last}) {
        SCOPED_TRACE("stage " + std::to_string(static_cast<int>(stage)));
        TempDir work;
        test::write_bytes(work / "c.orxh", good_);
        BackupImpl core(std::make_shared<BackupManager>(work / "engine.json"));
        std::vector<std::string> lines;
        // The closure holds a copy of the token, and cancelling the copy must be seen through
        // o.cancel, which the checks below rely on. Each closure has its own first flag, hence
        // mutable, so the three operations of a pass do not affect each other.
        auto make_progress = [stage](const CancellationToken& token, std::int64_t last_files) {
            return [stage, token, last_files, first = true](const OperationProgress& p) mutable {
                if (due(stage, p, first, last_files)) token.cancel();
                first = false;
            };
        };
        {
            // A backup over an existing container: it stays as it was.
            BackupOptions o;
            o.iterations = 1000;
            o.history_file = work / "history.json";
            o.console = [&lines](std::string_view l) { lines.emplace_back(l); };
            o.progress = make_progress(o.cancel, static_cast<std::int64_t>(kFiles));
            const BackupReport r = core.create_backup_ex(source(), work / "c.orxh", kPassword, o);
            // Shows that the stage was really reached; without it, a callback that never fired
            // would be harder to tell from a cancellation that was ignored.
            EXPECT_TRUE(o.cancel.cancelled());
            EXPECT_EQ(r.result, (Result{false, "error"}));
            EXPECT_EQ(r.error.code, ErrorCode::Cancelled);
            // The earlier container must be the same byte for byte, with no temporary file beside
            // it and no record in the history.
            EXPECT_EQ(test::read_bytes(work / "c.orxh"), good_);
            EXPECT_FALSE(std::filesystem::exists(work / "c.orxh.tmp"));
            EXPECT_TRUE(BackupManager(work / "history.json").list_backups().empty());
        }
        {
            RestoreOptions o;
            o.console = [&lines](std::string_view l) { lines.emplace_back(l); };
            o.progress = make_progress(o.cancel, static_cast<std::int64_t>(kFiles));
            // This restore and the verification after it read the container that the cancelled
            // backup was aimed at, so they also depend on its having been left whole.
            const RestoreReport r =
                core.restore_backup_ex(work / "c.orxh", work / "out", kPassword, o);
            EXPECT_TRUE(o.cancel.cancelled());
            EXPECT_EQ(r.result, (Result{false, "error"}));
            EXPECT_EQ(r.error.code, ErrorCode::Cancelled);
            EXPECT_EQ(entries_in(work / "out"), 0u);
        }
        {
            VerifyOptions o;
            o.console = [&lines](std::string_view l) { lines.emplace_back(l); };
            // The total is 3 because a verification counts frames.
            o.progress = make_progress(o.cancel, 3);
            const VerifyReport r = core.verify_backup_ex(work / "c.orxh", kPassword, o);
            EXPECT_TRUE(o.cancel.cancelled());
            // Unlike the backup and the restore, which give "error", a cancelled verification
            // gives "cancelled" as its result, and last_verify_error repeats it.
            EXPECT_EQ(r.result, (Result{false, "cancelled"}));
            EXPECT_EQ(r.error.code, ErrorCode::Cancelled);
            EXPECT_EQ(core.last_verify_error, "cancelled");
        }
    }
}

TEST_F(FrontEndApi, ATokenCancelledBeforehandStopsEveryOperationAtOnce) {
    TempDir work;
    BackupImpl core(std::make_shared<BackupManager>(work / "engine.json"));
    // One token serves all three operations. Nothing resets it, and the copies placed in the
    // options share its state.
    CancellationToken token;
    token.cancel();
    BackupOptions bo;
    bo.cancel = token;
    bo.console = [](std::string_view) {};
    EXPECT_EQ(core.create_backup_ex(source(), work / "n.orxh", kPassword, bo).error.code,
              ErrorCode::Cancelled);
    // No entry at all: no container, no temporary file, and no engine.json either, so making the
    // manager must not create its file.
    EXPECT_EQ(entries_in(work.path()), 0u);
    RestoreOptions ro;
    ro.cancel = token;
    ro.console = [](std::string_view) {};
    EXPECT_EQ(core.restore_backup_ex(*dir_ / "good.orxh", work / "out", kPassword, ro).error.code,
              ErrorCode::Cancelled);
    EXPECT_EQ(entries_in(work / "out"), 0u);
    VerifyOptions vo;
    vo.cancel = token;
    vo.console = [](std::string_view) {};
    const VerifyReport v = core.verify_backup_ex(*dir_ / "good.orxh", kPassword, vo);
    EXPECT_EQ(v.error.code, ErrorCode::Cancelled);
    // The stop comes before the first frame, not after it.
    EXPECT_EQ(v.frames_checked, 0u);
}

// The cause a person reads comes from the code and the typed fields, never from the
// words of a path: a volume named "Partage" holds "tag", a folder "erreurs" holds "erreur".
TEST(Describe, TheCauseFollowsTheCodeNotThePath) {
    struct Case {
        const char* name;
        OperationError error;
        std::string expected;
    };
    // Fills the three fields most rows need. Errors with sizes, a folder count or a frame number
    // are completed by hand below.
    auto with = [](ErrorCode code, std::string path, std::string message = {}) {
        OperationError e;
        e.code = code;
        e.path = std::move(path);
        e.message = std::move(message);
        return e;
    };
    // The figures are powers of 1024: 3 << 30 must read "3,0 Go" and 512 << 20 "512,0 Mo", with a
    // decimal comma. The ull suffix matters, as 3 << 30 does not fit a 32-bit int.
    OperationError full = with(ErrorCode::DiskFull, "/media/x/b.orxh.tmp");
    full.needed_bytes = 3ull << 30;
    full.free_bytes = 512ull << 20;
    OperationError empty = with(ErrorCode::SourceEmpty, "/home/a/projet");
    empty.excluded_folders = 2;
    OperationError damaged = with(ErrorCode::DamagedFrame, "");
    // The index is shown as stored, counted from 0: 4 must read "trame 4", not 5.
    damaged.frame_index = 4;
    // The unmounted volume has a message as well, but the sentence must use the path and ignore
    // it. The guard row has no path, so its message supplies the detail. In the wrong password row
    // the message says the same as the cause and must not be added a second time.
    const std::vector<Case> cases = {
        {"none", {}, ""},
        {"unmounted volume holding tag",
         with(ErrorCode::VolumeNotMounted, "/Volumes/Partage", "Backup blocked: volume"),
         "le volume de destination n'est pas monté : /Volumes/Partage"},
        {"missing source holding erreur", with(ErrorCode::SourceNotFound, "/home/a/erreurs"),
         "la source est introuvable : /home/a/erreurs"},
        {"empty after exclusions", empty,
         "la source ne contient aucun fichier à sauvegarder une fois les règles d'exclusion "
         "appliquées (2 dossiers exclus) : /home/a/projet"},
        {"disk full", full,
         "disque plein (/media/x/b.orxh.tmp) : 3,0 Go à écrire, 512,0 Mo libres"},
        {"guard", with(ErrorCode::DestinationRefused, "", "Backup blocked: invalid extension"),
         "destination refusée : Backup blocked: invalid extension"},
        {"wrong password or damaged",
         with(ErrorCode::WrongPasswordOrDamaged, "",
              "Mot de passe incorrect ou sauvegarde "
              "endommagée"),
         "mot de passe incorrect ou sauvegarde endommagée"},
        {"damaged frame without message", damaged,
         "conteneur endommagé : la trame 4 ne s'authentifie pas"},
        {"io error", with(ErrorCode::IoError, "/x/tag", "Lecture de /x/tag : Erreur d'E/S"),
         "erreur d'entrée-sortie : Lecture de /x/tag : Erreur d'E/S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.error), c.expected);
    }
    // Each code also has a fixed identifier, separate from the French sentence.
    EXPECT_EQ(error_code_name(ErrorCode::WrongPasswordOrDamaged), "wrong_password_or_damaged");
}

TEST(Describe, ABackupIsIncompleteOnlyForWhatItWasAskedToKeep) {
    BackupReport r;
    // The same report is changed step by step, so each check depends on the lines before it.
    r.result = {true, "ok"};
    EXPECT_FALSE(r.incomplete());
    r.excluded_folders = {"/a/build"};
    EXPECT_FALSE(r.incomplete());
    r.folders_not_read = {"/a/private"};
    EXPECT_TRUE(r.incomplete());
    // Emptied first, so that the next check rests on files_not_archived alone.
    r.folders_not_read.clear();
    r.files_not_archived = {"/a/f"};
    EXPECT_TRUE(r.incomplete());
    // files_not_archived is still filled, yet a failed backup is not called incomplete: the word
    // applies only to one that succeeded.
    r.result = {false, "error"};
    EXPECT_FALSE(r.incomplete());
}

}  // namespace
}  // namespace vdr
