// Two writers aiming at one destination, and files planted under the name of
// a container's temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/create_common.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "support/fs_fixtures.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_shared_destination {

constexpr const char* kPassword = "correct horse battery";
constexpr auto kPatience = std::chrono::seconds(120);  // only a hang reaches it
const std::string kBusy = "une autre sauvegarde écrit déjà vers cette destination";

struct ScopedObserver {
    explicit ScopedObserver(internal::CreationObserver o)
        : previous(internal::set_creation_observer(std::move(o))) {}
    ~ScopedObserver() { internal::set_creation_observer(std::move(previous)); }
    internal::CreationObserver previous;
};

// A file held locked the way a running writer holds its temporary file.
class HeldFile {
  public:
    HeldFile(const std::string& path, const std::string& content) {
        test::write_file(path, content);
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        locked_ = fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    [[nodiscard]] bool locked() const noexcept { return locked_; }

  private:
    UniqueFd fd_;
    bool locked_ = false;
};

class SharedDestination : public ::testing::Test {
  protected:
    test::TempDir tmp;
    std::string src = tmp / "src";
    std::string dest = tmp / "out/b.orxh";

    void SetUp() override {
        test::make_dir(src);
        test::write_file(src + "/a.txt", "alpha");
        test::write_file(src + "/b.bin", test::pseudo_random(300000, 4));
        test::make_dir(tmp / "out");
    }

    [[nodiscard]] std::shared_ptr<BackupManager> store() const {
        return std::make_shared<BackupManager>(tmp / "backups.json");
    }

    // A good container at the destination, made by an earlier backup.
    std::string earlier_container() {
        ScopedConsoleCapture quiet;
        BackupImpl core(store());
        EXPECT_EQ(core._create_backup_v2_streaming(src, dest, kPassword, 1000),
                  (Result{true, "ok"}));
        return test::read_file(dest);
    }

