/*
 * Holds FrameCipher's two modes against each other, with Reference as the yardstick: Fast must
 * produce the same frames, and each mode must open what the other sealed. The helpers seal, open
 * and check size their buffers around the 16-byte tag that follows the ciphertext, so the tests
 * can compare and alter whole frames. Inputs are pseudo-random bytes drawn from fixed seeds.
 * Further tests feed the header in pieces, tamper with what a frame is bound to, decrypt parts of
 * a frame, step past the limits, and clone or move a cipher that is already in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

using Mode = FrameCipher::Mode;

Bytes random_bytes_seeded(std::size_t n, std::uint32_t seed) {
    std::string s = test::pseudo_random(n, seed);
    return Bytes(s.begin(), s.end());
}

// The length matters: BadKeyOrPrefixIsRefused shows a 31-byte key being refused.
const Bytes kKey = random_bytes_seeded(32, 101);
// Eight bytes, and part of what a frame is bound to: a reader with one bit of the prefix changed
// fails to authenticate the frame.
const Bytes kPrefix = random_bytes_seeded(8, 102);

// 4294967295, the highest index that fits in 32 bits. The shift is done on a 64-bit one because
// shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t kLastIndex = (std::uint64_t{1} << 32) - 1;

// The cipher writes into a buffer the caller has sized, so room for the tag is added here: 4 bytes
// of plaintext need 20 bytes of output.
Bytes seal(FrameCipher& c, std::uint64_t index, const Bytes& plain) {
    Bytes out(plain.size() + 16);
    c.seal(index, plain, out);
    return out;
}

// A frame shorter than its tag gets an empty buffer, because the unsigned subtraction would
// otherwise wrap round to a huge size.
Bytes open(FrameCipher& c, std::uint64_t index, const Bytes& frame) {
    Bytes out(frame.size() >= 16 ? frame.size() - 16 : 0);
    c.open(index, frame, out);
    return out;
}

// Authenticates a frame without opening it, its ciphertext given in pieces.
void check(FrameCipher& c, std::uint64_t index, const Bytes& frame, std::size_t piece = 1000) {
    const ByteView f(frame);
    // For a frame of 10 bytes body is 0, so the loop is skipped and check_end receives the 10
    // bytes as they are, leaving it to the cipher to refuse them.
    const std::size_t body = frame.size() >= 16 ? frame.size() - 16 : 0;
    c.check_begin(index);
    // The last piece is cut to what remains: a body of 100 bytes in pieces of 17 gives five full
    // pieces and one of 15.
    for (std::size_t at = 0; at < body; at += piece)
        c.check_update(f.subspan(at, std::min(piece, body - at)));
    c.check_end(f.subspan(body));
}

// Both modes give the same frames, and each opens the other's, for headers
// cut at every block position that matters, frame sizes across block
// boundaries and indices at both ends of the range.
TEST(FrameCipher, FastModeGivesTheReferenceBytes) {
    // The last size is 1048579 bytes, which ends three bytes into a 16-byte block after a long run
    // of whole ones.
    const std::vector<std::size_t> header_sizes = {0,  1,  7,  8,  9,    15,
                                                   16, 17, 24, 25, 1000, (1u << 20) + 3};
    const std::vector<std::size_t> chunk_sizes = {0, 1, 15, 16, 17, 4096, VDR_V2_CHUNK_SIZE};
    // The masked value is 0x02030405, whose four bytes all differ, so the two modes can agree on
    // it only if they lay the index out in the same byte order.
    const std::vector<std::uint64_t> indices = {0, 1, 2, 0x0102030405ULL & 0xFFFFFFFF, kLastIndex};
    std::vector<Bytes> plains;
    for (std::size_t n : chunk_sizes)
        plains.push_back(random_bytes_seeded(n, static_cast<std::uint32_t>(n) + 9));
    for (std::size_t hs : header_sizes) {
        const Bytes header = random_bytes_seeded(hs, static_cast<std::uint32_t>(hs) + 1);
        // Both ciphers live through all the chunk sizes and indices below, so whatever they keep
        // from one frame to the next is put to the test as well.
        FrameCipher ref(kKey, header, kPrefix, Mode::Reference);
        FrameCipher fast(kKey, header, kPrefix, Mode::Fast);
        // Guards the comparison itself: if both objects ran in the same mode, the equalities below
        // would hold without showing anything.
        EXPECT_EQ(ref.mode(), Mode::Reference);
        EXPECT_EQ(fast.mode(), Mode::Fast);
        for (const Bytes& plain : plains) {
            for (std::uint64_t index : indices) {
                // A full-size chunk still runs at the other three indices, including the last one.
                if (plain.size() == VDR_V2_CHUNK_SIZE && index == 2) continue;  // keep it short
                SCOPED_TRACE("header=" + std::to_string(hs) + " chunk=" +
                             std::to_string(plain.size()) + " index=" + std::to_string(index));
                const Bytes a = seal(ref, index, plain);
                const Bytes b = seal(fast, index, plain);
                ASSERT_EQ(a.size(), b.size());
                ASSERT_TRUE(a == b) << "tags differ";
                EXPECT_EQ(open(fast, index, a), plain);
                EXPECT_EQ(open(ref, index, b), plain);
                // 4093 is 255 blocks and 13 bytes, so on the larger frames the pieces end inside a
                // block and the next one has to carry on from there.
                EXPECT_NO_THROW(check(fast, index, a, 4093));
                EXPECT_NO_THROW(check(ref, index, a, 4093));
            }
        }
    }
}

// A header given in pieces gives the frames of the whole header, whatever the
// cut: pieces of one byte, pieces that end inside a block or on its edge,
// empty pieces, one piece; clones of such a cipher too.
TEST(FrameCipher, HeaderInPiecesGivesTheSameFrames) {
    // 70001 bytes is 4375 whole blocks and one byte, a long header with the shortest possible
    // tail.
    const std::vector<std::size_t> header_sizes = {0, 1, 15, 16, 17, 31, 32, 33, 1000, 70001};
    const std::vector<std::vector<std::size_t>> cuts = {
        {1}, {15}, {16}, {17}, {0, 5, 0, 11, 16, 3}, {48, 1, 31}, {1u << 20}};
    const Bytes plain = random_bytes_seeded(4099, 77);
    for (std::size_t hs : header_sizes) {
        const Bytes header = random_bytes_seeded(hs, static_cast<std::uint32_t>(hs) + 3);
        FrameCipher ref(kKey, header, kPrefix, Mode::Reference);
        const Bytes want0 = seal(ref, 0, plain);
        // A second frame of another index and only 21 bytes, kept for the clone, so that the clone
        // does not just repeat the frame its source has sealed.
        const Bytes want9 = seal(ref, 9, Bytes(plain.begin(), plain.begin() + 21));
        for (const auto& cut : cuts) {
            SCOPED_TRACE("header=" + std::to_string(hs) + " first cut=" + std::to_string(cut[0]));
            FrameHeaderHash pieces(kKey);
            std::size_t at = 0;
            // Runs until the header is used up and each size in the list has had its turn, so
            // empty updates also come after the last byte. An empty header with the cut {1} still
            // gets one update of no bytes.
            for (std::size_t k = 0; at < hs || k < cut.size(); ++k) {
                // The sizes repeat in a cycle and are capped by what is left: a 33-byte header
                // with {0, 5, 0, 11, 16, 3} is fed as 0, 5, 0, 11, 16 and 1.
                const std::size_t n = std::min(cut[k % cut.size()], hs - at);
                pieces.update(ByteView(header).subspan(at, n));
                at += n;
                if (k > hs + cut.size()) break;  // bounded: a cut of zeros ends here
            }
            ASSERT_EQ(pieces.size(), hs);
            // The cipher takes over the hash, so a new one is built for each cut. This constructor
            // is given no mode, and the next line pins down that it means Fast.
            FrameCipher fast(kKey, std::move(pieces), kPrefix);
            EXPECT_EQ(fast.mode(), Mode::Fast);
            EXPECT_TRUE(seal(fast, 0, plain) == want0);
            FrameCipher copy = fast.clone();
            EXPECT_TRUE(seal(copy, 9, Bytes(plain.begin(), plain.begin() + 21)) == want9);
            EXPECT_EQ(open(fast, 0, want0), plain);
        }
    }
    // The hash of an altered header does not open the frames.
    const Bytes header = random_bytes_seeded(40, 8);
    FrameCipher ref(kKey, header, kPrefix, Mode::Reference);
    FrameHeaderHash altered(kKey);
    Bytes changed = header;
    // The lowest bit of the last byte: 40 bytes are two blocks and a tail of 8, so the change sits
    // in the partial block that is hashed last.
    changed[39] ^= 1;
    altered.update(changed);
    FrameCipher other(kKey, std::move(altered), kPrefix);
    const Bytes frame = seal(ref, 0, plain);
    Bytes out(plain.size());
    EXPECT_THROW(other.open(0, frame, out), AuthenticationError);
}

// Frames of changing sizes through one cipher: the cached powers of the
// hash key follow the size of each frame.
TEST(FrameCipher, MixedFrameSizesThroughOneCipher) {
    const Bytes header = random_bytes_seeded(333, 5);
    FrameCipher ref(kKey, header, kPrefix, Mode::Reference);
    FrameCipher fast(kKey, header, kPrefix, Mode::Fast);
    // Sizes repeat back to back, return after others and drop to zero, so a power kept for one
    // size gives a wrong tag if it is used for another.
    const std::vector<std::size_t> sizes = {4096,
                                            17,
                                            4096,
                                            4096,
                                            VDR_V2_CHUNK_SIZE,
                                            1,
                                            17,
                                            17,
                                            0,
                                            VDR_V2_CHUNK_SIZE - 1,
                                            VDR_V2_CHUNK_SIZE};
    // The position doubles as frame index and seed, so no two frames share an index.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Bytes plain = random_bytes_seeded(sizes[i], static_cast<std::uint32_t>(i));
        const Bytes a = seal(ref, i, plain);
        ASSERT_TRUE(a == seal(fast, i, plain));
        EXPECT_EQ(open(fast, i, a), plain);
    }
}

// Ciphertext and Tag change the frame itself; the others leave it intact and give the reader a
// different header, index, prefix or key.
enum class Tamper { Ciphertext, Tag, HeaderByte, HeaderLonger, Index, Prefix, Key };

// Every change to what a frame is bound to fails authentication in both
// modes, and the output buffer is not left holding plaintext.
TEST(FrameCipher, TamperingFailsInBothModes) {
    const std::vector<std::size_t> header_sizes = {1, 16, 17, 1000};
    const std::vector<Tamper> tampers = {Tamper::Ciphertext,   Tamper::Tag,   Tamper::HeaderByte,
                                         Tamper::HeaderLonger, Tamper::Index, Tamper::Prefix,
                                         Tamper::Key};
    for (Mode mode : {Mode::Reference, Mode::Fast}) {
        for (std::size_t hs : header_sizes) {
            const Bytes header = random_bytes_seeded(hs, 77);
            const Bytes plain = random_bytes_seeded(100, 78);
            const std::uint64_t index = 5;
            // The genuine frame comes from Reference whichever mode reads it, so a Fast reader is
            // also tested on a frame it did not make.
            FrameCipher writer(kKey, header, kPrefix, Mode::Reference);
            const Bytes frame = seal(writer, index, plain);
            for (Tamper t : tampers) {
                SCOPED_TRACE("mode=" + std::to_string(static_cast<int>(mode)) + " header=" +
                             std::to_string(hs) + " tamper=" + std::to_string(static_cast<int>(t)));
                // Fresh copies for each round, so exactly one thing differs from what the writer
                // used.
                Bytes f = frame, h = header, k = kKey, p = kPrefix;
                std::uint64_t i = index;
                switch (t) {
                    case Tamper::Ciphertext:
                        f[3] ^= 0x01;
                        break;
                    case Tamper::Tag:
                        f[f.size() - 1] ^= 0x80;
                        break;
                    case Tamper::HeaderByte:
                        h[hs / 2] ^= 0x20;
                        break;
                    case Tamper::HeaderLonger:
                        // A trailing zero is the hard case for a hash that pads its last block
                        // with zeros: 17 and 18 bytes would both pad to the same 32, and only the
                        // recorded length tells them apart.
                        h.push_back(0);
                        break;
                    case Tamper::Index:
                        i = index + 1;
                        break;
                    case Tamper::Prefix:
                        p[7] ^= 1;
                        break;
                    case Tamper::Key:
                        k[0] ^= 1;
                        break;
                }
                FrameCipher reader(k, h, p, mode);
                Bytes out(plain.size(), 0xAA);
                EXPECT_THROW(reader.open(i, f, out), AuthenticationError);
                // With only the tag changed the ciphertext is still genuine, so a cipher that
                // wrote its output before checking and left it there would be caught here.
                EXPECT_NE(out, plain);
                // The body is 100 bytes, so these feed it byte by byte, in pieces that straddle
                // blocks, and in one go.
                for (std::size_t piece : {std::size_t{1}, std::size_t{17}, std::size_t{100}})
                    EXPECT_THROW(check(reader, i, f, piece), AuthenticationError);
                // The checker stays usable: the genuine frame passes after a failure.
                if (t == Tamper::Ciphertext || t == Tamper::Tag || t == Tamper::Index) {
                    // Restricted to these three because their reader still has the right header,
                    // prefix and key; the other readers could not accept the genuine frame at all.
                    EXPECT_NO_THROW(check(reader, index, frame));
                }
            }
        }
    }
}

// Any run of a frame's ciphertext, wherever it starts and ends (inside a
// block, on its edge, one byte, none), decrypts to the same bytes as opening
// the whole frame, in both modes and through a clone.
TEST(FrameCipher, DecryptAtGivesTheSlicesOfOpen) {
    const Bytes header = random_bytes_seeded(23, 4);
    const Bytes plain = random_bytes_seeded(5000, 5);
    // Pairs of offset and length within the 5000 bytes; {4095, 905}, {4999, 1} and {3, 4997} run
    // exactly to the end.
    const std::vector<std::pair<std::size_t, std::size_t>> runs = {
        {0, 0},   {0, 1},    {0, 5000}, {1, 15},     {1, 16},     {15, 1},   {15, 2},
        {16, 16}, {17, 100}, {31, 1},   {512, 1024}, {4095, 905}, {4999, 1}, {3, 4997}};
    for (Mode mode : {Mode::Reference, Mode::Fast}) {
        FrameCipher c(kKey, header, kPrefix, mode);
        FrameCipher copy = c.clone();
        for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{7}, kLastIndex}) {
            const Bytes frame = seal(c, index, plain);
            for (const auto& [offset, len] : runs) {
                SCOPED_TRACE("mode=" + std::to_string(static_cast<int>(mode)) +
                             " index=" + std::to_string(index) +
                             " offset=" + std::to_string(offset) + " len=" + std::to_string(len));
                const Bytes want(plain.begin() + static_cast<std::ptrdiff_t>(offset),
                                 plain.begin() + static_cast<std::ptrdiff_t>(offset + len));
                for (FrameCipher* cipher : {&c, &copy}) {
                    Bytes out(len + 3, 0xAA);  // longer than needed: the rest is left alone
                    cipher->decrypt_at(index, offset, ByteView(frame).subspan(offset, len), out);
                    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)),
                              want);
                    EXPECT_EQ(Bytes(out.end() - 3, out.end()), Bytes(3, 0xAA));
                }
            }
            // The same bytes under another frame's number are not the plaintext.
            Bytes other(64);
            // Flipping the lowest bit gives a neighbouring index that stays in range even for
            // kLastIndex, where adding one would not.
            c.decrypt_at(index ^ 1, 0, ByteView(frame).first(64), other);
            EXPECT_NE(other, Bytes(plain.begin(), plain.begin() + 64));
        }
        // Past the blocks a frame's counter can number, and a short output.
        Bytes out(16);
        // 2^36 bytes are 2^32 blocks of 16, more than a 32-bit block counter can number. The input
        // is arbitrary, since the offset alone must cause the refusal.
        EXPECT_THROW(c.decrypt_at(0, std::uint64_t{1} << 36, ByteView(plain).first(16), out),
                     CryptoError);
        // Seventeen bytes of input against an output of sixteen.
        EXPECT_THROW(c.decrypt_at(0, 0, ByteView(plain).first(17), out), CryptoError);
    }
}

// A frame with no room for a tag raises the same error as a forged one, so a caller meets one kind
// of failure for both; 15 bytes is the longest such frame.
TEST(FrameCipher, FrameShorterThanTagFailsAuthentication) {
    for (Mode mode : {Mode::Reference, Mode::Fast}) {
        FrameCipher c(kKey, random_bytes_seeded(20, 1), kPrefix, mode);
        for (std::size_t n : {0u, 1u, 15u}) {
            Bytes frame(n, 0);
            Bytes out(16);
            EXPECT_THROW(c.open(0, frame, out), AuthenticationError) << n;
            EXPECT_THROW(check(c, 0, frame), AuthenticationError) << n;
        }
    }
}

TEST(FrameCipher, IndexBeyondTheNonceFieldIsRefused) {
    for (Mode mode : {Mode::Reference, Mode::Fast}) {
        FrameCipher c(kKey, random_bytes_seeded(20, 1), kPrefix, mode);
        Bytes out(16 + 4);
        EXPECT_THROW(c.seal(FrameCipher::kMaxFrames, Bytes(4, 1), out), LimitError);
        // The buffer is no genuine frame, so getting LimitError rather than AuthenticationError
        // shows that the index is judged before the tag.
        EXPECT_THROW(c.open(FrameCipher::kMaxFrames, out, std::span<std::uint8_t>(out.data(), 4)),
                     LimitError);
    }
}

// The two refusals differ in type: a key of the wrong length raises CryptoError, a prefix of the
// wrong length ValueError.
TEST(FrameCipher, BadKeyOrPrefixIsRefused) {
    for (Mode mode : {Mode::Reference, Mode::Fast}) {
        EXPECT_THROW(FrameCipher(Bytes(31, 1), Bytes(20, 2), kPrefix, mode), CryptoError);
        EXPECT_THROW(FrameCipher(kKey, Bytes(20, 2), Bytes(7, 3), mode), ValueError);
    }
}

// A clone outlives its source and gives the same frames; a moved cipher
// keeps working.
TEST(FrameCipher, CloneAndMoveKeepTheState) {
    const Bytes header = random_bytes_seeded(4099, 8);
    const Bytes plain = random_bytes_seeded(5000, 9);
    FrameCipher ref(kKey, header, kPrefix, Mode::Reference);
    const Bytes expected = seal(ref, 42, plain);
    for (Mode mode : {Mode::Reference, Mode::Fast}) {
        // The optional lets the test destroy the source at a chosen moment, before the clone is
        // first used; a clone that still leaned on its source would then read freed state.
        std::optional<FrameCipher> original(std::in_place, kKey, header, kPrefix, mode);
        (void)seal(*original, 41, Bytes(33, 1));  // fills the size cache before cloning
        FrameCipher copy = original->clone();
        original.reset();
        EXPECT_EQ(copy.mode(), mode);
        EXPECT_TRUE(seal(copy, 42, plain) == expected);
        FrameCipher moved(std::move(copy));
        EXPECT_EQ(open(moved, 42, expected), plain);
    }
}

}  // namespace
}  // namespace vdr
