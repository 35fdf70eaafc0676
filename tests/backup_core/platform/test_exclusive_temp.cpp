/*
 * Follows a temporary file from its creation under a lock to its commit by rename, or to its
 * removal when it is dropped uncommitted. A listener records when the file is announced as owned
 * and when that ends, and the commit callback lets the test see the order of sync, announcement
 * and rename. The remaining tests plant something else under the temporary name and check that it
 * is left alone and that the refusal names the reason.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/exclusive_temp.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vdr::internal {
namespace {

constexpr std::string_view kBusy = "quelqu'un écrit déjà";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Announcement {
    std::string path;
    dev_t dev;
    ino_t ino;
    bool owned;
};

// Swaps in a listener that records each announcement and puts the previous one back on
// destruction. The lambda holds this, so a copy or a move would leave it pointing at the wrong
// object.
class ScopedListener {
  public:
    ScopedListener()
        : previous_(
              set_owned_temp_listener([this](const std::string& p, dev_t d, ino_t i, bool owned) {
                  seen.push_back({p, d, i, owned});
              })) {}
    ~ScopedListener() { (void)set_owned_temp_listener(std::move(previous_)); }
    ScopedListener(const ScopedListener&) = delete;
    ScopedListener& operator=(const ScopedListener&) = delete;
    // Declared before previous_, whose initialiser installs the lambda, so the vector already
    // exists when the first announcement arrives.
    std::vector<Announcement> seen;

  private:
    OwnedTempListener previous_;
};

// Whether another open file description can lock the file now.
bool lockable(const std::string& path) {
    // flock belongs to the open file description, so a fresh open competes with the writer's lock
    // even within one process. A lock won here ends when fd is closed on return. A path that
    // cannot be opened also gives false.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(ExclusiveTemp, HeldLockedThenPutInPlace) {
    test::TempDir tmp;
    const std::string final_path = tmp / "f.json";
    test::write_file(final_path, "old");
    ScopedListener listener;
    {
        ExclusiveTempFile t = ExclusiveTempFile::create(final_path + ".tmp", 0600, kBusy);
        EXPECT_FALSE(lockable(t.path()));
        const struct stat st = test::lstat_of(t.path());
        EXPECT_EQ(st.st_mode & 0077, 0u);
        ASSERT_EQ(listener.seen.size(), 1u);
        EXPECT_TRUE(listener.seen[0].owned);
        EXPECT_EQ(listener.seen[0].path, final_path + ".tmp");
        EXPECT_EQ(listener.seen[0].ino, st.st_ino);
        t.file().write(bytes_of("new"));
        std::vector<std::string> steps;
        t.commit(final_path, [&](std::string_view step, const std::string& p) {
            steps.emplace_back(std::string(step) + " " + p);
            // The end is announced before the rename, so that a signal
            // afterwards never removes the name someone else may take.
            if (step == "rename") {
                // Two announcements by now: owned at creation, then no longer owned.
                EXPECT_EQ(listener.seen.size(), 2u);
            }
        });
        EXPECT_EQ(steps, (std::vector<std::string>{"sync_file " + final_path + ".tmp",
                                                   "rename " + final_path}));
    }
    ASSERT_EQ(listener.seen.size(), 2u);
    EXPECT_FALSE(listener.seen[1].owned);
    EXPECT_EQ(test::read_file(final_path), "new");
    EXPECT_FALSE(path_exists(final_path + ".tmp"));
}

TEST(ExclusiveTemp, UncommittedFileIsRemovedOnlyWhileItsNameLeadsToIt) {
    test::TempDir tmp;
    const std::string p = tmp / "a.tmp";
    { ExclusiveTempFile t = ExclusiveTempFile::create(p, 0600, kBusy); }
    EXPECT_FALSE(path_exists(p));

    // Someone moved ours away and put another file under the name: the
    // other file stays.
    {
        ExclusiveTempFile t = ExclusiveTempFile::create(p, 0600, kBusy);
        ASSERT_EQ(::rename(p.c_str(), (tmp / "moved").c_str()), 0);
        test::write_file(p, "someone else's");
        // The name now leads to another inode, so commit must refuse rather than rename a
        // stranger's file to the final path.
        EXPECT_THROW(t.commit(tmp / "final"), IoError);
        EXPECT_FALSE(path_exists(tmp / "final"));
    }
    EXPECT_EQ(test::read_file(p), "someone else's");
}

TEST(ExclusiveTemp, RefusalsTellWhy) {
    test::TempDir tmp;
    const std::string p = tmp / "x.tmp";
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string expect;
    };
    // Lives outside the plant function because the lock lasts only as long as this descriptor:
    // closed on return from plant, it would leave create nothing to collide with.
    UniqueFd holder;  // the live writer's descriptor
    const std::vector<Case> cases = {
        {"locked",
         [&] {
             test::write_file(p, "live");
             holder = UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
             ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
         },
         std::string(kBusy) + " (" + p + " est verrouillé)"},
        {"link", [&] { test::make_symlink(tmp / "nowhere", p); },
         "le fichier temporaire " + p + " existe déjà et c'est un lien symbolique"},
        {"fifo", [&] { test::make_fifo(p); },
         "le fichier temporaire " + p + " existe déjà et ce n'est pas un fichier ordinaire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree_noexcept(p);
        c.plant();
        try {
            ExclusiveTempFile t = ExclusiveTempFile::create(p, 0600, kBusy);
            ADD_FAILURE() << "accepted";
        } catch (const TempFileConflictError& e) {
            // Only the start of the message is compared, so it may go on with further advice.
            EXPECT_EQ(std::string(e.what()).substr(0, c.expect.size()), c.expect) << e.what();
        }
        EXPECT_TRUE(path_exists(p));
        // Opening through the dangling link with O_CREAT would have made its target appear.
        EXPECT_FALSE(path_exists(tmp / "nowhere"));
    }
}

}  // namespace
}  // namespace vdr::internal
