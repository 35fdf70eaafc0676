// The manifest pass: one entry per file that could be examined, in list
// order, with what was seen of each file kept at the file's own index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backup_core/format/manifest.hpp"
#include "backup_core/platform/path_list.hpp"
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

    const internal::PathList list(files);
    const internal::Manifest m = internal::build_manifest(base, list);
    ASSERT_EQ(m.seen.size(), files.size());
    ASSERT_EQ(m.mtimes.size(), files.size());
    EXPECT_EQ(m.base, base);
    std::size_t entries = 0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) {
            EXPECT_FALSE(m.has_entry(i)) << i;
            EXPECT_EQ(m.seen[i].ino, 0u) << i;
            continue;
        }
        ASSERT_TRUE(m.has_entry(i)) << i;
        EXPECT_EQ(m.seen[i].ino, st.st_ino) << i;
        EXPECT_EQ(m.seen[i].size, st.st_size) << i;
        EXPECT_EQ(m.mtimes[i], st.st_mtim.tv_sec) << i;
        total += st.st_size;
        ++entries;
    }
    EXPECT_EQ(m.files_count, entries);
    EXPECT_EQ(m.plain_size, total);
}

// The list keeps each path whole: folder and name apart, put back together as
// given, for paths at the root, without a folder, or with a name longer than
// a block of the list; an empty list is empty.
TEST(PathList, KeepsEveryPathAsGiven) {
    const internal::PathList none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(none.to_strings().empty());

    const std::string huge = "/d/" + std::string((std::size_t{1} << 20) + 5, 'h');
    const std::vector<std::string> paths = {
        "/a/b/c.txt", "/a/b/d.txt",      "/root-file",        "relative",
        "",           "/a/b/",           "/a/x/c.txt",        "/a/b/e.txt",
        huge,         "/a/b/after-huge", "dir\\not-a-folder", "/a/b/\xff\x01"};
    internal::PathList list;
    for (const auto& p : paths) list.push_back(p);
    ASSERT_EQ(list.size(), paths.size());
    EXPECT_EQ(list.to_strings(), paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t slash = paths[i].rfind('/');
        const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
        EXPECT_EQ(list.folder(i), paths[i].substr(0, cut));
        EXPECT_EQ(list.name(i), paths[i].substr(cut));
        EXPECT_EQ(std::string(list.name(i).data()), paths[i].substr(cut));  // NUL after it
    }
    EXPECT_EQ(internal::PathList(paths).to_strings(), paths);
}

// The manifest of a list whose paths cannot be stated, at the root of the
// file system, and without a folder, found by the status calls through
// folder handles and without.
TEST(Manifest, FilesOfEveryShapeAreLocated) {
    test::TempDir tmp;
    test::write_file(tmp / "here", "12345");
    const std::vector<std::string> files = {tmp / "here", tmp / "gone",        "/",
                                            "/dev/null",  tmp / "no-folder/x", tmp / "here"};
    const internal::PathList list(files);
    const internal::Manifest m = internal::build_manifest(tmp.path(), list);
    const std::vector<bool> want = {true, false, true, true, false, true};
    ASSERT_EQ(m.seen.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(m.has_entry(i), want[i]) << i;
    EXPECT_EQ(m.seen[0].size, 5);
    EXPECT_TRUE(S_ISCHR(m.seen[3].mode));
    EXPECT_EQ(m.files_count, 4u);
}

}  // namespace
}  // namespace vdr
