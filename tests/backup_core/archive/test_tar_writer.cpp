/*
 * Runs a streaming tar writer on real files and on made-up file statuses, collects its output in
 * memory and parses it back to compare names, kinds, contents and metadata. The sinks also steer
 * the tests: one runs a callback before each write, so a file can change halfway through its copy,
 * and another throws at a byte limit. The later tests have libarchive write the same members and
 * demand identical bytes, first from the hand-laid headers alone, then from a whole stream mixing
 * both kinds. The end of an archive is written by close(), not by the destructor.
 */
#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this predefined macro.
#define VDR_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature instead. The test needs its own nested #if, because a
// preprocessor without that feature could not parse the call even behind a defined() check.
#define VDR_TEST_LSAN 1
#endif
#endif
#ifdef VDR_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup_core/archive/gzip_stream.hpp"
#include "backup_core/archive/tar_header.hpp"
#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/crypto/crypto.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/fs_fixtures.hpp"
#include "support/tar_inspect.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vdr {
namespace {

using internal::AddOutcome;
using internal::GzipOutputStream;
using internal::TarWriter;
using test::TarEntry;
using Kind = test::TarEntry::Kind;

struct MemorySink final : OutputStream {
    Bytes data;
    std::function<void()> on_write;  // runs before each write reaches the buffer
    void write(std::span<const std::uint8_t> d) override {
        // Called before the insert, so the callback sees only what earlier writes delivered. The
        // shrinking-file test tells the first write from later ones that way.
        if (on_write) on_write();
        data.insert(data.end(), d.begin(), d.end());
    }
};

// Accepts `limit` bytes, then fails like a full disk.
struct FailingSink final : OutputStream {
    std::size_t limit;
    std::size_t taken = 0;
    explicit FailingSink(std::size_t l) : limit(l) {}
    // A write that would cross the limit is refused whole and leaves `taken` unchanged. With a
    // limit of 0 the first non-empty write already throws.
    void write(std::span<const std::uint8_t> d) override {
        if (taken + d.size() > limit) throw IoError("ecriture de test: espace disque insuffisant");
        taken += d.size();
    }
};

// A closed stream is a whole number of 10240-byte records, 20 blocks each, and ends in at least
// two zero blocks. The ASSERTs leave only this helper, so the calling test carries on after a
// failure here.
void expect_closed_stream(const Bytes& tar) {
    ASSERT_FALSE(tar.empty());
    EXPECT_EQ(tar.size() % 10240, 0u);
    ASSERT_GE(tar.size(), 1024u);
    for (std::size_t i = tar.size() - 1024; i < tar.size(); ++i) ASSERT_EQ(tar[i], 0) << i;
}

TEST(TarWriter, EmptyArchiveIsOneZeroRecord) {
    MemorySink sink;
    TarWriter tar(sink);
    tar.close();
    // A second close() must add nothing: the size stays at one record, not two.
    tar.close();
    ASSERT_EQ(sink.data.size(), 10240u);
    EXPECT_EQ(Bytes(10240, 0), sink.data);
}

TEST(TarWriter, StoresEachKindWithItsMetadata) {
    test::TempDir tmp;
    // The odd 123 bytes leave the last block partly filled, so the padding after a large content
    // is exercised as well.
    const std::string big = test::pseudo_random(4 * 1024 * 1024 + 123, 7);
    test::write_file(tmp / "plain.txt", "hello");
    test::write_file(tmp / "empty.bin", "");
    test::write_file(tmp / "big.bin", big);
    test::write_file(tmp / "caf\xc3\xa9 \xc3\xbc.txt", "accents");
    test::write_file(tmp / "first", "linked content");
    test::make_hardlink(tmp / "first", tmp / "second");
    test::make_symlink("plain.txt", tmp / "to_file");
    test::make_symlink("nowhere/missing", tmp / "broken");
    test::make_fifo(tmp / "pipe");
    test::make_socket(tmp / "sock");
    test::make_dir(tmp / "emptydir");
    ::chmod((tmp / "plain.txt").c_str(), 0640);
    ::chmod((tmp / "emptydir").c_str(), 0750);
    // Times are set after the writes that would move them. The quarter second checks that the
    // fraction survives, which a plain tar header field cannot hold.
    test::set_mtime(tmp / "plain.txt", 1600000000, 250000000);
    test::set_mtime(tmp / "emptydir", 1500000000, 0);

    MemorySink sink;
    TarWriter tar(sink);
    EXPECT_TRUE(tar.add_directory(tmp / "emptydir", "emptydir"));
    // A missing directory is reported by the return value, without an exception, and the writer
    // stays usable for the files that follow.
    EXPECT_FALSE(tar.add_directory(tmp / "no_such_dir", "no_such_dir"));
    // The order matters for "first" and "second": they share an inode, and the one offered first
    // carries the content. Tar has no member type for a socket, and "vanished" was never created.
    const std::vector<std::pair<std::string, AddOutcome>> files = {
        {"plain.txt", AddOutcome::Stored},    {"empty.bin", AddOutcome::Stored},
        {"big.bin", AddOutcome::Stored},      {"caf\xc3\xa9 \xc3\xbc.txt", AddOutcome::Stored},
        {"first", AddOutcome::Stored},        {"second", AddOutcome::Stored},
        {"to_file", AddOutcome::Stored},      {"broken", AddOutcome::Stored},
        {"pipe", AddOutcome::Stored},         {"sock", AddOutcome::NotStored},
        {"vanished", AddOutcome::Unreadable},
    };
    for (const auto& [name, outcome] : files)
        EXPECT_EQ(tar.add_file(tmp / name, "sub/" + name), outcome) << name;
    tar.close();
    expect_closed_stream(sink.data);

    // Comparing the complete list in order also proves that the socket, the vanished file and the
    // missing directory left no trace in the stream.
    auto members = test::read_tar(sink.data);
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"emptydir", "sub/plain.txt", "sub/empty.bin", "sub/big.bin",
                                        "sub/caf\xc3\xa9 \xc3\xbc.txt", "sub/first", "sub/second",
                                        "sub/to_file", "sub/broken", "sub/pipe"}));

    struct Want {
        std::string name;
        Kind kind;
        std::string content;
        std::string link;
    };
    // A hard link names the archive path of the earlier member, "sub/first", not the path on disk,
    // while a symlink keeps its target text as it is, even when the target does not exist.
    const std::vector<Want> wants = {
        {"emptydir", Kind::Directory, "", ""},
        {"sub/plain.txt", Kind::File, "hello", ""},
        {"sub/empty.bin", Kind::File, "", ""},
        {"sub/big.bin", Kind::File, big, ""},
        {"sub/caf\xc3\xa9 \xc3\xbc.txt", Kind::File, "accents", ""},
        {"sub/first", Kind::File, "linked content", ""},
        {"sub/second", Kind::Hardlink, "", "sub/first"},
        {"sub/to_file", Kind::Symlink, "", "plain.txt"},
        {"sub/broken", Kind::Symlink, "", "nowhere/missing"},
        {"sub/pipe", Kind::Fifo, "", ""},
    };
    // Runs parallel to `wants`: index i in both must mean the same file, since the archive names
    // carry a "sub/" prefix that the disk names lack.
    const std::string src_names[] = {
        "emptydir", "plain.txt", "empty.bin", "big.bin", "caf\xc3\xa9 \xc3\xbc.txt",
        "first",    "second",    "to_file",   "broken",  "pipe"};
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const auto& w = wants[i];
        SCOPED_TRACE(w.name);
        const TarEntry& m = test::member(members, w.name);
        EXPECT_EQ(test::kind_name(m.kind), test::kind_name(w.kind));
        // EXPECT_EQ would print both strings on a mismatch, more than 4 MiB each for big.bin.
        EXPECT_TRUE(m.content == w.content);
        EXPECT_EQ(m.link, w.link);
        // The status is that of the link itself, not of its target; "broken" has no target to ask.
        struct stat st = test::lstat_of(tmp / src_names[i]);
        EXPECT_EQ(m.mode, st.st_mode & 07777);
        EXPECT_EQ(m.uid, st.st_uid);
        EXPECT_EQ(m.gid, st.st_gid);
        EXPECT_EQ(m.uname, test::user_name_of(st.st_uid));
        EXPECT_EQ(m.gname, test::group_name_of(st.st_gid));
        EXPECT_EQ(m.mtime, st.st_mtim.tv_sec);
        EXPECT_EQ(m.mtime_nsec, st.st_mtim.tv_nsec);
        // Only regular members declare a size. "second" has 14 bytes on disk, but as a hard link
        // it must declare 0, or a reader would take the next header for content.
        EXPECT_EQ(m.size, w.kind == Kind::File ? static_cast<std::int64_t>(w.content.size()) : 0);
    }
    // The loop compares with whatever the disk says, so it would also pass had the chmod or the
    // time setting done nothing. These literals close that gap.
    EXPECT_EQ(test::member(members, "sub/plain.txt").mode, 0640u);
    EXPECT_EQ(test::member(members, "sub/plain.txt").mtime_nsec, 250000000);
    EXPECT_EQ(test::member(members, "emptydir").mode, 0750u);
    EXPECT_EQ(test::member(members, "emptydir").mtime, 1500000000);
}

