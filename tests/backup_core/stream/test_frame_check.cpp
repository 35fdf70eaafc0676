// Frames authenticated by the checker must end exactly as the frame reader
// does: same frames, same end of plaintext, same failure at the same frame,
// whatever the size of the pieces they are read in; the ciphertext it hands
// on when asked decrypts to the reader's plaintext, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "backup_core/archive/tar_reader.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "backup_core/stream/frame_check.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_frame_check {

using internal::FrameChecker;

const Bytes kKey(32, 0x24);
const Bytes kPrefix = {8, 7, 6, 5, 4, 3, 2, 1};
const Bytes kHeader = {'{', '"', 'h', '"', ':', ' ', '2', '}', ' ',
                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', '!'};
constexpr std::size_t kBase = 11;  // frames start after some header bytes

struct MemoryOut final : OutputStream {
    Bytes data;
    void write(std::span<const std::uint8_t> d) override {
        data.insert(data.end(), d.begin(), d.end());
    }
};

struct MemoryIn final : InputStream {
    explicit MemoryIn(const Bytes& d, std::uint64_t start) : data(d), pos(start) {}
    const Bytes& data;
    std::uint64_t pos;
    std::size_t read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min<std::size_t>(buf.size(), data.size() - pos);
        std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
    }
    std::uint64_t position() const override { return pos; }
};

// What a run over the frames gives: the end of the plaintext and how it stopped.
struct Outcome {
    std::uint64_t total = 0;
    bool complete = false;
    std::string error;  // "" at a clean end, else kind: message
    Bytes plain;        // the plaintext handed out before the end or the failure
    bool operator==(const Outcome&) const = default;
};

std::string describe(const std::exception& e) {
    if (dynamic_cast<const AuthenticationError*>(&e)) return std::string("auth: ") + e.what();
    if (dynamic_cast<const ValueError*>(&e)) return std::string("value: ") + e.what();
    return std::string("other: ") + e.what();
}

Outcome by_reader(const Bytes& file) {
    Outcome o;
    MemoryIn in(file, kBase);
    FrameCipher cipher(kKey, kHeader, kPrefix);
    internal::VDRDecryptedChunkReader r(in, cipher, file.size());
    internal::TarEndTracker tail;
    try {
        for (;;) {
            const ByteView v = r.read_view(1 << 20);
            if (v.empty() && r.at_end()) break;
            tail.feed(v);
            o.plain.insert(o.plain.end(), v.begin(), v.end());
        }
    } catch (const std::exception& e) {
        o.error = describe(e);
    }
    o.total = tail.total();
    o.complete = tail.complete();
    return o;
}

// Without Keep::Ciphertext, `plain` stays empty and every frame must come
// without its ciphertext. With it, the plaintext is rebuilt from each frame's
// ciphertext, run by run, as verification decrypts only what it looks at.
Outcome by_checker(const std::string& path, std::uint64_t size, unsigned workers, std::size_t piece,
                   FrameCipher::Mode mode, FrameChecker::Keep keep) {
    Outcome o;
    File f = File::open_read(path);
    FrameCipher cipher(kKey, kHeader, kPrefix, mode);
    FrameChecker frames(f, kBase, size, cipher, workers, piece, keep);
    internal::TarEndTracker tail;
    std::uint64_t expected_index = 0;
    try {
        while (auto s = frames.next()) {
            EXPECT_EQ(s->index, expected_index++);
            if (keep == FrameChecker::Keep::Nothing) {
                tail.feed_counts(s->plain_len, s->trailing_zeros);
                EXPECT_TRUE(s->ciphertext.empty());
                continue;
            }
            const auto& ct = s->ciphertext;
            EXPECT_GE(ct.size(), s->plain_len);
            Bytes plain(static_cast<std::size_t>(s->plain_len));
            for (std::size_t at = 0; at < plain.size();) {
                const std::size_t n = std::min<std::size_t>(37 + at % 500, plain.size() - at);
                cipher.decrypt_at(s->index, at, ByteView(ct.data() + at, n),
                                  std::span<std::uint8_t>(plain.data() + at, n));
                at += n;
            }
            tail.feed(plain);
            o.plain.insert(o.plain.end(), plain.begin(), plain.end());
            frames.recycle(std::move(s->ciphertext));  // the next frames reuse it
        }
        EXPECT_FALSE(frames.next().has_value());
    } catch (const std::exception& e) {
        o.error = describe(e);
    }
    o.total = tail.total();
    o.complete = tail.complete();
    return o;
}

