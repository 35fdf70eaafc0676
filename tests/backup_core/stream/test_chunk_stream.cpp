/*
 * Encrypts byte patterns into length-prefixed frames held in memory and reads them back, both
 * directly and with the pipelined writer and read-ahead reader, which must behave alike. Plain
 * bytes go through the chunk writer and a FrameCipher into a sink; the frames come back through a
 * source, a cipher built from the same key, header and prefix, and the chunk reader. Other tests
 * damage the frames, make the sink fail, cancel a writer or abandon a reader, and check which
 * bytes and which error reach the caller.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "support/gate.hpp"

namespace vdr {
namespace {

using internal::VDRDecryptedChunkReader;
using internal::VDREncryptedChunkWriter;

// In-memory sink and source standing in for the container file.
struct MemoryOut final : OutputStream {
    Bytes data;
    void write(std::span<const std::uint8_t> d) override {
        data.insert(data.end(), d.begin(), d.end());
    }
};

struct MemoryIn final : InputStream {
    explicit MemoryIn(const Bytes& d) : data(d) {}
    // A reference, not a copy: the bytes must outlive this source and whatever reader uses it.
    const Bytes& data;
    std::uint64_t pos = 0;
    std::size_t read(std::span<std::uint8_t> buf) override {
        // Short at the end of the data and 0 once everything is read, which is how the end shows.
        std::size_t n = std::min<std::size_t>(buf.size(), data.size() - pos);
        std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
    }
    std::uint64_t position() const override { return pos; }
};

// Writer and reader need the same key, header and prefix, or the first frame fails to
// authenticate.
const Bytes kKey(32, 0x42);
const Bytes kPrefix = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kHeader = {'{', '"', 'a', '"', ':', ' ', '1', '}'};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // Without the i >> 8 term the bytes would repeat every 256 positions and all 4096-byte chunks
    // would be equal, so a swap of chunks could not be seen in the plaintext. With it, positions 0
    // and 4096 hold 0 and 16.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    return b;
}

// The written file and the length field of each frame in it. A length covers ciphertext and tag
// but not its own four bytes: 4096 plain bytes give 4112.
struct Framed {
    Bytes file;
    std::vector<std::size_t> frame_lengths;
};

// Writes plain in pieces of step bytes, so that pieces and chunks need not line up, then walks the
// output from one length field to the next to collect the frame lengths.
Framed encrypt(const Bytes& plain, std::size_t step, std::size_t chunk, bool pipelined = false) {
    MemoryOut out;
    FrameCipher cipher(kKey, kHeader, kPrefix);
    VDREncryptedChunkWriter w(out, cipher, chunk, pipelined);
    for (std::size_t off = 0; off < plain.size(); off += step) {
        std::size_t n = std::min(step, plain.size() - off);
        EXPECT_EQ(w.write_bytes(ByteView(plain.data() + off, n)), n);
    }
    EXPECT_EQ(w.tell(), plain.size());
    w.close();
    // A second close must neither fail nor add a frame.
    w.close();
    Framed f{out.data, {}};
    for (std::size_t pos = 0; pos + 4 <= f.file.size();) {
        // The length is big-endian: 00 00 10 10 reads as 4112.
        std::size_t len = (std::size_t{f.file[pos]} << 24) | (std::size_t{f.file[pos + 1]} << 16) |
                          (std::size_t{f.file[pos + 2]} << 8) | f.file[pos + 3];
        f.frame_lengths.push_back(len);
        pos += 4 + len;
    }
    return f;
}

// Reads until an empty part marks the end. An error from a damaged frame passes through to the
// caller, and the bytes gathered before it are lost.
Bytes decrypt_all(const Bytes& file, std::size_t read_size, bool read_ahead = false) {
    MemoryIn in(file);
    FrameCipher cipher(kKey, kHeader, kPrefix);
    VDRDecryptedChunkReader r(in, cipher, file.size(), read_ahead);
    Bytes out;
    for (;;) {
        Bytes part = r.read_bytes(static_cast<std::int64_t>(read_size));
        if (part.empty()) break;
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(r.tell(), out.size());
    return out;
}

TEST(ChunkStream, RoundTripSizesAndSteps) {
    constexpr std::size_t C = 4096;  // small chunk for speed; the format constant is tested below
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, C - 1, C, C + 1, 2 * C + 17}) {
        for (std::size_t step : {std::size_t{1}, std::size_t{512}, C - 1, C + 1}) {
            SCOPED_TRACE("size=" + std::to_string(size) + " step=" + std::to_string(step));
            Bytes plain = pattern(size);
            Framed f = encrypt(plain, step, C);
            // The pipelined writer and the read-ahead reader give the same bytes.
            EXPECT_EQ(encrypt(plain, step, C, true).file, f.file);
            EXPECT_EQ(decrypt_all(f.file, 1000, true), plain);
            // For 2 * C + 17 = 8209 bytes, full is 2 and rest is 17, so the lengths are 4112, 4112
            // and 33. An empty input gives no frame at all.
            std::size_t full = size / C, rest = size % C;
            ASSERT_EQ(f.frame_lengths.size(), full + (rest ? 1 : 0));
            for (std::size_t i = 0; i < full; ++i) EXPECT_EQ(f.frame_lengths[i], C + 16);
            if (rest) {
                EXPECT_EQ(f.frame_lengths.back(), rest + 16);
            }
            EXPECT_EQ(decrypt_all(f.file, 1000), plain);
        }
    }
}

TEST(ChunkStream, FullChunkIsEmittedAtOnceAndCloseAddsNothing) {
    MemoryOut out;
    FrameCipher cipher(kKey, kHeader, kPrefix);
    VDREncryptedChunkWriter w(out, cipher);
    Bytes plain = pattern(VDR_V2_CHUNK_SIZE);
    w.write_bytes(plain);
    // The frame must be in the sink before close. Its length field 00 40 00 10 is 4194320: a chunk
    // of 4194304 bytes and the 16-byte tag.
    EXPECT_EQ(out.data.size(), 4 + VDR_V2_CHUNK_SIZE + 16);
    EXPECT_EQ(out.data[0], 0x00);
    EXPECT_EQ(out.data[1], 0x40);
    EXPECT_EQ(out.data[2], 0x00);
    EXPECT_EQ(out.data[3], 0x10);
    w.close();
    EXPECT_EQ(out.data.size(), 4 + VDR_V2_CHUNK_SIZE + 16);
    // Writing nothing is still accepted after close.
    w.write_bytes(ByteView{});
}

TEST(ChunkStream, ChunkPlusOneGivesFrameOf17AtClose) {
    Bytes plain = pattern(VDR_V2_CHUNK_SIZE + 1);
    Framed f = encrypt(plain, plain.size(), VDR_V2_CHUNK_SIZE);
    ASSERT_EQ(f.frame_lengths.size(), 2u);
    EXPECT_EQ(f.frame_lengths[0], VDR_V2_MAX_FRAME);
    EXPECT_EQ(f.frame_lengths[1], 17u);
    EXPECT_EQ(decrypt_all(f.file, 1 << 20), plain);
}

TEST(ChunkStream, TellCountsHandedOutBytes) {
    Framed f = encrypt(pattern(5000), 5000, 4096);
    MemoryIn in(f.file);
    FrameCipher cipher(kKey, kHeader, kPrefix);
    VDRDecryptedChunkReader r(in, cipher, f.file.size());
    EXPECT_TRUE(r.readable());
    EXPECT_FALSE(r.seekable());
    EXPECT_EQ(r.read_bytes(10).size(), 10u);
    EXPECT_EQ(r.tell(), 10u);
    // Without a size the read goes on to the end, across the frame boundary at 4096: 5000 - 10 =
    // 4990.
    EXPECT_EQ(r.read_bytes().size(), 4990u);
    EXPECT_EQ(r.tell(), 5000u);
}

// Stores len in big-endian order in the four bytes at pos and leaves the frame's contents as they
// are.
void set_len(Bytes& file, std::size_t pos, std::uint32_t len) {
    file[pos] = static_cast<std::uint8_t>(len >> 24);
    file[pos + 1] = static_cast<std::uint8_t>(len >> 16);
    file[pos + 2] = static_cast<std::uint8_t>(len >> 8);
    file[pos + 3] = static_cast<std::uint8_t>(len);
}

// How reading a damaged file must end: without an error, with a failed authentication, or with a
// refused length field.
enum class Expect { Ok, Auth, Value };

TEST(ChunkStream, TamperTable) {
    constexpr std::size_t C = 4096;
    // 12188 bytes, hence frames of 4096, 4096 and 3996 plain bytes. The first two take 4116 bytes
    // each in the file, so f1 is 4116 and f2 is 8232.
    const Bytes plain = pattern(3 * C - 100);
    const Framed good = encrypt(plain, plain.size(), C);
    const std::size_t f1 = 4 + C + 16;  // offset of frame 1
    const std::size_t f2 = 2 * f1;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> mutate;
        Expect expect;
        const char* message;  // prefix of the ValueError text
        bool header_change = false;
    };
    // A length is checked before its frame is decrypted. Cut at f1 + 100, frame 1 still claims
    // 4112 bytes while 100 - 4 = 96 remain. Fewer than four stray bytes cannot form a length and
    // are passed over; four of them do, here 1 with nothing behind it.
    std::vector<Case> cases = {
        {"ciphertext flip", [](Bytes& b) { b[10] ^= 1; }, Expect::Auth, ""},
        {"tag flip", [&](Bytes& b) { b[f1 - 1] ^= 0x80; }, Expect::Auth, ""},
        {"swap frames 0 and 1",
         [&](Bytes& b) {
             // Both frames have the same size, so every length field stays valid after the swap.
             // Only the frame index that goes into the sealing tells them apart, and the same
             // holds for a dropped frame.
             Bytes a(b.begin(), b.begin() + f1), c(b.begin() + f1, b.begin() + f2);
             std::copy(c.begin(), c.end(), b.begin());
             std::copy(a.begin(), a.end(), b.begin() + f1);
         },
         Expect::Auth, ""},
        {"drop middle frame", [&](Bytes& b) { b.erase(b.begin() + f1, b.begin() + f2); },
         Expect::Auth, ""},
        {"cut at frame boundary", [&](Bytes& b) { b.resize(f2); }, Expect::Ok, ""},
        {"cut inside frame", [&](Bytes& b) { b.resize(f1 + 100); }, Expect::Value,
         "invalid_v2_chunk_length:4112:remaining:96"},
        {"length zero", [&](Bytes& b) { set_len(b, f1, 0); }, Expect::Value,
         "invalid_v2_chunk_length:0"},
        {"length over max", [&](Bytes& b) { set_len(b, f1, 4194321); }, Expect::Value,
         "invalid_v2_chunk_length:4194321:max_expected:4194320"},
        {"one stray byte", [](Bytes& b) { b.push_back(7); }, Expect::Ok, ""},
        {"three stray bytes",
         [](Bytes& b) {
             b.insert(b.end(), {1, 2, 3});
         },
         Expect::Ok, ""},
        {"four stray bytes",
         [](Bytes& b) {
             b.insert(b.end(), {0, 0, 0, 1});
         },
         Expect::Value, "invalid_v2_chunk_length:1:remaining:0"},
        {"frame shorter than tag",
         [&](Bytes& b) {
             // Three bytes follow a length of 3, so the length itself passes; the frame then fails
             // because it cannot even hold a 16-byte tag.
             b.resize(f2);
             b.insert(b.end(), {0, 0, 0, 3, 1, 2, 3});
         },
         Expect::Auth, ""},
    };
    for (const auto& c : cases) {
        for (bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? " (read-ahead)" : ""));
            Bytes file = good.file;
            c.mutate(file);
            switch (c.expect) {
                case Expect::Ok: {
                    // The output may be shorter than plain, but must match it from the start: cut
                    // at f2, the file gives 8192 of the 12188 bytes.
                    Bytes out = decrypt_all(file, 1 << 16, ahead);
                    EXPECT_EQ(out, Bytes(plain.begin(),
                                         plain.begin() + static_cast<std::ptrdiff_t>(out.size())));
                    break;
                }
                case Expect::Auth:
                    EXPECT_THROW((void)decrypt_all(file, 1 << 16, ahead), AuthenticationError);
                    break;
                case Expect::Value:
                    try {
                        (void)decrypt_all(file, 1 << 16, ahead);
                        ADD_FAILURE() << "no error";
                    } catch (const ValueError& e) {
                        // The whole text is compared, so the numbers in it count too.
                        EXPECT_EQ(std::string(e.what()), c.message);
                    }
                    break;
            }
        }
    }
}

// A sink that fails after a number of bytes, like a full disk.
struct FailingOut final : OutputStream {
    std::size_t budget;
    explicit FailingOut(std::size_t b) : budget(b) {}
    void write(std::span<const std::uint8_t> d) override {
        // A write is taken whole or refused whole; a refused one leaves the budget untouched.
        if (d.size() > budget) throw IoError("ecriture: espace disque insuffisant (disque plein)");
        budget -= d.size();
    }
};

TEST(ChunkStream, FailingSinkErrorReachesTheCaller) {
    constexpr std::size_t C = 4096;
    Bytes plain = pattern(10 * C);
    for (bool pipelined : {false, true}) {
        // A frame takes C + 20 = 4116 bytes and the input needs ten of them, more than any budget
        // here. The last one, 20587, has room for five frames and fails on the sixth.
        for (std::size_t budget : {std::size_t{0}, std::size_t{3}, C + 20, 5 * (C + 20) + 7}) {
            SCOPED_TRACE(std::to_string(budget) + (pipelined ? " pipelined" : ""));
            FailingOut out(budget);
            FrameCipher cipher(kKey, kHeader, kPrefix);
            VDREncryptedChunkWriter w(out, cipher, C, pipelined);
            // With the pipeline the sink fails on another thread, so the error may come out of a
            // later write_bytes or only out of close. Both calls are therefore inside the try.
            try {
                for (std::size_t off = 0; off < plain.size(); off += 1000)
                    w.write_bytes(ByteView(plain.data() + off,
                                           std::min<std::size_t>(1000, plain.size() - off)));
                w.close();
                ADD_FAILURE() << "failure not reported";
            } catch (const IoError& e) {
                EXPECT_NE(std::string(e.what()).find("disque plein"), std::string::npos);
            }
        }
    }
}

// A sink whose writes wait until the test lets them go.
struct GateOut final : OutputStream {
    test::Gate gate;
    void write(std::span<const std::uint8_t>) override { gate.pass(); }
};

TEST(ChunkStream, CancelledPipelinedWriterDropsItsQueuedFrames) {
    constexpr std::size_t C = 4096;
    const Bytes plain = pattern(2 * C + 10);
    GateOut out;
    FrameCipher cipher(kKey, kHeader, kPrefix);
    CancellationToken token;
    const internal::ScopedCancellation scope(&token);
    VDREncryptedChunkWriter w(out, cipher, C, /*pipelined=*/true);
    w.write_bytes(ByteView(plain.data(), C));  // frame 0 goes out and waits in the sink
    // Makes sure that one write has begun before the cancel; otherwise the cancel could come first
    // and no frame would reach the sink.
    ASSERT_TRUE(out.gate.wait_entered());
    w.write_bytes(ByteView(plain.data() + C, C + 10));  // frame 1 queued, the rest buffered
    // Cancel before releasing the gate: the other way round, the writer could go on to frame 1
    // before it learned of the cancel.
    token.cancel();
    out.gate.release();
    EXPECT_THROW(w.close(), CancelledError);
    EXPECT_EQ(out.gate.passes(), 1u);  // frame 1 and the last one were never written
}