    [[nodiscard]] bool verifies(const std::string& path) const {
        ScopedConsoleCapture quiet;
        BackupImpl core(store());
        return core.verify_backup(path, kPassword);
    }
};

// Writer A is held just before it flushes its complete container; writer B
// starts then and must be refused without touching A's file or the
// container already in place. A then finishes alone.
TEST_F(SharedDestination, SecondBackupIsRefusedWhileTheFirstWrites) {
    const std::string before = earlier_container();
    std::promise<void> a_waits;
    std::promise<void> a_may_go;
    std::shared_future<void> go = a_may_go.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<int> later_commits{0};
    ScopedObserver observer([&](std::string_view step, const std::string&) {
        if (step != "sync_file") return;
        if (first.exchange(false)) {
            a_waits.set_value();
            (void)go.wait_for(kPatience);
        } else {
            ++later_commits;
        }
    });

    ScopedConsoleCapture cap;
    BackupImpl core_a(store());
    auto a = std::async(std::launch::async, [&] {
        return core_a._create_backup_v2_streaming(src, dest, kPassword, 1000);
    });
    ASSERT_EQ(a_waits.get_future().wait_for(kPatience), std::future_status::ready);

    BackupImpl core_b(store());
    const Result b = core_b._create_backup_v2_streaming(src, dest, kPassword, 1000);
    EXPECT_EQ(b, (Result{false, "error"}));
    EXPECT_EQ(later_commits.load(), 0);
    EXPECT_EQ(test::read_file(dest), before);  // the earlier container is untouched
    EXPECT_TRUE(path_exists(dest + ".tmp"));   // and so is A's file

    a_may_go.set_value();
    ASSERT_EQ(a.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(a.get(), (Result{true, "ok"}));
    EXPECT_NE(test::read_file(dest), before);
    EXPECT_FALSE(path_exists(dest + ".tmp"));
    EXPECT_TRUE(verifies(dest));
    EXPECT_NE(cap.text().find("ERROR ERREUR BACKUP: " + kBusy), std::string::npos) << cap.text();
}

// Both writers refuse a temporary file that a live writer holds: it keeps its
// content, and the container in place stays intact and verifies.
TEST_F(SharedDestination, LiveTemporaryFileIsNeitherWrittenNorRemoved) {
    for (const char* writer : {"1", "0"}) {
        SCOPED_TRACE(writer);
        test::ScopedEnv env("VDR_USE_STREAM_V2", writer);
        const std::string before = earlier_container();
        HeldFile live(dest + ".tmp", "another writer's bytes");
        ASSERT_TRUE(live.locked());
        ScopedConsoleCapture cap;
        BackupImpl core(store());
        EXPECT_EQ(core.create_backup(src, dest, kPassword, 1000), (Result{false, "error"}));
        EXPECT_EQ(test::read_file(dest + ".tmp"), "another writer's bytes");
        EXPECT_EQ(test::read_file(dest), before);
        EXPECT_TRUE(verifies(dest));
        EXPECT_NE(cap.text().find("ERROR ERREUR BACKUP: " + kBusy), std::string::npos)
            << cap.text();
        ::unlink((dest + ".tmp").c_str());
    }
}

// The leftover of an interrupted run (a file of ours that nobody holds) is
// replaced, by both writers.
TEST_F(SharedDestination, LeftoverTemporaryFileIsReplaced) {
    for (const char* writer : {"1", "0"}) {
        SCOPED_TRACE(writer);
        test::ScopedEnv env("VDR_USE_STREAM_V2", writer);
        test::write_file(dest + ".tmp", std::string(100000, 'x'));
        ScopedConsoleCapture quiet;
        BackupImpl core(store());
        EXPECT_EQ(core.create_backup(src, dest, kPassword, 1000), (Result{true, "ok"}));
        EXPECT_FALSE(path_exists(dest + ".tmp"));
        EXPECT_TRUE(verifies(dest));
    }
}

// Whatever else stands under the temporary name is refused without being
// written into, followed or removed; a FIFO does not hang the backup.
TEST_F(SharedDestination, PlantedTemporaryFilesAreRefused) {
    const std::string planted = dest + ".tmp";
    const std::string outside = tmp / "outside.txt";
    struct Case {
        std::string name;
        std::function<bool()> plant;  // false: cannot be set up here
        std::function<void()> check;  // the planted thing is as it was
    };
    const std::vector<Case> cases = {
        {"fifo",
         [&] {
             test::make_fifo(planted);
             return true;
         },
         [&] { EXPECT_TRUE(S_ISFIFO(test::lstat_of(planted).st_mode)); }},
        {"link",
         [&] {
             test::write_file(outside, "outside");
             test::make_symlink(outside, planted);
             return true;
         },
         [&] {
             EXPECT_TRUE(S_ISLNK(test::lstat_of(planted).st_mode));
             EXPECT_EQ(test::read_file(outside), "outside");
         }},
        {"folder",
         [&] {
             test::make_dir(planted);
             return true;
         },
         [&] { EXPECT_TRUE(S_ISDIR(test::lstat_of(planted).st_mode)); }},
        {"other user's file",
         [&] {
             if (!test::running_as_root()) return false;
             test::write_file(planted, "planted");
             return ::chown(planted.c_str(), 65534, 65534) == 0 &&
                    ::chmod(planted.c_str(), 0666) == 0;
         },
         [&] {
             EXPECT_EQ(test::read_file(planted), "planted");
             EXPECT_EQ(test::lstat_of(planted).st_uid, 65534u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree_noexcept(planted);
        if (!c.plant()) continue;  // the other user's file needs root
        ScopedConsoleCapture cap;
        BackupImpl core(store());
        auto run = std::async(std::launch::async, [&] {
            return core._create_backup_v2_streaming(src, dest, kPassword, 1000);
        });
        if (run.wait_for(kPatience) != std::future_status::ready) {
            // Stuck on the FIFO: give it a reader so that the test can end.
            UniqueFd reader(::open(planted.c_str(), O_RDONLY | O_CLOEXEC));
            char buf[65536];
            while (reader && ::read(reader.get(), buf, sizeof buf) > 0) {
            }
            FAIL() << "the backup waited on " << c.name;
        }
        EXPECT_EQ(run.get(), (Result{false, "error"}));
        c.check();
        EXPECT_FALSE(path_exists(dest));
        EXPECT_NE(cap.text().find("ERROR ERREUR BACKUP: le fichier temporaire " + planted +
                                  " existe déjà"),
                  std::string::npos)
            << cap.text();
    }
}

// Without replacement, a container that another backup put in place first is
// never replaced: the later backup fails "Le conteneur existe déjà", removes
// its own temporary file and records nothing; with replacement it replaces
// atomically. The other container appears while this one waits, fully
// written, just before it is put in place.
TEST_F(SharedDestination, NoReplaceBackupFailsWhenTheDestinationAppears) {
    struct Case {
        const char* label;
        bool replace;
    };
    for (const Case c : {Case{"no replace", false}, Case{"replace", true}}) {
        SCOPED_TRACE(c.label);
        remove_tree_noexcept(dest);
        remove_tree_noexcept(tmp / "backups.json");
        const std::string other_src = tmp / "other";
        std::filesystem::create_directories(other_src);
        test::write_file(other_src + "/o.txt", "the other backup");
        const std::string other_box = tmp / "other.orxh";
        {
            ScopedConsoleCapture quiet;
            BackupImpl core(std::make_shared<BackupManager>(tmp / "other.json"));
            ASSERT_EQ(core._create_backup_v2_streaming(other_src, other_box, kPassword, 1000),
                      (Result{true, "ok"}));
        }
        const std::string others = test::read_file(other_box);

        test::Gate gate;
        BackupImpl core(store());
        BackupOptions options;
        options.iterations = 1000;
        options.replace_existing = c.replace;
        options.history_file = tmp / "backups.json";
        std::vector<std::string> lines;
        options.console = [&lines](std::string_view l) { lines.emplace_back(l); };
        options.creation_observer = [&](std::string_view step, const std::string&) {
            if (step == "rename") gate.pass();
        };
        auto run = std::async(std::launch::async,
                              [&] { return core.create_backup_ex(src, dest, kPassword, options); });
        ASSERT_TRUE(gate.wait_entered());
        ASSERT_TRUE(path_exists(dest + ".tmp"));
        // The other backup finishes first: its container takes the name.
        std::filesystem::copy_file(other_box, dest);
        gate.release();
        ASSERT_EQ(run.wait_for(kPatience), std::future_status::ready);
        const BackupReport r = run.get();
        EXPECT_FALSE(path_exists(dest + ".tmp"));
        const BackupManager history(tmp / "backups.json");
        if (c.replace) {
            ASSERT_TRUE(r.ok()) << r.error.message;
            EXPECT_NE(test::read_file(dest), others);
            EXPECT_TRUE(verifies(dest));
            EXPECT_EQ(history.backups.size(), 1u);
            continue;
        }
        EXPECT_EQ(r.result, (Result{false, "error"}));
        EXPECT_EQ(r.error.code, ErrorCode::ContainerExists);
        EXPECT_EQ(r.error.message, "Le conteneur existe déjà : " + dest);
        EXPECT_EQ(test::read_file(dest), others);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "ERROR ERREUR BACKUP: Le conteneur existe déjà : " + dest),
                  lines.end());
        EXPECT_EQ(history.backups.size(), 0u);
    }
}

// The exclusive publication itself, by each of its methods: never onto a name
// that is taken, whatever stands there; the source then stays.
class PublishFileExclusive : public ::testing::TestWithParam<PublishMethod> {};
INSTANTIATE_TEST_SUITE_P(Methods, PublishFileExclusive,
                         ::testing::Values(PublishMethod::exclusive_rename,
                                           PublishMethod::hard_link, PublishMethod::placeholder));

TEST_P(PublishFileExclusive, NeverReplaces) {
    test::TempDir tmp;
    struct Case {
        const char* label;
        std::function<void(const std::string&)> plant;  // empty: nothing there
        int expected;
    };
    const std::vector<Case> cases = {
        {"free name", {}, 0},
        {"file", [](const std::string& p) { test::write_file(p, "theirs"); }, EEXIST},
        {"empty folder", [](const std::string& p) { test::make_dir(p); }, EEXIST},
        {"dangling link", [](const std::string& p) { test::make_symlink("nowhere", p); }, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string from = tmp / "from";
        const std::string to = tmp / "to";
        remove_tree_noexcept(to);
        test::write_file(from, "mine");
        if (c.plant) c.plant(to);
        EXPECT_EQ(publish_file_exclusive(from, to, GetParam()), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(test::read_file(to), "mine");
            EXPECT_FALSE(path_exists(from));
        } else {
            EXPECT_EQ(test::read_file(from), "mine");
            if (std::string_view(c.label) == "file") {
                EXPECT_EQ(test::read_file(to), "theirs");
            }
        }
    }
}

// The history store's own temporary file follows the same rule.
TEST_F(SharedDestination, HistoryKeepsAwayFromALiveTemporaryFile) {
    const std::string db = tmp / "backups.json";
    HeldFile live(db + ".tmp", "another writer's history");
    ASSERT_TRUE(live.locked());
    ScopedConsoleCapture cap;
    BackupManager history(db);
    EXPECT_FALSE(history.add_backup({{"backup_id", "0123abcd-4567-4a"}, {"name", "x.orxh"}}));
    EXPECT_EQ(test::read_file(db + ".tmp"), "another writer's history");
    EXPECT_FALSE(path_exists(db));
    EXPECT_NE(cap.text().find("ERROR Erreur sauvegarde DB: "), std::string::npos) << cap.text();
}

}  // namespace test_shared_destination
}  // namespace
}  // namespace vdr
