// Faults a backup must survive: a killed process, a full disk, a source that
// changes under it, a destination that goes away. Cases that need a tmpfs mount
// run as root only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/file_prefetch.hpp"
#include "backup_core/platform/console.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_fault_injection {

namespace fs = std::filesystem;
using test::TempDir;
using test::TmpfsMount;

constexpr const char* kPassword = "fault-injection-password";
constexpr std::int64_t kIterations = 1000;

// Counts direct entries only, without descending. A folder that cannot be opened gives 0, the same
// as an empty one, and an error on the way ends the count where it stands.
std::size_t entries_in(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// True when the needle is a part of some line, so callers can give a fragment such as a file name
// without its folder.
bool contains_line(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

class FaultInjection : public ::testing::Test {
  protected:
    // Must be declared before the store, whose initializer builds its path from it.
    TempDir tmp;
    std::shared_ptr<BackupManager> store = std::make_shared<BackupManager>(tmp / "backups.json");

    // Each call works with a new BackupImpl over the shared store, so successive backups in a test
    // have only the store and the disk in common. The console is captured during the call, and its
    // lines are handed over only if the caller asks.
    Result backup(const std::string& src, const std::string& dest, const ProgressCallback& cb = {},
                  std::vector<std::string>* lines = nullptr) {
        BackupImpl core(store);
        ScopedConsoleCapture cap;
        Result r = core.create_backup(src, dest, kPassword, kIterations, true, cb);
        if (lines) *lines = cap.lines();
        // Replaced by every call: read it before the next backup.
        unarchived = core.last_unarchived_files;
        return r;
    }
    // Checks the container with a BackupImpl of its own, which holds nothing over from the one
    // that wrote it.
    bool verifies(const std::string& container) {
        BackupImpl core(store);
        ScopedConsoleCapture cap;
        return core.verify_backup(container, kPassword);
    }
    std::vector<std::string> unarchived;

    void skip_unless_root() {
        if (::geteuid() != 0) GTEST_FAIL() << "the full volume is a tmpfs mounted as root";
    }
};

TEST_F(FaultInjection, KilledBackupLeavesTheOldContainerIntact) {
    std::string src = tmp / "src";
    fs::create_directories(src);
    test::write_file(src + "/old.txt", "ancienne version");
    std::string dest = tmp / "dest/b.orxh";
    ASSERT_TRUE(backup(src, dest).ok);
    const auto old_bytes = test::read_bytes(dest);
    // 200 files of 200 KiB make 40,960,000 bytes, almost five times the 8,388,608 at which the
    // child stops, so the kill falls well before the end. The seed differs per file, so the
    // contents do too.
    for (int i = 0; i < 200; ++i)
        test::write_file(src + "/f" + std::to_string(i),
                         test::pseudo_random(200 * 1024, static_cast<std::uint32_t>(i)));

    // The child says when it is half-way through, then waits there to be killed.
    int halfway[2];
    // Nothing is ever written to this pipe. The parent keeps its write end open, so the child's
    // read blocks; with every write end closed, that read would return at once and the backup
    // would go on.
    int never[2];
    ASSERT_EQ(::pipe(halfway), 0);
    ASSERT_EQ(::pipe(never), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its own copy of the write end too, and leaves through _exit, never by
    // returning: otherwise it would go on running the test and the destructors of the fixture on
    // files the parent still uses.
    if (child == 0) {
        ::close(halfway[0]);
        ::close(never[1]);
        BackupImpl core(store);
        set_console_sink([](std::string_view) {});
        bool told = false;
        (void)core.create_backup(src, dest, kPassword, kIterations, true,
                                 [&](const OperationProgress& p) {
                                     // Progress is called many times; the flag makes the child
                                     // report and wait once, at the first call with 8 MiB or more
                                     // processed.
                                     if (told || p.processed_bytes < (8 << 20)) return;
                                     told = true;
                                     (void)!::write(halfway[1], "h", 1);
                                     char c;
                                     (void)!::read(never[0], &c, 1);  // until killed
                                 });
        ::_exit(0);
    }
    ::close(halfway[1]);
    ::close(never[0]);
    char c = 0;
    // The parent has just closed its copy of the write end. If the child ends early no writer is
    // left and the read returns 0 instead of waiting for good.
    const bool reached = ::read(halfway[0], &c, 1) == 1;  // 0: the child ended first
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(halfway[0]);
    ::close(never[1]);
    // Asserted only after the child is killed, reaped and the pipes closed, so that a failure here
    // leaves no blocked process behind.
    ASSERT_TRUE(reached) << "the backup ended before it was half-way";
    // Proves the signal ended the child, and not a normal exit after a finished backup.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string tmp_file = dest + ".tmp";

    // The unfinished backup must not have touched a byte under the final name.
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_TRUE(verifies(dest));
    // The next backup succeeds and replaces the leftover temporary file.
    ASSERT_TRUE(backup(src, dest).ok);
    EXPECT_FALSE(fs::exists(tmp_file));
    EXPECT_TRUE(verifies(dest));
    // The container alone: neither the killed run nor the next one left anything beside it.
    EXPECT_EQ(entries_in(tmp / "dest"), 1u);
}

// A restore killed on the way leaves its staging folder of decrypted files;
// the next restore beside it removes it before it begins, and says so.
TEST_F(FaultInjection, KilledRestoreLeavesStagingThatTheNextRestoreRemoves) {
    std::string src = tmp / "src";
    fs::create_directories(src);
    for (int i = 0; i < 4; ++i)
        test::write_file(src + "/f" + std::to_string(i),
                         test::pseudo_random(64 * 1024, static_cast<std::uint32_t>(i)));
    // The base name "box" returns twice below: in the prefix of the staging folder and as the name
    // of the restored folder, out/box.
    const std::string box = tmp / "box.orxh";
    ASSERT_TRUE(backup(src, box).ok);
    const std::string out = tmp / "out";

    int started[2];
    int never[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(never), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(started[0]);
        ::close(never[1]);
        BackupImpl core(nullptr);
        RestoreOptions o;
        o.console = [](std::string_view) {};
        bool told = false;
        o.progress = [&](const OperationProgress& p) {
            // The count is optional and a missing one is taken as 0. Waiting for the first file
            // ensures that the staging folder holds something when the kill comes.
            if (told || p.files_processed.value_or(0) < 1) return;
            told = true;
            (void)!::write(started[1], "s", 1);
            char c;
            (void)!::read(never[0], &c, 1);  // until killed
        };
        (void)core.restore_backup_ex(box, out, kPassword, o);
        ::_exit(0);
    }
    ::close(started[1]);
    ::close(never[0]);
    char c = 0;
    const bool reached = ::read(started[0], &c, 1) == 1;  // 0: the child ended first
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(started[0]);
    ::close(never[1]);
    ASSERT_TRUE(reached) << "the restore ended before its first file";
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().string());
    // The staging folder alone: the final folder must not exist before a restore is complete.
    ASSERT_EQ(left.size(), 1u);
    // Only the beginning of the name is fixed here; the rest is taken as found, and the full path
    // in left[0] is what the next restore must report and remove.
    ASSERT_TRUE(fs::path(left[0]).filename().string().starts_with(".veldran_restore_staging_box_"));
    EXPECT_GT(entries_in(left[0]), 0u);  // decrypted files lie there

    BackupImpl core(nullptr);
    RestoreOptions o;
    std::vector<std::string> lines;
    // Each line is copied into a string, as the view need not outlive the call.
    o.console = [&](std::string_view l) { lines.emplace_back(l); };
    const RestoreReport r = core.restore_backup_ex(box, out, kPassword, o);
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_EQ(r.stale_staging_removed, std::vector<std::string>{left[0]});
    EXPECT_TRUE(
        contains_line(lines, "[RESTORE] dossier de restauration interrompu supprime: " + left[0]));
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_EQ(entries_in(out), 1u);  // the restored folder alone
    EXPECT_EQ(test::read_file(out + "/box/f2"), test::read_file(src + "/f2"));
}

TEST_F(FaultInjection, FullDiskDuringBackupFailsCleanly) {
    skip_unless_root();
    // The volume holds 3 MiB and the second backup brings 8 MiB. Its content is pseudo-random, so
    // compression could not make it fit.
    TmpfsMount vol(tmp / "vol", "3m");
    ASSERT_TRUE(vol.mounted()) << "tmpfs mount refused";
    std::string small = tmp / "small", big = tmp / "big";
    fs::create_directories(small);
    fs::create_directories(big);
    test::write_file(small + "/a.txt", "petit");
    test::write_file(big + "/big.bin", test::pseudo_random(8 << 20, 5));
    std::string dest = tmp / "vol/b.orxh";
    // Puts a good container on the volume first, so that the failed backup has something it could
    // damage.
    ASSERT_TRUE(backup(small, dest).ok);
    const auto old_bytes = test::read_bytes(dest);

    std::vector<std::string> lines;
    EXPECT_EQ(backup(big, dest, {}, &lines), (Result{false, "error"}));
    EXPECT_TRUE(contains_line(lines, "disque plein")) << testing::PrintToString(lines);
    // A backup that fails by itself clears its temporary file, unlike a killed one, which has no
    // chance to.
    EXPECT_FALSE(fs::exists(dest + ".tmp"));
    EXPECT_EQ(test::read_bytes(dest), old_bytes);
    EXPECT_TRUE(verifies(dest));
}

TEST_F(FaultInjection, FullDiskDuringRestoreLeavesNothing) {
    skip_unless_root();
    std::string src = tmp / "src";
    fs::create_directories(src);
    test::write_file(src + "/big.bin", test::pseudo_random(8 << 20, 6));
    test::write_file(src + "/small.txt", "x");
    ASSERT_TRUE(backup(src, tmp / "c.orxh").ok);
    // Mounted after the backup, whose container lies outside the volume: only the restore meets
    // the size limit.
    TmpfsMount vol(tmp / "vol", "3m");
    ASSERT_TRUE(vol.mounted()) << "tmpfs mount refused";
    BackupImpl core(store);
    ScopedConsoleCapture cap;
    EXPECT_EQ(core.restore_backup(tmp / "c.orxh", tmp / "vol", kPassword),
              (Result{false, "error"}));
    // small.txt would have fitted, but a restore is all or nothing.
    EXPECT_EQ(entries_in(tmp / "vol"), 0u) << "no final folder, no staging folder";
    EXPECT_TRUE(contains_line(cap.lines(), "disque plein")) << testing::PrintToString(cap.lines());
}

TEST_F(FaultInjection, SourceChangingDuringBackup) {
    std::string src = tmp / "src";
    fs::create_directories(src + "/sub");
    test::write_file(src + "/first.txt", "le premier fichier");
    // Files are read a little ahead of the archive: the changed ones come
    // after more files than that, so that they change before being read.
    for (std::size_t i = 0; i < internal::FilePrefetcher::kMostFilesAhead + 8; ++i)
        test::write_file(src + "/pad" + std::to_string(i), "p");
    test::write_file(src + "/sub/shrinks.txt", std::string(5000, 's'));
    test::write_file(src + "/sub/grows.txt", "g");
    test::write_file(src + "/sub/vanishes.txt", "v");
    test::write_file(src + "/sub/locked.txt", "l");
    // Permission bits do not stop root, so the file with mode 0 is still read in that case.
    const bool root = ::geteuid() == 0;
    bool changed = false;
    // Acts on the first progress call alone. By then the files have been listed but those in sub
    // not yet read, so what was seen and what is read differ: 5000 bytes become 0, 1 byte becomes
    // 100000, one file is gone and one has lost its read bit.
    auto change = [&](const OperationProgress&) {
        if (changed) return;
        changed = true;  // after the first file (files of a folder come before its sub-folders)
        test::write_file(src + "/sub/shrinks.txt", "");
        test::write_file(src + "/sub/grows.txt", std::string(100000, 'g'));
        fs::remove(src + "/sub/vanishes.txt");
        ::chmod((src + "/sub/locked.txt").c_str(), 0);
    };
    std::string dest = tmp / "c.orxh";
    // Files lost on the way do not fail the backup; they are named in the unarchived list.
    ASSERT_TRUE(backup(src, dest, change).ok);
    EXPECT_TRUE(contains_line(unarchived, "vanishes.txt"));
    // Checked both ways: an ordinary user must find the file in the list, root must not.
    EXPECT_EQ(contains_line(unarchived, "locked.txt"), !root);
    EXPECT_TRUE(verifies(dest));
    BackupImpl core(store);
    ScopedConsoleCapture cap;
    ASSERT_TRUE(core.restore_backup(dest, tmp / "out", kPassword).ok);
    EXPECT_EQ(test::read_file(tmp / "out/c/first.txt"), "le premier fichier");
    EXPECT_EQ(test::read_file(tmp / "out/c/sub/shrinks.txt"), "");
    // The size at the time of reading, not the single byte there when the backup began.
    EXPECT_EQ(test::read_file(tmp / "out/c/sub/grows.txt").size(), 100000u);
    EXPECT_FALSE(fs::exists(tmp / "out/c/sub/vanishes.txt"));
}

TEST_F(FaultInjection, DestinationFolderVanishing) {
    std::string src = tmp / "src";
    fs::create_directories(src + "/sub");
    test::write_file(src + "/a.txt", "a");
    test::write_file(src + "/sub/b.txt", "b");
    fs::create_directories(tmp / "dest");
    bool moved = false;
    std::vector<std::string> lines;
    Result r = backup(
        src, tmp / "dest/c.orxh",
        [&](const OperationProgress&) {
            // Done once, since the folder is no longer there for a second rename. Files already
            // open stay usable after the move, but the path to the destination no longer leads
            // anywhere.
            if (!moved) fs::rename(tmp / "dest", tmp / "elsewhere");
            moved = true;
        },
        &lines);
    EXPECT_EQ(r, (Result{false, "error"}));
    EXPECT_TRUE(contains_line(lines, "ERROR ERREUR BACKUP: ")) << testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(tmp / "dest/c.orxh"));
    // The container must not appear in the moved folder either, where an open file would have
    // followed.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/c.orxh"));
}

// A read-only view mounted over a folder, taken down with the object (root only).
class ReadOnlyBind {
  public:
    explicit ReadOnlyBind(const std::string& dir) : dir_(dir) {
        // Binds the folder onto itself, then makes that mount read-only. Linux ignores the
        // read-only flag on the first bind, so it takes a second call.
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        // Set before the second call, so that the destructor also takes down a mount that could
        // not be made read-only.
        bound_ = true;
        read_only_ =
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyBind() {
        // Detaching works even while files in the view are open; a plain unmount would be refused
        // as busy.
        if (bound_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder twice.
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    [[nodiscard]] bool read_only() const noexcept { return read_only_; }

  private:
    std::string dir_;
    bool bound_ = false;
    bool read_only_ = false;
};

TEST_F(FaultInjection, DestinationBecomingReadOnly) {
    std::string src = tmp / "src";
    fs::create_directories(src + "/sub");
    test::write_file(src + "/a.txt", "a");
    test::write_file(src + "/sub/big.bin", test::pseudo_random(9 << 20, 8));
    const bool root = ::geteuid() == 0;
    const std::string dest_dir = tmp / "dest";
    fs::create_directories(dest_dir);
    bool done = false, made_read_only = false;
    // Kept outside the callback so that the view lasts until the backup has returned; if an
    // assertion ends the test, it is taken down on the way out.
    std::unique_ptr<ReadOnlyBind> view;
    std::vector<std::string> lines;
    Result r = backup(
        src, dest_dir + "/c.orxh",
        [&](const OperationProgress&) {
            if (done) return;
            done = true;
            // As root (whom permission bits do not stop), the folder is covered by
            // a read-only view of itself; otherwise it loses its write bit.
            if (root) {
                view = std::make_unique<ReadOnlyBind>(dest_dir);
                made_read_only = view->read_only();
            } else {
                // Does not affect files already open; it stops names from being created, renamed
                // or removed in the folder.
                made_read_only = ::chmod(dest_dir.c_str(), 0555) == 0;
            }
        },
        &lines);
    // Also fails if progress was never called, as the flag is then still false.
    ASSERT_TRUE(made_read_only)
        << "the system refused to make the destination read-only while in use";
    EXPECT_EQ(r, (Result{false, "error"}));
    EXPECT_TRUE(contains_line(lines, "ERROR ERREUR BACKUP: ")) << testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(dest_dir + "/c.orxh"));
    // Uncovers the folder itself, and the write bit comes back after it, so that the last check
    // looks at the real folder and not at the view.
    view.reset();
    ::chmod(dest_dir.c_str(), 0755);
    EXPECT_FALSE(fs::exists(dest_dir + "/c.orxh"));
}

}  // namespace test_fault_injection
}  // namespace
}  // namespace vdr