TEST(ChunkStream, ReadAheadHandsOutEveryFrameBeforeTheFirstBadOne) {
    // Frames are decrypted by several workers: whichever finishes first, the
    // caller gets the frames in order, exactly up to the damaged one, and
    // then the error of that frame.
    constexpr std::size_t C = 4096;
    constexpr std::size_t kFrames = 40;
    const Bytes plain = pattern(kFrames * C);
    const Bytes good = encrypt(plain, plain.size(), C).file;
    const std::size_t frame = 4 + C + 16;
    for (std::size_t bad :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{17}, kFrames - 1}) {
        for (bool auth : {true, false}) {
            for (bool views : {true, false}) {
                SCOPED_TRACE("frame " + std::to_string(bad) + (auth ? " flipped" : " bad length") +
                             (views ? " views" : " copies"));
                Bytes file = good;
                if (auth)
                    file[bad * frame + 4 + 100] ^= 0x01;
                else
                    set_len(file, bad * frame, 0);
                MemoryIn in(file);
                FrameCipher cipher(kKey, kHeader, kPrefix);
                VDRDecryptedChunkReader r(in, cipher, file.size(), true);
                Bytes got;
                bool raised = false;
                try {
                    for (;;) {
                        // A copy that straddles the bad frame would lose its
                        // first part with the error: steps that divide a frame.
                        Bytes copy(1024);
                        // Views of 1000 do not divide a frame of 4096 either, but a view ends with
                        // its frame: four of 1000 bytes, then one of 96. The buffer copy is
                        // declared inside the loop and outlives part, which may point into it.
                        const ByteView part =
                            views ? r.read_view(1000) : ByteView(copy.data(), r.readinto(copy));
                        if (part.empty()) break;
                        got.insert(got.end(), part.begin(), part.end());
                    }
                } catch (const AuthenticationError&) {
                    // Only the error that fits the damage counts: a length error for a flipped
                    // byte leaves raised false and fails the test.
                    raised = auth;
                } catch (const ValueError&) {
                    raised = !auth;
                }
                EXPECT_TRUE(raised);
                // With frame 17 damaged, exactly 17 * 4096 = 69632 bytes must have been handed
                // out.
                ASSERT_EQ(got.size(), bad * C);
                EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
                // The failed read does not move the position.
                EXPECT_EQ(r.tell(), bad * C);
            }
        }
    }
}