// A file seen as a regular file with one name while the manifest was built,
// and changed before its turn, is archived as what it has become.
TEST(TarWriter, FileChangedSinceItWasSeenIsStoredAsItIsNow) {
    test::TempDir tmp;
    // Records what a scan would have seen. It is taken while each path is still a plain file, so
    // following links makes no difference.
    auto seen_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return internal::SeenFile{st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_size};
    };
    const std::vector<std::string> names = {"same",    "to_link", "replaced",
                                            "to_fifo", "linked",  "gone"};
    // Filled before any of the changes below, so every record but the one for "same" is out of
    // date by the time it is passed to add_file.
    std::vector<internal::SeenFile> seen;
    for (const auto& n : names) {
        test::write_file(tmp / n, "old " + n);
        seen.push_back(seen_of(tmp / n));
    }
    test::write_file(tmp / "target", "target content");
    ::unlink((tmp / "to_link").c_str());
    test::make_symlink("target", tmp / "to_link");
    ::unlink((tmp / "replaced").c_str());
    // A filesystem may reuse the inode number freed by the unlink, but the recorded size still
    // differs: "old replaced" is 12 bytes and "new content" 11.
    test::write_file(tmp / "replaced.new", "new content");
    ::rename((tmp / "replaced.new").c_str(), (tmp / "replaced").c_str());
    ::unlink((tmp / "to_fifo").c_str());
    test::make_fifo(tmp / "to_fifo");
    // The record for "linked" still says one name. A writer relying on that count alone would
    // store the content twice instead of linking.
    test::make_hardlink(tmp / "linked", tmp / "linked_first");
    ::unlink((tmp / "gone").c_str());

    MemorySink sink;
    TarWriter tar(sink);
    // Goes in first and without a record, so that "linked", offered later, has a stored content to
    // point to.
    EXPECT_EQ(tar.add_file(tmp / "linked_first", "linked_first"), AddOutcome::Stored);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(tar.add_file(tmp / names[i], names[i], seen[i]),
                  names[i] == "gone" ? AddOutcome::Unreadable : AddOutcome::Stored)
            << names[i];
    tar.close();
    const auto members = test::read_tar(sink.data);
    EXPECT_EQ(test::member(members, "same").content, "old same");
    EXPECT_EQ(test::member(members, "to_link").kind, Kind::Symlink);
    EXPECT_EQ(test::member(members, "to_link").link, "target");
    EXPECT_EQ(test::member(members, "replaced").content, "new content");
    EXPECT_EQ(test::member(members, "to_fifo").kind, Kind::Fifo);
    EXPECT_EQ(test::member(members, "linked").kind, Kind::Hardlink);
    EXPECT_EQ(test::member(members, "linked").link, "linked_first");
    // Six names plus linked_first, less "gone", makes six again.
    EXPECT_EQ(members.size(), names.size());  // "gone" left no member
}

