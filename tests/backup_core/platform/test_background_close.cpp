/*
 * Checks that descriptors handed to the background closer really get closed, and that a temporary
 * file gives up its name and its descriptor at the right moments. Pipes show a close through end
 * of file, and /proc/self/fd shows whether a file is still held, even once unlinked. A background
 * close has to be waited for with wait_for_background_closes before its effect is checked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_core/platform/background_close.hpp"
#include "backup_core/platform/exclusive_temp.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace vdr::internal {
namespace {

namespace fs = std::filesystem;

// Descriptors of this process whose target is `path`, removed or not.
int descriptors_leading_to(const std::string& path) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // An entry can vanish between the listing and the reading of its link, so a failed read is
        // skipped. Linux adds " (deleted)" to the target of an unlinked file.
        if (!ec && (target == path || target == path + " (deleted)")) ++count;
    }
    return count;
}

TEST(BackgroundClose, EveryDescriptorHandedOverIsClosed) {
    // The write ends of pipes: a read sees the end only once its write end is closed.
    std::vector<UniqueFd> read_ends;
    for (int i = 0; i < 3; ++i) {
        std::array<int, 2> fds{};
        ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
        read_ends.emplace_back(fds[0]);
        close_in_background(UniqueFd(fds[1]));
    }
    wait_for_background_closes();
    for (const UniqueFd& r : read_ends) {
        char c = 0;
        // Were a write end still open, this read would block instead of returning 0.
        EXPECT_EQ(::read(r.get(), &c, 1), 0);
    }
}

TEST(BackgroundClose, AnAbandonedTemporaryFileIsRemovedAtOnceAndClosedSoonAfter) {
    test::TempDir dir;
    const std::string path = dir / "backup.orxh.tmp";
    {
        ExclusiveTempFile tmp = ExclusiveTempFile::create(path, 0600, "occupé");
        const std::vector<std::uint8_t> data(1 << 20, 0x5a);
        tmp.file().write(data);
        EXPECT_EQ(descriptors_leading_to(path), 1);
    }
    EXPECT_FALSE(fs::exists(path));
    wait_for_background_closes();
    EXPECT_EQ(descriptors_leading_to(path), 0);
}

TEST(BackgroundClose, ACommittedTemporaryFileIsClosedByItsWriter) {
    test::TempDir dir;
    const std::string path = dir / "c.orxh.tmp";
    const std::string dest = dir / "c.orxh";
    {
        ExclusiveTempFile tmp = ExclusiveTempFile::create(path, 0600, "occupé");
        tmp.file().write(std::vector<std::uint8_t>(16, 1));
        tmp.commit(dest);
        // No wait comes first: commit must have closed the descriptor itself. After the rename an
        // open one would show up under dest, not path.
        EXPECT_EQ(descriptors_leading_to(dest), 0);
    }
    EXPECT_TRUE(fs::exists(dest));
}

}  // namespace
}  // namespace vdr::internal
