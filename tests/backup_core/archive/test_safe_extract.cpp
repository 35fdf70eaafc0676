/*
 * Tests the unpacking of tar streams into a folder: how member names are joined to a base path,
 * what ends up on disk, and which inputs or failures stop the work. Archives are mostly built in
 * memory by the test helpers, served through MemoryStream, and unpacked into a fresh TempDir per
 * round. The runs with writer threads are held against expected values or, through unpack() and
 * tree_state(), against a run with zero writers, reduced to strings so that whole trees can be
 * compared. The last tests bound the cost of deep trees, repeated folders and chained links by the
 * counters in ExtractStats or by an expected refusal.
 */
#include <archive.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "backup_core/archive/safe_extract.hpp"
#include "backup_core/archive/staging_tree.hpp"
#include "backup_core/archive/tar_reader.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/container_fixture.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "support/unprivileged.hpp"

namespace vdr {
namespace {

using test::TempDir;

// Each row gives either a joined path or an error text. A ".." is fine as long as the running
// depth stays at or above the base: "a/../b" goes 1, 0, 1 and passes, while "a/../../x" goes 1, 0,
// -1 and is refused. "../s2/x" is there because "/s2/x" begins with the same characters as the
// base "/s", so comparing plain string prefixes would let it through.
TEST(SafeJoin, Table) {
    struct Case {
        const char* base;
        const char* rel;
        const char* joined;  // nullptr: raises `error`
        const char* error;
    };
    const Case cases[] = {
        {"/s", "a/b.txt", "/s/a/b.txt", nullptr},
        {"/s/", "./a//b/", "/s/a/b", nullptr},
        {"/s", "a/../b", "/s/b", nullptr},
        {"/s", "", "/s", nullptr},
        {"/s", ".", "/s", nullptr},
        // ":" and "\\" are ordinary characters of a name here, taken literally.
        {"/s", "a\\b", "/s/a\\b", nullptr},
        {"/s", "\\\\server\\share", "/s/\\\\server\\share", nullptr},
        {"/s", "c:x", "/s/c:x", nullptr},
        {"/s", "C:\\\\x", "/s/C:\\\\x", nullptr},
        {"/s", "\xc3\xa9:x", "/s/\xc3\xa9:x", nullptr},
        {"/s", "1:1 meeting notes.txt", "/s/1:1 meeting notes.txt", nullptr},
        {"/s", "a\\\\..\\\\..\\\\x", "/s/a\\\\..\\\\..\\\\x", nullptr},
        {"/s", "/etc/passwd", nullptr, "absolute/UNC path not allowed"},
        {"/s", "..", nullptr, "path traversal blocked"},
        {"/s", "a/../../x", nullptr, "path traversal blocked"},
        {"/s", "../s2/x", nullptr, "path traversal blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.rel);
        if (c.joined) {
            EXPECT_EQ(_safe_join(c.base, c.rel), c.joined);
        } else {
            // Only ValueError is caught, so another exception type leaves the loop and fails the
            // whole test. ADD_FAILURE does not return, so the remaining rows still run.
            try {
                (void)_safe_join(c.base, c.rel);
                ADD_FAILURE() << "no error";
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// The lengths passed to std::string are needed: built from the bare literal, "a\0b" would end at
// the NUL and become "a", and the second name would be empty, which the table above accepts.
TEST(SafeJoin, RefusesANulCharacter) {
    // A name cut at its NUL would name another file than the one listed.
    for (const std::string& rel : {std::string("a\0b", 3), std::string("\0", 1)}) {
        try {
            (void)_safe_join("/s", rel);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "NUL character not allowed");
        }
    }
}

// The scoped working folder is declared after the temporary one and so is destroyed before it.
TEST(SafeJoin, RelativeBaseIsMadeAbsolute) {
    TempDir tmp;
    test::ScopedCwd cwd(tmp.path());
    EXPECT_EQ(_safe_join("base", "x"), tmp.path() + "/base/x");
}

// A plain tar stream in memory, that can fail after a given number of bytes.
struct MemoryStream final : InputStream {
    // With the default npos the position never reaches the limit, so the stream ends normally with
    // a read of 0 bytes.
    MemoryStream(std::string d, std::size_t fail_after = std::string::npos)
        : data(std::move(d)), fail_at(fail_after) {}
    std::string data;
    std::size_t fail_at;
    std::size_t pos = 0;
    // Serves the smallest of the buffer, the data left and the bytes left before the failure. With
    // 10 bytes of data, a limit of 6 and a buffer of 4, the calls give 4, then 2, then throw. The
    // check comes first so that the unsigned fail_at - pos cannot wrap. A limit equal to the data
    // size throws where the end of the stream would otherwise be reported.
    std::size_t read(std::span<std::uint8_t> buf) override {
        if (pos >= fail_at) throw AuthenticationError("InvalidTag");
        std::size_t n = std::min({buf.size(), data.size() - pos, fail_at - pos});
        std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
    }
    std::uint64_t position() const override { return pos; }
};

TEST(ExtractTarStream, UnpacksAPlainStreamAndCounts) {
    TempDir tmp;
    MemoryStream in(test::make_tar({test::tar_dir("d"), test::tar_file("d/a.txt", "alpha"),
                                    test::tar_symlink("d/l", "a.txt"), test::tar_file("b", "")}));
    std::vector<std::string> seen;
    ExtractHooks hooks;
    // The hook gets a member number that starts at 1 and counts folders and links as well as
    // files. It holds a reference to `seen`, which therefore has to outlive the extraction.
    hooks.before_member = [&](std::uint64_t n, std::uint64_t, const std::string& name) {
        seen.push_back(std::to_string(n) + ":" + name);
    };
    ExtractStats stats = extract_tar_stream(in, tmp.path(), hooks);
    EXPECT_EQ(stats.members, 4u);
    // Only the two regular files count here, the empty one included; the folder and the link
    // appear in `members` alone.
    EXPECT_EQ(stats.user_files, 2u);
    // The whole stream is accounted for, headers, padding and end marker included, not just the
    // content of the files.
    EXPECT_EQ(stats.stream_bytes, in.data.size());
    EXPECT_EQ(seen, (std::vector<std::string>{"1:d", "2:d/a.txt", "3:d/l", "4:b"}));
    EXPECT_EQ(test::read_file(tmp / "d/a.txt"), "alpha");
    EXPECT_EQ(test::list_tree(tmp.path()),
              (std::vector<std::string>{"d d", "f b", "f d/a.txt", "l d/l"}));
}

// Builds a gzip-compressed archive without members. The write callback captures nothing, so that
// it converts to the C function pointer libarchive wants, and reaches `out` through the client
// data pointer.
std::string gzip_tar() {
    std::string out;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    archive_write_open(
        a.get(), &out, nullptr,
        [](archive*, void* c, const void* b, size_t n) -> la_ssize_t {
            static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    // Closing flushes what libarchive still buffers into `out`. Leaving it to archive_write_free
    // would be too late, as that runs only once the return value has been formed.
    archive_write_close(a.get());
    return out;
}

TEST(ExtractTarStream, RefusesWhatIsNotACompletePlainTarStream) {
    // Each member is a 512-byte header plus content padded to 512: "one" takes 512 + 1024 bytes
    // and "two" takes 512 + 512. The cuts below are computed from these sizes, so changing the
    // contents moves them.
    const std::string tar =
        test::make_tar({test::tar_file("one", std::string(1024, 'x')), test::tar_file("two", "y")});
    struct Case {
        const char* name;
        std::string stream;
        const char* message;  // substring of the ArchiveError
    };
    // The cut at 1536 falls exactly between the members, the one at 3072 after the first of the
    // two zero blocks, and the one at 700 leaves 188 bytes of the first content. An empty message
    // matches any text, so those rows check only that an ArchiveError is raised.
    const Case cases[] = {
        {"empty stream", "", internal::kTruncatedArchive},
        {"cut between two members", tar.substr(0, 512 + 1024), internal::kTruncatedArchive},
        {"cut after the marker's first block", tar.substr(0, 512 + 1024 + 1024 + 512),
         internal::kTruncatedArchive},
        {"cut inside a member", tar.substr(0, 700), ""},
        {"text", std::string(20000, 'a'), ""},
        {"gzip-compressed tar", gzip_tar(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        MemoryStream in(c.stream);
        try {
            (void)extract_tar_stream(in, tmp.path());
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ExtractTarStream, FailureOfTheStreamComesBackUnchanged) {
    // The big member is 3 MiB, so the failure at 1 MiB falls well inside its data.
    const std::string tar = test::make_tar(
        {test::tar_file("big", test::pseudo_random(3 << 20)), test::tar_file("small", "s")});
    // At open (first block), inside member data, and while reading the zero fill.
    for (std::size_t fail_after : {std::size_t{0}, std::size_t{1} << 20, tar.size() - 1024}) {
        SCOPED_TRACE(fail_after);
        TempDir tmp;
        MemoryStream in(tar, fail_after);
        // The reader sits between the stream and the caller, and must pass the stream's own
        // exception type through instead of turning it into an archive error.
        EXPECT_THROW((void)extract_tar_stream(in, tmp.path()), AuthenticationError);
    }
}

// Everything a tree holds, one line per entry: name, kind and permission
// bits; for files their modification time to the nanosecond, size, link
// count, content and which entries share them (hard links); link targets.
std::vector<std::string> tree_state(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    // Maps device and inode to the first name seen for that file, so hard links can be told from
    // files that merely have equal content.
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
    // Directory iteration has no defined order. Sorting makes the lines comparable between two
    // trees and makes the first name of a linked group the same in both.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        struct stat st {};
        // lstat describes a symbolic link itself, so a link whose target does not exist is listed
        // like any other entry.
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
        const std::string rel = fs::relative(p, root).string();
        std::string line = rel + " mode=" + std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            // Folders made on the way, and links, carry the time they were made.
            line += " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
            // try_emplace keeps an existing entry, so every name of one file reports the same
            // first name. If "x" and "y" are linked, both lines say links=2 and same_as=x.
            auto [it, fresh] = first_name.try_emplace({st.st_dev, st.st_ino}, rel);
            line += " size=" + std::to_string(st.st_size) +
                    " links=" + std::to_string(st.st_nlink) + " same_as=" + it->second +
                    " content=" + test::read_file(p.string());
        } else if (S_ISLNK(st.st_mode)) {
            line += " target=" + fs::read_symlink(p).string();
        }
        out.push_back(line);
    }
    return out;
}

// What an unpacking leaves: the tree, or the failure (kind and message).
struct Unpacked {
    // When the extraction throws, the tree stays empty and user_files stays 0, since neither
    // assignment is reached.
    std::vector<std::string> tree;
    std::string failure;
    std::uint64_t user_files = 0;
};

// The temporary folder is gone when this returns, which is why the result holds contents and
// attributes as text and no paths to look at later.
Unpacked unpack(const std::string& tar, unsigned writers) {
    TempDir tmp;
    MemoryStream in(tar);
    Unpacked u;
    try {
        u.user_files = extract_tar_stream(in, tmp.path(), {}, writers).user_files;
        u.tree = tree_state(tmp.path());
    } catch (const std::exception& e) {
        // Kind and message are joined, as in "IoError: ecriture de ...", so a comparison also
        // notices a failure of the right text but the wrong type.
        u.failure = error_kind(e) + ": " + e.what();
    }
    return u;
}

// Sets only the nanosecond part of the time. tree_state prints it, so versions of a file that
// differ by a single nanosecond are told apart.
test::TarMember file_at(std::string name, std::string content, int mode, long nsec) {
    test::TarMember m = test::tar_file(std::move(name), std::move(content), mode);
    m.mtime_nsec = nsec;
    return m;
}

// Small files are written by other threads than the one that creates them:
// whatever the order of the members (names used twice, links to files still
// being written, files replaced by folders or links), the tree, or the
// failure, is the one a single thread leaves.
TEST(ExtractTarStream, FileWritersLeaveWhatOneThreadLeaves) {
    using test::tar_dir;
    using test::tar_hardlink;
    using test::tar_symlink;
    constexpr std::size_t kLimit = 64 << 10;  // larger files stay on the reading thread
    std::vector<test::TarMember> many;
    for (int d = 0; d < 4; ++d) {
        // The last folder is 0500 and comes before its files. Without root rights nothing can be
        // created in a folder with that mode, so it can only be given its final mode after its
        // files exist.
        many.push_back(tar_dir("d" + std::to_string(d), d == 3 ? 0500 : 0755));
        for (int i = 0; i < 80; ++i) {
            // Spreads the sizes between 0 and 8999 bytes, all below the limit: i = 0 gives 0, i =
            // 9 gives 8973, and i = 10 wraps to 970.
            const std::size_t size = static_cast<std::size_t>(i * 997 % 9000);
            // Content seed and nanoseconds both depend on folder and index, and 1000 * i + d is
            // different for each file, so content or times given to the wrong file show up. Every
            // fifth file is read-only for its owner.
            many.push_back(
                file_at("d" + std::to_string(d) + "/f" + std::to_string(i),
                        test::pseudo_random(size, static_cast<std::uint32_t>(d * 100 + i)),
                        i % 5 == 0 ? 0400 : 0640, 1000 * i + d));
        }
    }
    // One byte under the limit, the limit itself, one byte over it, and 3 MiB. No member names the
    // "sizes" folder, so it has to be made on the way, as does "empty" below.
    for (std::size_t size : {kLimit - 1, kLimit, kLimit + 1, std::size_t{3} << 20})
        many.push_back(file_at("sizes/" + std::to_string(size), test::pseudo_random(size, 9), 0600,
                               static_cast<long>(size % 1000)));
    for (int i = 0; i < 40; ++i)
        many.push_back(file_at("empty/e" + std::to_string(i), "", 0644, i));

    // Where a name is refilled, the lengths matter: "a" gets shorter each time, so bytes left over
    // from an earlier version would show in the final content, while "x" gets longer after its
    // hard link was made.
    const std::vector<std::pair<const char*, std::vector<test::TarMember>>> cases = {
        {"many small files, a read-only folder, sizes around the limit", many},
        {"a name used three times in a row",
         {file_at("a", "first version, the longest one", 0644, 1), file_at("a", "second", 0600, 2),
          file_at("b", "other", 0644, 3), file_at("a", "3rd", 0640, 4)}},
        {"a hard link to a file still being written, then the file refilled",
         {file_at("x", "content one", 0644, 1), tar_hardlink("y", "x"), file_at("z", "z", 0644, 2),
          file_at("x", "content two, longer", 0600, 3)}},
        {"a file replaced by a symbolic link, then by a file again",
         {file_at("s", "was a file", 0644, 1), tar_symlink("s", "t"), file_at("t", "t", 0644, 2),
          file_at("s", "a file again", 0644, 3)}},
        {"a file replaced by a folder",
         {file_at("p", "plain", 0644, 1), tar_dir("p"), file_at("p/inside", "in", 0644, 2)}},
        {"a file used as a folder",
         {file_at("q", "plain", 0644, 1), file_at("q2", "other", 0644, 2),
          file_at("q/inside", "in", 0644, 3)}},
        {"a link inside leading to a folder",
         {tar_dir("real"), tar_symlink("via", "real"), file_at("via/f", "through", 0644, 1),
          file_at("real/g", "direct", 0644, 2)}},
    };
    for (const auto& [name, members] : cases) {
        SCOPED_TRACE(name);
        const std::string tar = test::make_tar(members);
        // Zero writers is the reference run: everything happens on the reading thread.
        const Unpacked one = unpack(tar, 0);
        // Two equal failures would also compare as equal, so this case must be seen to succeed:
        // 320 small files, 4 around the limit and 40 empty ones make 364.
        if (std::string(name).starts_with("many")) {
            EXPECT_TRUE(one.failure.empty()) << one.failure;
            EXPECT_EQ(one.user_files, 4u * 80 + 4 + 40);
        }
        // This case must fail, and for the right reason: "q" is a plain file when "q/inside" needs
        // it as a folder.
        if (std::string(name) == "a file used as a folder") {
            EXPECT_NE(one.failure.find("ouverture du dossier q"), std::string::npos) << one.failure;
        }
        // One writer already moves the work to another thread; two and four add competition
        // between the writers.
        for (unsigned writers : {1U, 2U, 4U}) {
            SCOPED_TRACE("writers " + std::to_string(writers));
            const Unpacked many_threads = unpack(tar, writers);
            EXPECT_EQ(many_threads.failure, one.failure);
            EXPECT_EQ(many_threads.user_files, one.user_files);
            EXPECT_EQ(many_threads.tree, one.tree);
        }
    }
}

// A write that fails on a writer thread ends the unpacking with that file's
// own failure, the first in the archive, as on one thread; nothing is
// reported as unpacked.
// A folder's default ACL as the kernel stores it: the three base entries.
std::string default_acl(int owner, int group, int other) {
    // The value is a 4-byte version followed by three 8-byte entries of tag, permissions and id,
    // 28 bytes in all. Numbers are stored lowest byte first, whatever the host's own order.
    std::string v;
    auto put16 = [&v](int x) {
        v += static_cast<char>(x & 0xff);
        v += static_cast<char>((x >> 8) & 0xff);
    };
    auto put32 = [&v](std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v += static_cast<char>((x >> (8 * i)) & 0xff);
    };
    put32(2);  // version
    // Owner, group and other come in ascending tag order, which the kernel requires when it checks
    // an ACL.
    for (const auto& [tag, perm] : {std::pair{0x01, owner}, {0x04, group}, {0x20, other}}) {
        put16(tag);
        put16(perm);
        put32(0xffffffffU);  // no id for the base entries
    }
    return v;
}

// Every file gets its own permissions whatever the creation mask, whether
// it is created with them or owner-only first: small files (finished by the
// writers) and large ones, set-id and sticky bits too, and under a folder
// whose default ACL (group read, others nothing) replaces the mask.
TEST(ExtractTarStream, FilesGetTheirOwnPermissionsWhateverTheMaskAndAcl) {
    // Both sides: as root, the same case runs first in a child as `nobody`.
    if (::geteuid() == 0) {
        EXPECT_TRUE(test::rerun_unprivileged_if_root());
    }
    const std::vector<int> perms = {0644, 0600, 0755, 0664, 0666,  0640,  0444,
                                    0400, 0000, 0777, 0750, 04755, 02755, 01644};
    std::vector<test::TarMember> members;
    std::vector<std::pair<std::string, int>> expected;
    for (int p : perms) {
        // The name carries the octal mode, such as "s0644" or "l4755", so a failed check names the
        // mode at once. The longest needs 6 bytes with its terminator.
        char small[16];
        char large[16];
        std::snprintf(small, sizeof small, "s%04o", p);
        std::snprintf(large, sizeof large, "l%04o", p);
        members.push_back(test::tar_file(small, "x", p));
        // 100 KiB is above the 64 KiB limit used earlier, so this file stays on the reading thread
        // while the one-byte file may go to a writer.
        members.push_back(test::tar_file(large, std::string(std::size_t{100} << 10, 'b'), p));
        expected.emplace_back(small, p);
        expected.emplace_back(large, p);
    }
    const std::string tar = test::make_tar(members);
    // Owner everything, group read, others nothing: creating a 0666 file under it would give 0640
    // unless the mode is set explicitly.
    const std::string acl = default_acl(7, 4, 0);
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0777}})
        for (const bool with_acl : {false, true})
            for (const unsigned writers : {0U, 2U}) {
                SCOPED_TRACE("mask " + std::to_string(mask) + " acl " + std::to_string(with_acl) +
                             " writers " + std::to_string(writers));
                // A new folder per round, because the ACL stays attached to the folder. It must
                // exist before the mask changes: a folder made under 0777 would have no
                // permissions at all.
                TempDir tmp;
                if (with_acl) {
                    ASSERT_EQ(::setxattr(tmp.path().c_str(), "system.posix_acl_default", acl.data(),
                                         acl.size(), 0),
                              0)
                        << std::strerror(errno);
                }
                MemoryStream in(tar);
                // The mask belongs to the whole process, writer threads included. Exceptions are
                // caught between setting and restoring it, and it is restored before the
                // assertions below, which can leave the test early.
                const mode_t before = ::umask(mask);
                try {
                    (void)extract_tar_stream(in, tmp.path(), {}, writers);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
                ::umask(before);
                for (const auto& [name, perm] : expected) {
                    struct stat st {};
                    ASSERT_EQ(::lstat((tmp / name).c_str(), &st), 0) << name;
                    // 07777 keeps the permission, set-id and sticky bits and drops the file type.
                    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(perm)) << name;
                }
            }
}

// Two members exceed the limit of 8192 bytes, with 9000 and 20000, and the others fit. With two
// writers the later one could fail first in time, yet the reported failure must be the one that
// comes first in the archive.
TEST(ExtractTarStream, AFileThatCannotBeWrittenFailsTheUnpacking) {
    std::vector<test::TarMember> members;
    for (int i = 0; i < 60; ++i)
        members.push_back(test::tar_file("before/" + std::to_string(i), std::string(1000, 'b')));
    members.push_back(test::tar_file("too_big_1", std::string(9000, 'x')));
    for (int i = 0; i < 60; ++i)
        members.push_back(test::tar_file("after/" + std::to_string(i), std::string(100, 'a')));
    members.push_back(test::tar_file("too_big_2", std::string(20000, 'y')));
    const std::string tar = test::make_tar(members);
    for (unsigned writers : {0U, 2U}) {
        SCOPED_TRACE("writers " + std::to_string(writers));
        Unpacked u;
        {
            // The limit lives only in this inner block, so it is no longer in force when the
            // result is checked and test output is written.
            const test::FileSizeLimit limit(8192);
            u = unpack(tar, writers);
        }
        EXPECT_TRUE(u.failure.starts_with("IoError: ecriture de too_big_1")) << u.failure;
    }
}

TEST(RenameNoReplace, NeverReplacesAnExistingEntry) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "from/inner");
    for (const char* existing : {"empty_dir", "file", "link"}) {
        SCOPED_TRACE(existing);
        const std::string to = tmp / existing;
        // The empty folder is the telling case: a plain rename() of a folder onto an empty folder
        // succeeds and silently replaces it.
        if (std::string(existing) == "empty_dir") std::filesystem::create_directory(to);
        if (std::string(existing) == "file") test::write_file(to, "keep");
        // The link's target does not exist, so a check that follows links would take the name for
        // free.
        if (std::string(existing) == "link") std::filesystem::create_symlink("nowhere", to);
        try {
            internal::rename_no_replace(tmp / "from", to);
            ADD_FAILURE() << "renamed";
        } catch (const IoError& e) {
            EXPECT_EQ(std::string(e.what()), "restore target appeared during restore: " + to);
        }
        // A refused rename must leave the source whole; the next rounds and the final rename use
        // the same folder again.
        EXPECT_TRUE(std::filesystem::exists(tmp / "from/inner"));
    }
    internal::rename_no_replace(tmp / "from", tmp / "fresh");
    EXPECT_TRUE(std::filesystem::exists(tmp / "fresh/inner"));
}

TEST(ExtractTarStream, WhatFollowsTheEndMarkerIsNotRead) {
    // Readers stop at the marker; bytes after it, zero fill or not, change nothing.
    const std::string tar = test::make_tar({test::tar_file("one", std::string(1024, 'x'))});
    // The first tail leaves the stream off a multiple of 512 bytes, the second ends a block with a
    // non-zero byte. A rule applied to the whole stream would refuse either one.
    for (const std::string& tail : {std::string(100, '\0'), std::string(511, '\0') + "z"}) {
        TempDir tmp;
        MemoryStream in(tar + tail);
        const ExtractStats stats = extract_tar_stream(in, tmp.path());
        EXPECT_EQ(stats.members, 1u);
        EXPECT_EQ(test::read_file(tmp / "one"), std::string(1024, 'x'));
    }
}

// Together the rows set the rule: the total length is a multiple of 512 and the last 1024 bytes
// are zero. Where one read ends and the next begins does not matter, as the marker split into 300
// + 724 bytes shows.
TEST(TarEndTracker, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool complete;
    };
    const std::string block(512, 'h');
    const std::string zeros(1024, '\0');
    const Case cases[] = {
        {"nothing", {}, false},
        {"marker only", {zeros}, true},
        {"member then marker", {block, zeros}, true},
        {"marker split over reads", {block, std::string(300, '\0'), std::string(724, '\0')}, true},
        {"one zero block", {block, std::string(512, '\0')}, false},
        {"odd length", {block, zeros, std::string(1, '\0')}, false},
        {"non-zero at the end", {block, zeros, std::string(511, '\0') + "x"}, false},
        {"zero run reset by data", {zeros, block}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        internal::TarEndTracker t;
        for (const auto& p : c.pieces)
            t.feed(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
        EXPECT_EQ(t.complete(), c.complete);
    }
}

}  // namespace
}  // namespace vdr

namespace vdr {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// chain(3) is "d/d/d", 2 * depth - 1 characters long. A depth of 0 still gives "d".
std::string chain(std::size_t depth) {
    std::string s = "d";
    for (std::size_t i = 1; i < depth; ++i) s += "/d";
    return s;
}

// The work of reaching each member's folder stays bounded: a deep tree
// unpacked folder by folder, and repeated folder members, cost in proportion
// to the archive, not to the archive times the depth.
TEST(ExtractTarStream, DeepTreeCostsOneStepPerFolder) {
    TempDir tmp;
    std::vector<test::TarMember> members;
    // The deepest path has 1999 characters, which keeps the absolute paths used below within
    // Linux's limit of 4096. Walking from the root for every folder, twice, would take about
    // 1,001,000 steps (2 * 500,500); the bound at the end allows 4000.
    constexpr std::size_t kDepth = 1000;
    for (std::size_t i = 1; i <= kDepth; ++i) members.push_back(test::tar_dir(chain(i)));
    members.push_back(test::tar_file(chain(kDepth) + "/f", "deep"));
    MemoryStream in(test::make_tar(members));
    const ExtractStats stats = extract_tar_stream(in, tmp.path());
    EXPECT_EQ(test::read_file(tmp.path() + "/" + chain(kDepth) + "/f"), "deep");
    // Every folder got its time, the deepest last written to.
    for (const std::size_t depth : {std::size_t{1}, std::size_t{500}, kDepth}) {
        struct stat st {};
        ASSERT_EQ(::stat((tmp.path() + "/" + chain(depth)).c_str(), &st), 0);
        // Creating an entry updates its parent's modification time, so a time applied as soon as a
        // folder is made would be lost when the next member lands in it.
        EXPECT_EQ(st.st_mtime, 1700000000) << depth;
    }
    // Walking to every folder from the root, to unpack it and again to apply
    // its time, would look at kDepth^2 names.
    EXPECT_LE(stats.walk_steps, 4 * kDepth);
}

TEST(ExtractTarStream, FolderTimesThroughALinkReachTheRealFolder) {
    TempDir tmp;
    MemoryStream in(
        test::make_tar({test::tar_dir("real", 0755, 1500000000), test::tar_symlink("alias", "real"),
                        test::tar_dir("alias/sub", 0750, 1600000000),
                        test::tar_dir("alias/sub/deeper", 0700, 1650000000),
                        test::tar_dir("other", 0755, 1550000000)}));
    (void)extract_tar_stream(in, tmp.path());
    // Checked under the real names. Unpacking "alias/sub" creates an entry in "real" after that
    // folder's own member was read, so the time of "real" has to survive a change made through the
    // link.
    const std::pair<const char*, time_t> expected[] = {{"real", 1500000000},
                                                       {"real/sub", 1600000000},
                                                       {"real/sub/deeper", 1650000000},
                                                       {"other", 1550000000}};
    for (const auto& [name, mtime] : expected) {
        struct stat st {};
        ASSERT_EQ(::stat((tmp / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mtime, mtime) << name;
    }
}

TEST(ExtractTarStream, RepeatedFolderMembersKeepOneEntryEach) {
    TempDir tmp;
    std::vector<test::TarMember> members;
    const std::string deep = chain(1500);
    // The same folder 2000 times, each with a time one second later, so the final time tells which
    // member won.
    for (int i = 0; i < 2000; ++i) members.push_back(test::tar_dir(deep, 0755, 1700000000 + i));
    for (int i = 0; i < 100; ++i) {
        members.push_back(test::tar_dir("a", 0750, 1600000000 + i));
        members.push_back(test::tar_dir("a/b", 0700, 1500000000 + i));
    }
    MemoryStream in(test::make_tar(members));
    const ExtractStats stats = extract_tar_stream(in, tmp.path());
    EXPECT_EQ(stats.members, 2200u);
    // One entry each for the deep path, "a" and "a/b". The 1499 folders above the deepest one are
    // created too, but no member names them, so they are not kept.
    EXPECT_EQ(stats.folders_kept, 3u);
    // The last member of each name gives the folder its attributes.
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtime, 1500000000 + 99);
    ASSERT_EQ(::stat((tmp.path() + "/" + deep).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000 + 1999);
}

TEST(ExtractTarStream, LinkResolutionIsCapped) {
    // Links whose targets climb down a deep folder and up again: each adds
    // 2 x depth names to resolve. A few are followed; a chain that would make
    // every member cost tens of thousands of look-ups is refused.
    const auto archive = [](std::size_t links, std::size_t depth) {
        std::vector<test::TarMember> m;
        for (std::size_t i = 1; i <= depth; ++i) m.push_back(test::tar_dir(chain(i)));
        // Goes down and back up to where it started: for a depth of 2 it is "d/d/../../".
        const std::string down_up = chain(depth) + "/" + repeat("../", depth);
        m.push_back(test::tar_dir("t"));
        // Each later link first passes through the one before it and steps back with "..", so the
        // costs add up: with depth 300, l0 needs about 600 names, l1 about 1200 and l2 about 1800.
        // They all end at "t".
        m.push_back(test::tar_symlink("l0", down_up + "t"));
        for (std::size_t i = 1; i < links; ++i)
            m.push_back(test::tar_symlink("l" + std::to_string(i),
                                          "l" + std::to_string(i - 1) + "/../" + down_up + "t"));
        // The files go through the last link, so each would pay for the whole chain if it were
        // resolved anew.
        for (int f = 0; f < 20; ++f)
            m.push_back(
                test::tar_file("l" + std::to_string(links - 1) + "/f" + std::to_string(f), "x"));
        return test::make_tar(m);
    };
    {
        TempDir tmp;
        // About 1800 names for the last link, which is still followed.
        MemoryStream in(archive(3, 300));
        const ExtractStats stats = extract_tar_stream(in, tmp.path());
        EXPECT_EQ(stats.user_files, 20u);
        EXPECT_EQ(test::read_file(tmp / "t/f19"), "x");
    }
    {
        TempDir tmp;
        // 40 links of about 1200 names each make some 48,000 for a single member.
        MemoryStream in(archive(40, 600));
        try {
            (void)extract_tar_stream(in, tmp.path());
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "unsafe_tar_member");
        }
        // The refusal must come before the first file is written through the chain.
        EXPECT_FALSE(fs::exists(tmp / "t/f0"));
    }
}

}  // namespace
}  // namespace vdr