TEST(TarWriter, HardLinkOnlyToAContentAlreadyStored) {
    test::TempDir tmp;
    test::write_file(tmp / "a", "shared");
    test::make_hardlink(tmp / "a", tmp / "b");
    test::make_hardlink(tmp / "a", tmp / "c");
    MemorySink sink;
    TarWriter tar(sink);
    // The first name offered carries the content; the same name again is not a link to itself.
    EXPECT_EQ(tar.add_file(tmp / "b", "b"), AddOutcome::Stored);
    // "a" and "c" must both point to "b", the name that went in first, whichever name was created
    // first on disk.
    EXPECT_EQ(tar.add_file(tmp / "a", "a"), AddOutcome::Stored);
    EXPECT_EQ(tar.add_file(tmp / "c", "c"), AddOutcome::Stored);
    // The same name a second time: a link here would have itself as its target, so the content has
    // to be written again.
    EXPECT_EQ(tar.add_file(tmp / "b", "b"), AddOutcome::Stored);
    tar.close();
    auto members = test::read_tar(sink.data);
    // In order: b with content, a and c as links to b, then b with content once more.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[3].kind, Kind::File);  // never a link to itself
    EXPECT_EQ(members[3].content, "shared");
    EXPECT_EQ(members[0].kind, Kind::File);
    EXPECT_EQ(members[0].content, "shared");
    EXPECT_EQ(members[1].kind, Kind::Hardlink);
    EXPECT_EQ(members[1].link, "b");
    EXPECT_EQ(members[2].kind, Kind::Hardlink);
    EXPECT_EQ(members[2].link, "b");
}

TEST(TarWriter, UnreadableFileLeavesNoMember) {
    VDR_RUN_UNPRIVILEGED();  // root reads files whatever their permissions
    test::TempDir tmp;
    test::write_file(tmp / "secret", "x");
    ::chmod((tmp / "secret").c_str(), 0);
    test::write_file(tmp / "ok", "fine");
    MemorySink sink;
    TarWriter tar(sink);
    // The refusal must come before any header is written, since a header already in the stream
    // could not be taken back. The file stored next shows that the stream is still in step.
    EXPECT_EQ(tar.add_file(tmp / "secret", "secret"), AddOutcome::Unreadable);
    EXPECT_EQ(tar.add_file(tmp / "ok", "ok"), AddOutcome::Stored);
    tar.close();
    auto members = test::read_tar(sink.data);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "ok");
}

TEST(TarWriter, FileShrinkingWhileCopiedIsPaddedWithZeros) {
    test::TempDir tmp;
    // Three read blocks: the first is already in memory when the file is cut to 10 bytes, and the
    // other two find nothing left to read.
    const std::size_t declared = 3 * internal::TAR_READ_BLOCK;
    test::write_file(tmp / "shrinks", std::string(declared, 'A'));
    test::write_file(tmp / "after", "still readable");
    MemorySink sink;
    bool truncated = false;
    // The header reaches the sink first, then the first block of content
    // once it was read: the file is cut at that moment.
    sink.on_write = [&] {
        if (!truncated && !sink.data.empty()) {
            truncated = true;
            ASSERT_EQ(::truncate((tmp / "shrinks").c_str(), 10), 0);
        }
    };
    TarWriter tar(sink);
    EXPECT_EQ(tar.add_file(tmp / "shrinks", "shrinks"), AddOutcome::Padded);
    // Readable only if the padding brought the shrunken member to exactly its declared length;
    // otherwise this header would not be where a reader looks for it.
    EXPECT_EQ(tar.add_file(tmp / "after", "after"), AddOutcome::Stored);
    tar.close();
    expect_closed_stream(sink.data);
    auto members = test::read_tar(sink.data);
    ASSERT_EQ(members.size(), 2u);
    // The header went out with the full size before the cut, so the size stands: one block of 'A',
    // then two blocks of zeros.
    EXPECT_EQ(members[0].size, static_cast<std::int64_t>(declared));
    ASSERT_EQ(members[0].content.size(), declared);
    EXPECT_EQ(members[0].content.substr(0, internal::TAR_READ_BLOCK),
              std::string(internal::TAR_READ_BLOCK, 'A'));
    EXPECT_EQ(members[0].content.substr(internal::TAR_READ_BLOCK),
              std::string(declared - internal::TAR_READ_BLOCK, '\0'));
    EXPECT_EQ(members[1].content, "still readable");
}