void set_len(Bytes& file, std::size_t pos, std::uint32_t len) {
    for (int i = 0; i < 4; ++i)
        file[pos + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
}

TEST(FrameCheck, SameEndAndSameFailureAsTheFrameReader) {
    constexpr std::size_t C = 4096;
    // A tar-like plaintext: data, then zeros across a frame boundary.
    Bytes plain(5 * C + 512, 0);  // whole 512-byte blocks: the intact stream is complete
    for (std::size_t i = 0; i < 3 * C + 100; ++i) plain[i] = static_cast<std::uint8_t>(1 + i % 251);
    MemoryOut out;
    out.data.assign(kBase, 0xee);
    {
        FrameCipher cipher(kKey, kHeader, kPrefix);
        internal::VDREncryptedChunkWriter w(out, cipher, C);
        (void)w.write_bytes(plain);
        w.close();
    }
    const Bytes good = out.data;
    const std::size_t frame = 4 + C + 16;
    const std::size_t f1 = kBase + frame, f3 = kBase + 3 * frame;
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> cases = {
        {"intact", [](Bytes&) {}},
        {"ciphertext flip in frame 3", [&](Bytes& b) { b[f3 + 4 + 2000] ^= 0x10; }},
        {"tag flip in frame 0", [&](Bytes& b) { b[f1 - 1] ^= 1; }},
        {"frames 1 and 3 swapped",
         [&](Bytes& b) {
             std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(f1),
                              b.begin() + static_cast<std::ptrdiff_t>(f1 + frame),
                              b.begin() + static_cast<std::ptrdiff_t>(f3));
         }},
        {"cut at a frame boundary", [&](Bytes& b) { b.resize(f3); }},
        {"cut inside frame 3", [&](Bytes& b) { b.resize(f3 + 100); }},
        {"length zero at frame 1", [&](Bytes& b) { set_len(b, f1, 0); }},
        {"length over max at frame 3", [&](Bytes& b) { set_len(b, f3, 4194321); }},
        {"two stray bytes",
         [](Bytes& b) {
             b.insert(b.end(), {0, 0});
         }},
        {"four stray bytes",
         [](Bytes& b) {
             b.insert(b.end(), {0, 0, 0, 1});
         }},
        {"frame shorter than a tag",
         [&](Bytes& b) {
             b.insert(b.end(), {0, 0, 0, 3, 1, 2, 3});
         }},
        {"empty frame (tag only) in the middle",
         [&](Bytes& b) {
             Bytes tag_only(4 + 16);
             set_len(tag_only, 0, 16);
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(f1), tag_only.begin(),
                      tag_only.end());
         }},
    };
    test::TempDir tmp;
    for (const auto& [name, mutate] : cases) {
        Bytes file = good;
        mutate(file);
        const std::string path = tmp / "c.bin";
        test::write_file(path, std::string(file.begin(), file.end()));
        const Outcome expected = by_reader(file);
        if (std::string(name) == "intact") {
            EXPECT_TRUE(expected.complete && expected.error.empty());
        }
        Outcome without_plain = expected;
        without_plain.plain.clear();
        for (auto keep : {FrameChecker::Keep::Nothing, FrameChecker::Keep::Ciphertext})
            for (auto mode : {FrameCipher::Mode::Fast, FrameCipher::Mode::Reference})
                for (unsigned workers : {1U, 3U})
                    for (std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{16},
                                              std::size_t{17}, std::size_t{1000}, C, C + 1}) {
                        SCOPED_TRACE(std::string(name) + " workers " + std::to_string(workers) +
                                     " piece " + std::to_string(piece) + " kept " +
                                     std::to_string(keep == FrameChecker::Keep::Ciphertext));
                        EXPECT_EQ(by_checker(path, file.size(), workers, piece, mode, keep),
                                  keep == FrameChecker::Keep::Ciphertext ? expected : without_plain)
                            << expected.error;
                    }
    }
}

}  // namespace test_frame_check
}  // namespace
}  // namespace vdr
