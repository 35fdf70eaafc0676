// The manifest pass: one entry per file that could be examined, in list
// order, with what was seen of each file kept at the file's own index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup_core/format/manifest.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

TEST(Manifest, LongListsKeepTheirOrderAndIndices) {
    // Long enough to be examined by more than one thread; files missing here
    // and there, and names repeated, so that any shift between the halves shows.
    test::TempDir tmp;
    const std::string base = tmp / "src";
    test::make_dir(base);
    test::make_dir(base + "/a");
    test::make_dir(base + "/b");
    std::vector<std::string> real;
    for (int i = 0; i < 100; ++i) {
        real.push_back(base + (i % 2 ? "/a/f" : "/b/g") + std::to_string(i));
        test::write_file(real.back(), std::string(static_cast<std::size_t>(i), 'x'));
    }
    std::vector<std::string> files;
    for (std::size_t i = 0; i < 9001; ++i)
        files.push_back(i % 7 == 3 ? base + "/missing" + std::to_string(i)
                                   : real[(i * 13) % real.size()]);

    const internal::Manifest m = internal::build_manifest(base, files);
    ASSERT_EQ(m.seen.size(), files.size());
    std::size_t next = 0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) {
            EXPECT_EQ(m.seen[i].ino, 0u) << i;
            continue;
        }
        ASSERT_LT(next, m.entries.size());
        EXPECT_EQ(m.entries[next].path, internal::archive_name(base, files[i])) << i;
        EXPECT_EQ(m.entries[next].size, st.st_size) << i;
        EXPECT_EQ(m.seen[i].ino, st.st_ino) << i;
        EXPECT_EQ(m.seen[i].size, st.st_size) << i;
        total += st.st_size;
        ++next;
    }
    EXPECT_EQ(next, m.entries.size());
    EXPECT_EQ(m.plain_size, total);
}

}  // namespace
}  // namespace vdr