TEST(TarWriter, FileGrowingWhileCopiedGivesItsDeclaredSize) {
    test::TempDir tmp;
    const std::size_t declared = 2 * internal::TAR_READ_BLOCK + 5;
    // Two full read blocks and 5 bytes. Once "EXTRA" is appended, 10 bytes remain after the full
    // blocks where 5 were declared, and the copy has to stop at 5.
    test::write_file(tmp / "grows", std::string(declared, 'B'));
    MemorySink sink;
    bool grown = false;
    // Fires on the first write, when the header with the old size is leaving and can no longer be
    // corrected.
    sink.on_write = [&] {
        if (!grown) {
            grown = true;
            FILE* f = std::fopen((tmp / "grows").c_str(), "ab");
            std::fputs("EXTRA", f);
            std::fclose(f);
        }
    };
    TarWriter tar(sink);
    EXPECT_EQ(tar.add_file(tmp / "grows", "grows"), AddOutcome::Stored);
    tar.close();
    auto members = test::read_tar(sink.data);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].content, std::string(declared, 'B'));
}

TEST(TarWriter, SinkFailureReachesTheCallerWithItsMessage) {
    test::TempDir tmp;
    test::write_file(tmp / "big", test::pseudo_random(300000, 3));
    // A limit of 0 fails on the very first write; 20480 lets the header and some content through
    // and fails inside the 300000 bytes.
    for (std::size_t limit : {std::size_t{0}, std::size_t{20480}}) {
        SCOPED_TRACE(limit);
        FailingSink sink(limit);
        try {
            // The writer lives inside the try block, so it is destroyed while the exception is on
            // its way. Its destructor must neither throw nor replace the sink's message. Which of
            // the two calls fails does not matter here.
            TarWriter tar(sink);
            (void)tar.add_file(tmp / "big", "big");
            tar.close();
            FAIL() << "no error";
        } catch (const IoError& e) {
            EXPECT_STREQ(e.what(), "ecriture de test: espace disque insuffisant");
        }
    }
}

TEST(TarWriter, AbandonedWriterEmitsNothingMore) {
    test::TempDir tmp;
    test::write_file(tmp / "f", "data");
    MemorySink sink;
    {
        // Leaves the scope without close(). Were the destructor to finish the archive, a backup
        // given up after an error would read as a complete one. Of the four blocks expected below,
        // one holds the 4 bytes of content, padded, and three are header.
        TarWriter tar(sink);
        EXPECT_EQ(tar.add_file(tmp / "f", "f"), AddOutcome::Stored);
    }
    // The member went out as it was written (its header blocks, its content
    // block), and nothing after it: no end blocks.
    EXPECT_EQ(sink.data.size(), 4 * 512u);
}

TEST(GzipOutputStream, CompressesTheWholeTarRecordWithoutTrailingPadding) {
    test::TempDir tmp;
    test::write_file(tmp / "f", std::string(50000, 'z'));
    MemorySink gz;
    MemorySink plain;
    {
        GzipOutputStream zip(gz);
        // Two writers store the same file, one through the compressor and one straight into
        // memory. The plain copy supplies the size that the gzip trailer has to state.
        TarWriter tar(zip);
        TarWriter tar_plain(plain);
        EXPECT_EQ(tar.add_file(tmp / "f", "f"), AddOutcome::Stored);
        EXPECT_EQ(tar_plain.add_file(tmp / "f", "f"), AddOutcome::Stored);
        // The tar is closed before the compressor, because its end blocks and record fill still
        // have to pass through `zip` ahead of the trailer.
        tar.close();
        tar_plain.close();
        zip.close();
    }
    // The smallest gzip frame is a 10-byte header and an 8-byte trailer; the check also keeps the
    // fixed offsets below in range.
    ASSERT_GE(gz.data.size(), 18u);
    EXPECT_EQ(gz.data[0], 0x1f);
    EXPECT_EQ(gz.data[1], 0x8b);
    EXPECT_EQ(gz.data[8], 2);  // XFL: deflate at its strongest level
    // The gzip trailer closes the stream: its last 4 bytes give the tar size.
    const std::size_t n = gz.data.size();
    // Little-endian. The top byte is widened to unsigned before its shift, since as a promoted int
    // a value of 0x80 or more would reach the sign bit. Any fill after the trailer would put zeros
    // here and break the comparison.
    const std::uint32_t isize = gz.data[n - 4] | (gz.data[n - 3] << 8) | (gz.data[n - 2] << 16) |
                                (std::uint32_t{gz.data[n - 1]} << 24);
    EXPECT_EQ(isize, plain.data.size());
    EXPECT_EQ(plain.data.size() % 10240, 0u);
    auto members = test::read_tar(gz.data);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].content, std::string(50000, 'z'));
}

TEST(TarWriter, LongNamesTargetsAndOwnerNumbers) {
    test::TempDir tmp;
    const std::string long_name = std::string(120, 'n') + ".txt";
    test::write_file(tmp / long_name, "long");
    // 271 characters, beyond the 100-byte link field of a classic header, so the target needs an
    // extended record. The link dangles, which does not matter for storing it.
    const std::string long_target = std::string(180, 't') + "/" + std::string(90, 'u');
    test::make_symlink(long_target, tmp / "far");
    const bool root = test::running_as_root();
    // Seven octal digits end at 2097151, so 3000000 does not fit. Only root can give a file away;
    // for other users the rest of the test still runs.
    if (root) {  // numbers too large for the classic octal fields
        ASSERT_EQ(::lchown((tmp / long_name).c_str(), 3000000, 3000001), 0);
    }
    // The archive path is 427 characters long and unrelated to the name on disk, which shows that
    // the second argument alone names the member.
    const std::string deep = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" +
                             std::string(100, 'c') + "/" + long_name;
    MemorySink sink;
    TarWriter tar(sink);
    EXPECT_EQ(tar.add_file(tmp / long_name, deep), AddOutcome::Stored);
    EXPECT_EQ(tar.add_file(tmp / "far", "far"), AddOutcome::Stored);
    tar.close();
    auto members = test::read_tar(sink.data);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, deep);
    EXPECT_EQ(members[0].content, "long");
    EXPECT_EQ(test::metadata_mismatch(members[0], tmp / long_name), "");
    if (root) {
        EXPECT_EQ(members[0].uid, 3000000);
        EXPECT_EQ(members[0].gid, 3000001);
    }
    EXPECT_EQ(members[1].link, long_target);
}

