/*
 * Checks that a walker over raw tar blocks reports the end of an archive only once it has passed
 * the whole end marker. Archives are built in memory, by libarchive in several tar formats or
 * block by block by hand, and handed to the walker either in fixed pieces or by feeding and
 * skipping as it directs. Each run asks the same question of a full archive and of shortened
 * prefixes, which have to read as unfinished. The remaining tests give it a damaged header and
 * query one that has received nothing.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup_core/archive/tar_walk.hpp"
#include "backup_core/platform/errors.hpp"

namespace vdr {
namespace {

using internal::TarStructureWalker;
using Bytes = std::vector<std::uint8_t>;

// libarchive's write callback; `out` is the client pointer given at open. It reports all n bytes
// as taken, since a smaller count would make libarchive offer the rest again.
la_ssize_t append(archive*, void* out, const void* data, size_t n) {
    auto* v = static_cast<Bytes*>(out);
    const auto* p = static_cast<const std::uint8_t*>(data);
    v->insert(v->end(), p, p + n);
    return static_cast<la_ssize_t>(n);
}

// A non-empty `link` on anything but AE_IFLNK makes the member a hard link, and `size` and `fill`
// are then ignored.
struct Member {
    std::string name;
    mode_t type;
    std::size_t size = 0;
    std::string link;
    char fill = '\0';
};

// An archive written by libarchive in one of its tar formats; `end` receives
// the offset just after the two zero blocks.
Bytes write_archive(const std::function<int(archive*)>& set_format,
                    const std::vector<Member>& members, std::size_t& end) {
    Bytes out;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    set_format(a.get());
    // By default libarchive fills the last write up to a full block, so `end` would lie beyond the
    // marker and some cuts below it would be complete archives.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // A failed open returns nothing and leaves `end` untouched, so callers assert on the size
    // before they walk.
    if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) return {};
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                                   archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_perm(e.get(), 0644);
        if (m.type == AE_IFLNK) {
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink(e.get(), m.link.c_str());
        } else if (!m.link.empty()) {
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_hardlink(e.get(), m.link.c_str());
        } else {
            archive_entry_set_filetype(e.get(), m.type);
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.size));
        }
        EXPECT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK) << m.name;
        if (m.size > 0 && m.type == AE_IFREG && m.link.empty()) {
            const std::string content(m.size, m.fill);
            archive_write_data(a.get(), content.data(), content.size());
        }
    }
    archive_write_close(a.get());
    end = out.size();  // bytes_in_last_block 1: no record fill after the marker
    return out;
}

// Walks the first n bytes. Without skipping, pieces of 700 bytes split the 512-byte blocks: the
// first feed ends 188 bytes into the second block. With skipping, content is passed over unseen
// and only what the walker wants is fed.
bool walk_all(const Bytes& b, std::size_t n, bool skipping) {
    TarStructureWalker w;
    std::size_t at = 0;
    while (at < n) {
        if (skipping && w.skippable() > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(w.skippable(), n - at));
            w.skip(k);
            at += k;
            continue;
        }
        // The floor of 1 keeps the loop advancing should wanted() return 0.
        const std::size_t k =
            std::min<std::size_t>(skipping ? std::max<std::uint64_t>(w.wanted(), 1) : 700, n - at);
        w.feed(std::span(b.data() + at, k));
        at += k;
    }
    EXPECT_EQ(w.position(), n);
    return w.ended();
}

TEST(TarStructureWalker, EndsOnlyAtTheMarkerInEveryFormat) {
    const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'f') + ".bin";
    // zeros.img fills 40 blocks with zeros (20000 bytes rounded up), so its content looks just
    // like an end marker and must not be taken for one.
    const std::vector<Member> members = {
        {"dir", AE_IFDIR, 0, "", 0},          {"dir/empty", AE_IFREG, 0, "", 0},
        {"dir/one", AE_IFREG, 1, "", 'x'},    {"dir/block", AE_IFREG, 512, "", 'y'},
        {long_name, AE_IFREG, 1500, "", 'z'}, {"dir/link", AE_IFLNK, 0, "one"},
        {"dir/hard", AE_IFREG, 0, "dir/one"}, {"zeros.img", AE_IFREG, 20000, "", '\0'},
    };
    const struct {
        const char* name;
        std::function<int(archive*)> set;
        bool long_names;
    } formats[] = {
        {"pax", archive_write_set_format_pax, true},
        {"pax restricted", archive_write_set_format_pax_restricted, true},
        {"gnu", archive_write_set_format_gnutar, true},
        {"ustar", archive_write_set_format_ustar, false},
        {"v7", archive_write_set_format_v7tar, false},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        std::vector<Member> kept;
        // Drops only the 275-character name, whose last component of 124 characters does not fit
        // the 100-byte name field of ustar and v7.
        for (const auto& m : members)
            if (f.long_names || m.name.size() < 100) kept.push_back(m);
        std::size_t end = 0;
        const Bytes b = write_archive(f.set, kept, end);
        ASSERT_GE(b.size(), 1024u);
        for (bool skipping : {false, true}) {
            SCOPED_TRACE(skipping ? "skipping content" : "fed everything");
            EXPECT_TRUE(walk_all(b, b.size(), skipping));
            // Every cut on a block boundary before the marker's end, wherever
            // it falls and whatever the content before it, is incomplete.
            for (std::size_t cut = 0; cut < end; cut += 512) {
                SCOPED_TRACE("cut at " + std::to_string(cut));
                EXPECT_FALSE(walk_all(b, cut, skipping));
            }
            EXPECT_FALSE(walk_all(b, end - 1, skipping));
        }
    }
}

// A ustar header block with a valid checksum.
Bytes header_block(const std::string& name, char type, std::uint64_t size) {
    Bytes h(512, 0);
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char*>(h.data()) + 100, 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h.data()) + 124, 12, "%011llo",
                  static_cast<unsigned long long>(size));
    h[156] = static_cast<std::uint8_t>(type);
    std::memcpy(h.data() + 257, "ustar", 6);
    h[263] = '0';
    h[264] = '0';
    // The checksum is taken with its own field read as spaces, so this follows every other field.
    // Six digits and a NUL then overwrite seven of the eight spaces.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (std::uint8_t c : h) sum += c;
    std::snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%06o", sum);
    return h;
}

// Rounds the whole buffer, not just the data, up to a block: 13 bytes become 512 and 3000 become
// 3072, provided `out` was aligned before.
void add_padded(Bytes& out, const Bytes& data) {
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 511) / 512 * 512, 0);
}

TEST(TarStructureWalker, PaxSizeRecordOverridesTheHeaderField) {
    // The member's ustar size field says 0; its pax record says 3000, and the
    // content that follows is 3000 bytes of data that are no header.
    const std::string record = "13 size=3000\n";
    Bytes b;
    add_padded(b, header_block("PaxHeaders/big", 'x', record.size()));
    add_padded(b, Bytes(record.begin(), record.end()));
    add_padded(b, header_block("big", '0', 0));
    add_padded(b, Bytes(3000, 'q'));
    const std::size_t end = b.size() + 1024;
    b.resize(end, 0);
    // The content starts at 1536, after the pax header, its record block and the member's header,
    // so the cut at 2048 leaves one block of 'q'. A walker trusting the 0 in the header would
    // parse that block as a header.
    for (bool skipping : {false, true}) {
        EXPECT_TRUE(walk_all(b, b.size(), skipping));
        // A cut inside the content is a cut, not a malformed header.
        EXPECT_FALSE(walk_all(b, 2048, skipping));
    }
}

TEST(TarStructureWalker, OneZeroBlockThenTheEndIsACut) {
    Bytes b;
    add_padded(b, header_block("a", '0', 5));
    add_padded(b, Bytes(5, 'a'));
    b.resize(b.size() + 512, 0);
    EXPECT_FALSE(walk_all(b, b.size(), true));
    // The second zero block is all that separates this buffer from the one just judged incomplete.
    b.resize(b.size() + 512, 0);
    EXPECT_TRUE(walk_all(b, b.size(), true));
}

TEST(TarStructureWalker, RejectsABlockThatIsNotAHeader) {
    std::size_t end = 0;
    Bytes b = write_archive(archive_write_set_format_ustar, {{"a", AE_IFREG, 10, "", 'a'}}, end);
    ASSERT_FALSE(b.empty());
    // Offset 100 lies in the mode field, which the checksum covers.
    b[100] ^= 0x55;  // the header's checksum no longer matches
    TarStructureWalker w;
    EXPECT_THROW(w.feed(std::span(b.data(), 512)), ArchiveError);
}

// Before any input the walker asks for one whole header block and offers nothing to skip, so an
// empty file cannot pass as a finished archive.
TEST(TarStructureWalker, NothingIsNotAnArchive) {
    TarStructureWalker w;
    EXPECT_FALSE(w.ended());
    EXPECT_EQ(w.wanted(), 512u);
    EXPECT_EQ(w.skippable(), 0u);
}

}  // namespace
}  // namespace vdr