TEST(ChunkStream, ViewsAndCopiesHandOutTheSameStream) {
    constexpr std::size_t C = 4096;
    const Bytes plain = pattern(7 * C + 123);
    const Bytes file = encrypt(plain, plain.size(), C).file;
    for (bool ahead : {false, true}) {
        for (std::size_t step :
             {std::size_t{1}, std::size_t{511}, C, C + 1, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(step) + (ahead ? " read-ahead" : ""));
            MemoryIn in(file);
            FrameCipher cipher(kKey, kHeader, kPrefix);
            VDRDecryptedChunkReader r(in, cipher, file.size(), ahead);
            Bytes got;
            Bytes scratch;
            for (;;) {
                // Through the stream interface, as the tar reader asks.
                InputStream& stream = r;
                const ByteView part = stream.read_view(step, scratch);
                if (part.empty()) break;
                // A view may be shorter than asked, since it stops where the decrypted frame does.
                // Only an empty one means the end.
                EXPECT_LE(part.size(), step);
                got.insert(got.end(), part.begin(), part.end());
            }
            EXPECT_EQ(got, plain);
            EXPECT_TRUE(scratch.empty());  // never copied
            EXPECT_TRUE(r.at_end());
        }
    }
}

TEST(ChunkStream, ReadAheadStopsCleanlyWhenAbandoned) {
    Framed f = encrypt(pattern(40 * 4096), 4096, 4096);
    MemoryIn in(f.file);
    FrameCipher cipher(kKey, kHeader, kPrefix);
    {
        VDRDecryptedChunkReader r(in, cipher, f.file.size(), true);
        EXPECT_EQ(r.read_bytes(10).size(), 10u);
    }  // destroyed with frames still queued: its workers are joined
    // One frame handed out and at most the pipeline's depth read ahead of it;
    // nothing is read once the reader is gone.
    const std::uint64_t read_then = in.pos;
    EXPECT_LE(read_then, (1 + internal::kPipelineDepth) * (4 + 4096 + GCM_TAG_LEN));
    // The file has 40 frames, 164640 bytes, so the limit above says something only while the depth
    // stays below 39.
    EXPECT_LT(read_then, f.file.size());
}