TEST(TarWriter, EachRegularMemberCarriesOnlyItsOwnFields) {
    // Regular members in a row, each differing from the one before in every
    // field: owner with and without a name, permissions, time, size, name;
    // with a member of another kind between them.
    // An id without a user or group name on this system.
    uid_t nameless = 2999999;
    // Searches downwards for a number that has neither a user nor a group name, since the cases
    // use it as both. The lower bound ends the search, and the assertion after it reports that
    // nothing was found.
    while (nameless > 2999000 &&
           (!test::user_name_of(nameless).empty() || !test::group_name_of(nameless).empty()))
        --nameless;
    ASSERT_GT(nameless, 2999000u) << "every id tried has a name here";
    struct Case {
        std::string name;
        uid_t uid;
        gid_t gid;
        mode_t perm;
        std::int64_t mtime;
        long nsec;
        std::string content;
    };
    // Neighbours are chosen so that a leftover would show. The second member has no owner names,
    // no fraction and no content, right after one that has a fraction and content; the last one
    // sits at time 0 with the largest fraction.
    const std::vector<Case> cases = {
        {"a/first.txt", 0, 0, 0644, 1700000000, 123456789, "first"},
        {"a/" + std::string(150, 'l'), nameless, nameless, 04755, 1600000000, 0, ""},
        {"b/third", 0, nameless, 0600, 1500000000, 1, std::string(3000, 't')},
        {"c", nameless, 0, 0777, 0, 999999999, "x"},
    };
    test::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0755), 0);
    MemorySink sink;
    TarWriter tar(sink);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The status is made up, as add_read_file takes it together with the content from memory.
        // No files with these owners have to exist, so root rights are not needed.
        struct stat st {};
        st.st_mode = S_IFREG | c.perm;
        st.st_uid = c.uid;
        st.st_gid = c.gid;
        // One name only, so the member is no candidate for a hard link.
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(c.content.size());
        st.st_mtim.tv_sec = c.mtime;
        st.st_mtim.tv_nsec = c.nsec;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.content.data());
        EXPECT_EQ(tar.add_read_file(c.name, st, {bytes, c.content.size()}, true, std::nullopt),
                  AddOutcome::Stored);
        // Placed after the second case, so the third regular header follows one of another kind
        // and must not pick up its type or its owner.
        if (i == 1) {
            ASSERT_TRUE(tar.add_directory(tmp / "d", "between"));
        }
    }
    tar.close();
    const auto members = test::read_tar(sink.data);
    ASSERT_EQ(members.size(), cases.size() + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        const TarEntry& m = test::member(members, c.name);
        EXPECT_EQ(m.kind, Kind::File);
        EXPECT_EQ(m.content, c.content);
        EXPECT_EQ(m.size, static_cast<std::int64_t>(c.content.size()));
        EXPECT_EQ(m.mode, c.perm);
        EXPECT_EQ(m.uid, c.uid);
        EXPECT_EQ(m.gid, c.gid);
        EXPECT_EQ(m.uname, test::user_name_of(c.uid));
        EXPECT_EQ(m.gname, test::group_name_of(c.gid));
        EXPECT_EQ(m.mtime, c.mtime);
        EXPECT_EQ(m.mtime_nsec, c.nsec);
        EXPECT_TRUE(m.link.empty());
    }
    EXPECT_EQ(test::member(members, "between").kind, Kind::Directory);
}

// Major and minor differ within each device and between the two, so swapped or carried-over
// numbers would be noticed.
TEST(TarWriter, DeviceMembersCarryTheirNumbers) {
    test::TempDir tmp;
    // Making device nodes takes privileges. A refusal fails the test instead of skipping it, so
    // missing coverage does not go unnoticed.
    if (::mknod((tmp / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
        ::mknod((tmp / "blk").c_str(), S_IFBLK | 0640, makedev(7, 42)) != 0)
        FAIL() << "device files cannot be made here (the suite runs as root)";
    MemorySink sink;
    TarWriter tar(sink);
    EXPECT_EQ(tar.add_file(tmp / "chr", "chr"), AddOutcome::Stored);
    EXPECT_EQ(tar.add_file(tmp / "blk", "blk"), AddOutcome::Stored);
    tar.close();
    auto members = test::read_tar(sink.data);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].kind, Kind::CharDevice);
    EXPECT_EQ(members[0].rdev_major, 1u);
    EXPECT_EQ(members[0].rdev_minor, 3u);
    EXPECT_EQ(members[1].kind, Kind::BlockDevice);
    EXPECT_EQ(members[1].rdev_major, 7u);
    EXPECT_EQ(members[1].rdev_minor, 42u);
    for (const auto& m : members) {
        EXPECT_EQ(m.size, 0);
        EXPECT_EQ(test::metadata_mismatch(m, tmp / m.name), "") << m.name;
    }
}

// Plain regular-file members are laid out without libarchive: their header
// blocks, and the stream around them, must be libarchive's own bytes.

using internal::RegularMemberFields;

