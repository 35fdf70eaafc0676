// The read-ahead of small files: which files it takes, in what order, and
// that an archive written with it is the archive written without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/create_common.hpp"
#include "backup_core/operations/file_prefetch.hpp"
#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

using internal::FilePrefetcher;
using internal::SeenFile;

struct MemorySink final : OutputStream {
    Bytes data;
    void write(std::span<const std::uint8_t> d) override {
        data.insert(data.end(), d.begin(), d.end());
    }
};

SeenFile seen_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_size};
}

TEST(FilePrefetch, TakesOnlySmallRegularFilesStillAsSeen) {
    test::TempDir tmp;
    struct Case {
        std::string name;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"small", true}, {"empty", true},    {"big", false},  {"link", false},
        {"hard", false}, {"changed", false}, {"gone", false}, {"fifo", false},
    };
    test::write_file(tmp / "small", "small content");
    test::write_file(tmp / "empty", "");
    test::write_file(tmp / "big", std::string(4097, 'b'));
    test::make_symlink("small", tmp / "link");
    test::write_file(tmp / "hard", "two names");
    test::make_hardlink(tmp / "hard", tmp / "hard2");
    test::write_file(tmp / "changed", "before");
    test::write_file(tmp / "gone", "soon gone");
    test::write_file(tmp / "fifo", "a file for now");
    std::vector<std::string> files;
    std::vector<SeenFile> seen;
    for (const auto& c : cases) {
        files.push_back(tmp / c.name);
        seen.push_back(seen_of(tmp / c.name));
    }
    // Changed after the manifest saw them.
    test::write_file(tmp / "changed.new", "after");  // a new inode, the old one still in use
    ::rename((tmp / "changed.new").c_str(), (tmp / "changed").c_str());
    ::unlink((tmp / "gone").c_str());
    ::unlink((tmp / "fifo").c_str());
    test::make_fifo(tmp / "fifo");

    const internal::PathList list(files);
    FilePrefetcher ahead(list, seen, /*max_file_size=*/4096, /*max_ahead=*/2, /*max_bytes=*/64);
    for (const auto& c : cases) {
        const internal::PrefetchedFile got = ahead.next();
        EXPECT_EQ(got.taken, c.taken) << c.name;
        if (!got.taken) continue;
        const std::string expected = test::read_file(tmp / c.name);
        EXPECT_EQ(std::string(got.content.begin(), got.content.end()), expected) << c.name;
        EXPECT_TRUE(got.complete) << c.name;
        EXPECT_EQ(got.size_after, static_cast<std::int64_t>(expected.size())) << c.name;
        EXPECT_EQ(got.status.st_ino, seen_of(tmp / c.name).ino) << c.name;
    }
    EXPECT_THROW((void)ahead.next(), std::logic_error);
}

TEST(FilePrefetch, ArchiveIsTheSameWithAndWithoutReadAhead) {
    test::TempDir tmp;
    const std::string base = tmp / "src";
    test::make_dir(base);
    std::vector<std::string> files;
    for (int i = 0; i < 600; ++i) {  // more files than are ever waiting
        const std::string p = base + "/f" + std::to_string(i);
        test::write_file(p, test::pseudo_random(static_cast<std::size_t>(i * 37 % 5000), i));
        files.push_back(p);
    }
    test::write_file(base + "/large", test::pseudo_random(3 << 20, 9));
    files.push_back(base + "/large");
    test::make_symlink("f1", base + "/to_f1");
    files.push_back(base + "/to_f1");
    test::make_hardlink(base + "/f2", base + "/f2_again");
    files.push_back(base + "/f2_again");
    const internal::PathList list(files);
    const internal::Manifest manifest = internal::build_manifest(base, list);

    MemorySink with;
    {
        internal::TarWriter tar(with);
        std::vector<std::string> unarchived;
        internal::write_backup_members(tar, base, {}, list, manifest, unarchived,
                                       [](std::int64_t, const std::string&, const std::string&,
                                          internal::AddOutcome, std::int64_t) {});
        tar.close();
        EXPECT_TRUE(unarchived.empty());
    }
    MemorySink without;
    {
        internal::TarWriter tar(without);
        for (const auto& f : files)
            EXPECT_EQ(tar.add_file(f, internal::archive_name(base, f)),
                      internal::AddOutcome::Stored);
        tar.close();
    }
    EXPECT_EQ(with.data, without.data);
}

// A file can hold more than its status says: the kernel's own files show
// a size of 0 and still read back text. What is stored is what the status
// said when the file was opened, and the file still counts as complete.
TEST(FilePrefetch, FileLongerThanItsStatusIsCutAtTheSizeSeen) {
    const std::string path = "/proc/" + std::to_string(::getpid()) + "/status";
    ASSERT_EQ(seen_of(path).size, 0);
    ASSERT_FALSE(test::read_file(path).empty());
    const internal::PathList list(std::vector<std::string>{path});
    const std::vector<SeenFile> seen = {seen_of(path)};
    FilePrefetcher ahead(list, seen);
    const internal::PrefetchedFile got = ahead.next();
    ASSERT_TRUE(got.taken);
    EXPECT_TRUE(got.content.empty());
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.size_after, 0);
}

// The readers run on threads of their own but obey the token of the
// operation that made the prefetcher: once it is cancelled they read no
// more files, and the writer gets the cancellation in their place.
TEST(FilePrefetch, ReadersStopReadingOnceTheOperationIsCancelled) {
    test::TempDir tmp;
    std::vector<std::string> files;
    std::vector<SeenFile> seen;
    for (int i = 0; i < 5; ++i) {
        files.push_back(tmp / ("f" + std::to_string(i)));
        test::write_file(files.back(), "content " + std::to_string(i));
        seen.push_back(seen_of(files.back()));
    }
    CancellationToken token;
    token.cancel();
    const internal::ScopedCancellation scope(&token);
    const internal::PathList list(files);
    FilePrefetcher ahead(list, seen);
    EXPECT_THROW((void)ahead.next(), CancelledError);
    EXPECT_THROW((void)ahead.next(), CancelledError);  // and again, in the place of every file
}

}  // namespace
}  // namespace vdr