TEST(ChunkStream, MaxLengthFrameIsAcceptedAndHeaderIsAuthenticated) {
    Bytes plain = pattern(VDR_V2_CHUNK_SIZE);
    Framed f = encrypt(plain, plain.size(), VDR_V2_CHUNK_SIZE);
    EXPECT_EQ(decrypt_all(f.file, 1 << 20), plain);
    // Any header byte changed: the first frame fails.
    MemoryIn in(f.file);
    Bytes other_header = kHeader;
    // Index 5 is the space after the colon. A tab there is the same JSON, so this shows that the
    // header's exact bytes are authenticated, not its meaning.
    other_header[5] = '\t';
    FrameCipher cipher(kKey, other_header, kPrefix);
    VDRDecryptedChunkReader r(in, cipher, f.file.size());
    EXPECT_THROW((void)r.read_bytes(1), AuthenticationError);
}

TEST(ChunkStream, EmptyFrameEndsTheCurrentRead) {
    // Frame 0: 10 bytes, frame 1: empty plaintext, frame 2: 5 bytes.
    MemoryOut out;
    FrameCipher cipher(kKey, kHeader, kPrefix);
    Bytes plain = pattern(15);
    // The frames are sealed by hand because the writer emits none for empty input. Their length
    // fields are 26, 16 and 21, the middle one being a tag alone.
    for (auto [index, off, len] : {std::tuple{0u, 0u, 10u}, {1u, 10u, 0u}, {2u, 10u, 5u}}) {
        Bytes frame(4 + len + 16);
        set_len(frame, 0, len + 16);
        cipher.seal(index, ByteView(plain.data() + off, len),
                    std::span(frame.data() + 4, len + 16));
        out.write(frame);
    }
    MemoryIn in(out.data);
    FrameCipher rc(kKey, kHeader, kPrefix);
    VDRDecryptedChunkReader r(in, rc, out.data.size());
    // The read asks for 100 bytes but stops at the empty frame with 10. The next one starts after
    // it and gets the last 5, so a short read is not yet the end.
    EXPECT_EQ(r.read_bytes(100).size(), 10u);
    Bytes rest = r.read_bytes(100);
    EXPECT_EQ(rest, Bytes(plain.begin() + 10, plain.end()));
    EXPECT_TRUE(r.read_bytes(100).empty());
}

}  // namespace
}  // namespace vdr