// Freeing a writer that is still open also closes it, which can write to the buffer given at open.
// That buffer therefore has to be declared before the handle.
struct ArchiveFree {
    void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

// libarchive's write callback for both reference writers; `out` is the buffer passed as client
// data to archive_write_open2.
la_ssize_t append_to_bytes(struct archive* /*a*/, void* out, const void* buf, size_t n) {
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(buf),
                  static_cast<const std::uint8_t*>(buf) + n);
    return static_cast<la_ssize_t>(n);
}

// libarchive's pax writer as the engine has always set it up: names as raw
// bytes, 10 KiB records, the last one filled.
std::unique_ptr<struct archive, ArchiveFree> reference_writer(Bytes& out) {
    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
    // The format comes first because the option addresses its module by the name "pax". Block
    // sizes must be set before the open, after which libarchive refuses to change them.
    EXPECT_EQ(archive_write_set_format_pax(a.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_format_option(a.get(), "pax", "hdrcharset", "BINARY"), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_bytes_per_block(a.get(), 10240), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_bytes_in_last_block(a.get(), 10240), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open2(a.get(), &out, nullptr, append_to_bytes, nullptr, nullptr),
              ARCHIVE_OK);
    return a;
}

// Translates the fields the formatter takes into a libarchive entry, so both sides describe one
// member. The fields are views without a sure terminating NUL, hence the temporary strings, which
// the copy_ setters duplicate before they die.
std::unique_ptr<archive_entry, EntryFree> entry_of(const RegularMemberFields& f) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), std::string(f.name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), f.mode);
    archive_entry_set_uid(e.get(), static_cast<la_int64_t>(f.uid));
    archive_entry_set_gid(e.get(), static_cast<la_int64_t>(f.gid));
    archive_entry_set_mtime(e.get(), f.mtime, f.mtime_nsec);
    archive_entry_set_size(e.get(), f.size);
    // A missing owner name is left unset, the state libarchive is in when nobody supplies one.
    if (!f.uname.empty()) archive_entry_copy_uname(e.get(), std::string(f.uname).c_str());
    if (!f.gname.empty()) archive_entry_copy_gname(e.get(), std::string(f.gname).c_str());
    return e;
}

// The bytes libarchive writes for the member's header.
Bytes libarchive_header(const RegularMemberFields& f) {
#ifdef VDR_TEST_LSAN
    // Given up without its content (up to 8 GiB), the handle cannot close,
    // and libarchive keeps its output state then: not a leak of ours.
    const __lsan::ScopedDisabler libarchive_state_kept;
#endif
    Bytes out;
    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
    EXPECT_EQ(archive_write_set_format_pax(a.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_format_option(a.get(), "pax", "hdrcharset", "BINARY"), ARCHIVE_OK);
    // Block size 0 turns buffering off, so the header reaches `out` at once. With 10240-byte
    // blocks it would still sit in the buffer when the handle is given up below.
    EXPECT_EQ(archive_write_set_bytes_per_block(a.get(), 0), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open2(a.get(), &out, nullptr, append_to_bytes, nullptr, nullptr),
              ARCHIVE_OK);
    const auto e = entry_of(f);
    // ARCHIVE_WARN is negative and ARCHIVE_OK is 0, so this accepts a warning and rejects real
    // failures.
    EXPECT_GE(archive_write_header(a.get(), e.get()), ARCHIVE_WARN);
    // Marks the handle as failed, so freeing it does not close it. A close would fill in the
    // declared content with zeros, for the largest case almost 8 GiB.
    archive_write_fail(a.get());  // no content, no end blocks
    return out;
}

// Where two byte strings first differ (their common length when one is a
// prefix of the other), for messages.
std::size_t first_difference(const Bytes& a, const Bytes& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// The formatter returns how many bytes of `blocks` it used, and 0 when it declines the member,
// which turns into an empty result here.
Bytes fast_header(const RegularMemberFields& f) {
    internal::RegularHeaderBlocks blocks{};
    const std::size_t n = internal::format_regular_header(f, blocks);
    return Bytes(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n));
}

// A member the formatter accepts; each case changes it in one respect. The texts are literals and
// outlive the call, whether or not the fields own their text.
RegularMemberFields plain() {
    RegularMemberFields f;
    f.name = "dir_000/file_000.dat";
    f.mode = 0644;
    f.size = 4242;
    f.mtime = 1765000000;
    f.mtime_nsec = 123456789;
    f.uname = "root";
    f.gname = "root";
    return f;
}

TEST(TarHeader, PlainMembersAreLibarchivesBytesAndTheRestIsLeftToIt) {
    // Length alone does not decide: 40 + 1 + 48 = 89 characters with a folder are accepted, the
    // same 89 without a slash are not, and one more folder character makes 90, which is too long
    // again.
    const std::string name89 = std::string(40, 'd') + "/" + std::string(48, 'f');
    const std::string base89 = std::string(89, 'b');
    const std::string name90 = std::string(41, 'd') + "/" + std::string(48, 'f');
    // `taken` says whether the formatter must produce the header itself; false means it must
    // return nothing and leave the member to libarchive.
    struct Case {
        const char* what;
        std::function<void(RegularMemberFields&)> change;
        bool taken;
    };
    // Most limits appear as a pair, the last value accepted and the first refused. Size (1 << 33)
    // - 1 is the largest number of 11 octal digits, and owner (1 << 18) - 1 = 262143 the largest
    // of six.
    std::vector<Case> cases = {
        {"plain", [](RegularMemberFields&) {}, true},
        {"no folder", [](RegularMemberFields& f) { f.name = "f"; }, true},
        {"spaces", [](RegularMemberFields& f) { f.name = "My Documents/a b.txt"; }, true},
        {"dot folder", [](RegularMemberFields& f) { f.name = "./x"; }, true},
        {"double slash", [](RegularMemberFields& f) { f.name = "a//b"; }, true},
        {"longest name", [&](RegularMemberFields& f) { f.name = name89; }, true},
        {"name too long", [&](RegularMemberFields& f) { f.name = name90; }, false},
        {"base too long", [&](RegularMemberFields& f) { f.name = base89; }, false},
        {"not ASCII", [](RegularMemberFields& f) { f.name = "caf\xc3\xa9"; }, false},
        {"control", [](RegularMemberFields& f) { f.name = "a\nb"; }, false},
        {"trailing slash", [](RegularMemberFields& f) { f.name = "a/b/"; }, false},
        {"trailing dot", [](RegularMemberFields& f) { f.name = "a/."; }, false},
        {"absolute", [](RegularMemberFields& f) { f.name = "/etc/x"; }, false},
        {"no fraction", [](RegularMemberFields& f) { f.mtime_nsec = 0; }, true},
        {"one nanosecond", [](RegularMemberFields& f) { f.mtime_nsec = 1; }, true},
        {"half second", [](RegularMemberFields& f) { f.mtime_nsec = 500000000; }, true},
        {"last nanosecond", [](RegularMemberFields& f) { f.mtime_nsec = 999999999; }, true},
        {"epoch", [](RegularMemberFields& f) { f.mtime = 0; }, true},
        {"before 2038", [](RegularMemberFields& f) { f.mtime = 0x7ffffffe; }, true},
        {"2038", [](RegularMemberFields& f) { f.mtime = 0x7fffffff; }, false},
        {"before 1970", [](RegularMemberFields& f) { f.mtime = -1; }, false},
        {"set-id and sticky", [](RegularMemberFields& f) { f.mode = 07755; }, true},
        {"no permission", [](RegularMemberFields& f) { f.mode = 0; }, true},
        {"empty", [](RegularMemberFields& f) { f.size = 0; }, true},
        {"one block", [](RegularMemberFields& f) { f.size = 512; }, true},
        {"largest size", [](RegularMemberFields& f) { f.size = (1LL << 33) - 1; }, true},
        {"8 GiB", [](RegularMemberFields& f) { f.size = 1LL << 33; }, false},
        {"largest owner", [](RegularMemberFields& f) { f.uid = f.gid = (1U << 18) - 1; }, true},
        {"large uid", [](RegularMemberFields& f) { f.uid = 1U << 18; }, false},
        {"large gid", [](RegularMemberFields& f) { f.gid = 1U << 18; }, false},
        {"no owner names", [](RegularMemberFields& f) { f.uname = f.gname = ""; }, true},
        {"longest owner name",
         [](RegularMemberFields& f) {
             // 31 characters, which leaves room for a NUL in the 32-byte owner field.
             f.uname = std::string_view("abcdefghijklmnopqrstuvwxyz01234");
         },
         true},
        {"owner name too long",
         [](RegularMemberFields& f) {
             // 32 characters, one more than is accepted.
             f.gname = std::string_view("abcdefghijklmnopqrstuvwxyz012345");
         },
         false},
        {"owner name not ASCII", [](RegularMemberFields& f) { f.uname = "j\xc3\xb6rg"; }, false},
    };
    for (const auto& c : cases) {
        RegularMemberFields f = plain();
        c.change(f);
        const Bytes fast = fast_header(f);
        // The decision and the bytes are checked apart: a member accepted by mistake fails here
        // and is still compared, which shows whether its header was wrong as well.
        EXPECT_EQ(!fast.empty(), c.taken) << c.what;
        if (!fast.empty()) {
            const Bytes expected = libarchive_header(f);
            EXPECT_EQ(fast, expected) << c.what << " at " << first_difference(fast, expected);
        }
    }
}

TEST(TarHeader, RandomPlainMembersAreLibarchivesBytes) {
    // The fixed seed gives the same members again on a rerun, so a failure can be repeated.
    std::mt19937_64 rnd(20261218);
    // Slashes, dots and spaces are included so that names with empty, leading or trailing
    // components turn up, some of which the formatter has to decline.
    const std::string alphabet = "abcXYZ019 ._-~!/";
    const std::vector<std::string_view> owners = {"", "root", "a", "user-name_42"};
    std::size_t taken = 0;
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 1 to 95, across the limit of 89.
        std::string name(1 + rnd() % 95, 'x');
        for (char& ch : name) ch = alphabet[rnd() % alphabet.size()];
        RegularMemberFields f;
        f.name = name;
        f.mode = static_cast<mode_t>(rnd() % 010000);
        f.uid = rnd() % (1U << 18);
        f.gid = rnd() % 70000;
        // The inner draw picks a bit width from 0 to 33 and the outer one a size below that power
        // of two. Small files thus come up as often as huge ones, and the result stays at or below
        // (1 << 33) - 1.
        f.size = static_cast<std::int64_t>(rnd() % (1ULL << (rnd() % 34)));
        f.mtime = static_cast<std::int64_t>(rnd() % 0x7fffffffULL);
        // About a third of the members have whole seconds, the rest nearly always a fraction.
        f.mtime_nsec = rnd() % 3 == 0 ? 0 : static_cast<long>(rnd() % 1000000000);
        f.uname = owners[rnd() % owners.size()];
        f.gname = owners[rnd() % owners.size()];
        const Bytes fast = fast_header(f);
        // Declining is allowed for any random member. What this test rules out is a header that
        // differs from libarchive's.
        if (fast.empty()) continue;
        ++taken;
        const Bytes expected = libarchive_header(f);
        ASSERT_EQ(fast, expected) << name << " at " << first_difference(fast, expected);
    }
    // Guards against an empty success: a formatter declining everything would pass the loop
    // without a single comparison.
    EXPECT_GT(taken, 1000u);
}

// Returns an empty string for an unknown id. The result is copied out because getpwuid may reuse
// its storage on the next call.
std::string user_of(uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "";
}

// The group counterpart, with the same empty result and the same need to copy.
std::string group_of(gid_t gid) {
    const struct group* gr = ::getgrgid(gid);
    return gr != nullptr && gr->gr_name != nullptr ? gr->gr_name : "";
}

// Members laid out here and members libarchive writes follow each other in
// one stream that is byte for byte the one libarchive alone writes.
TEST(TarHeader, MixedStreamIsLibarchivesStream) {
    test::TempDir tmp;
    const std::string folder = tmp / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    // Read back from disk because the umask can alter the mode, and owner and time come from the
    // system. The reference entry for the folder needs exactly these values.
    struct stat folder_status {};
    ASSERT_EQ(::lstat(folder.c_str(), &folder_status), 0);

    const std::string long_name = std::string(120, 'n') + ".txt";
    // The 124-character name and the accented one go through libarchive, the others through the
    // hand-laid path, so the stream changes hands several times. Sizes cover no content, one byte
    // past a block (513) and exactly one record (10240).
    std::vector<std::pair<std::string, std::int64_t>> files = {
        {"a.txt", 5},     {long_name, 700},   {"b.txt", 0},  {"caf\xc3\xa9", 1},
        {"c/d.bin", 513}, {"e/f.bin", 10240}, {"g", 100000},
    };
    Bytes ours;
    Bytes reference;
    {
        // Declared before the writer, so it is still alive when the writer is destroyed.
        struct Sink final : OutputStream {
            Bytes& out;
            explicit Sink(Bytes& o) : out(o) {}
            void write(std::span<const std::uint8_t> d) override {
                out.insert(out.end(), d.begin(), d.end());
            }
        } sink(ours);
        internal::TarWriter tar(sink);
        auto ref = reference_writer(reference);
        // As long as the largest file; smaller ones use its beginning, so no span runs past the
        // end.
        const std::string pseudo(100000, 'p');
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [name, size] = files[i];
            struct stat st {};
            st.st_mode = S_IFREG | 0640;
            st.st_uid = i == 3 ? 300000 : 0;  // a number only an extended header holds
            st.st_gid = 0;
            st.st_size = size;
            st.st_nlink = 1;
            st.st_mtim.tv_sec = 1700000000 + static_cast<time_t>(i);
            // The first file gets 0 and the last 600000006, so whole and fractional seconds both
            // occur and the value stays below a full second.
            st.st_mtim.tv_nsec = static_cast<long>(i) * 100000001;
            const std::span<const std::uint8_t> content(
                reinterpret_cast<const std::uint8_t*>(pseudo.data()),
                static_cast<std::size_t>(size));
            ASSERT_EQ(tar.add_read_file(name, st, content, true, size),
                      internal::AddOutcome::Stored);

            RegularMemberFields f;
            f.name = name;
            f.mode = 0640;
            f.uid = st.st_uid;
            f.size = size;
            f.mtime = st.st_mtim.tv_sec;
            f.mtime_nsec = st.st_mtim.tv_nsec;
            // Held in locals so that the text is still there when entry_of copies it.
            const std::string uname = user_of(st.st_uid);
            const std::string gname = group_of(st.st_gid);
            f.uname = uname;
            f.gname = gname;
            const auto e = entry_of(f);
            // Each member goes to both writers in the same iteration, which keeps their order
            // equal; a byte comparison needs that.
            ASSERT_EQ(archive_write_header(ref.get(), e.get()), ARCHIVE_OK);
            ASSERT_EQ(archive_write_data(ref.get(), content.data(), content.size()),
                      static_cast<la_ssize_t>(content.size()));
            if (i == 1) {  // a member libarchive lays out, between plain ones
                ASSERT_TRUE(tar.add_directory(folder, "folder"));
                std::unique_ptr<archive_entry, EntryFree> d(archive_entry_new());
                archive_entry_copy_pathname(d.get(), "folder");
                archive_entry_set_filetype(d.get(), AE_IFDIR);
                archive_entry_set_perm(d.get(), folder_status.st_mode & 07777);
                archive_entry_set_uid(d.get(), folder_status.st_uid);
                archive_entry_set_gid(d.get(), folder_status.st_gid);
                archive_entry_set_mtime(d.get(), folder_status.st_mtim.tv_sec,
                                        folder_status.st_mtim.tv_nsec);
                // A directory usually reports a size of its own on disk, but its member has no
                // content, so the status value must not be used here.
                archive_entry_set_size(d.get(), 0);
                const std::string uname = user_of(folder_status.st_uid);
                const std::string gname = group_of(folder_status.st_gid);
                if (!uname.empty()) archive_entry_copy_uname(d.get(), uname.c_str());
                if (!gname.empty()) archive_entry_copy_gname(d.get(), gname.c_str());
                ASSERT_EQ(archive_write_header(ref.get(), d.get()), ARCHIVE_OK);
            }
        }
        // Closed explicitly, because the end blocks and the fill of the last record belong to the
        // bytes compared below.
        tar.close();
        ASSERT_EQ(archive_write_close(ref.get()), ARCHIVE_OK);
    }
    EXPECT_EQ(ours.size() % 10240, 0u);
    // The message adds the offset of the first difference, which shows whether a header, a content
    // or the end is at fault.
    EXPECT_EQ(ours, reference) << first_difference(ours, reference);
}

}  // namespace
}  // namespace vdr
