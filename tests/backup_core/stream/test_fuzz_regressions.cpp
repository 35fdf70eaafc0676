// Inputs found by the fuzz targets (fuzz/), each reduced to the smallest
// fixture that shows the fault.
#include <gtest/gtest.h>

#include <cstring>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/stream/chunk_stream.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_fuzz_regressions {

struct ByteSource final : InputStream {
    explicit ByteSource(const Bytes& d) : data(d) {}
    const Bytes& data;
    std::uint64_t pos = 0;
    std::size_t read(std::span<std::uint8_t> buf) override {
        const std::size_t n = std::min<std::size_t>(buf.size(), data.size() - pos);
        std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
    }
    std::uint64_t position() const override { return pos; }
};

const Bytes kKey(32, 0x5a);
const Bytes kPrefix = {9, 8, 7, 6, 5, 4, 3, 2};
const Bytes kHeader = {'{', '}'};

void append_frame(Bytes& file, FrameCipher& cipher, std::uint64_t index, std::size_t len,
                  bool bad_tag) {
    const Bytes plain(len, 0x61);
    Bytes frame(len + GCM_TAG_LEN);
    cipher.seal(index, plain, frame);
    if (bad_tag) frame.back() ^= 0x01;
    const auto n = static_cast<std::uint32_t>(frame.size());
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<std::uint8_t>(n >> s));
    file.insert(file.end(), frame.begin(), frame.end());
}

// fuzz_frame_reader: a read of "everything" that fails on a later frame
// hands nothing to its caller, so tell() must not count the bytes of the
// earlier frames it had gathered.
TEST(FuzzRegressions, FailedReadOfEverythingIsNotCountedByTell) {
    struct Case {
        const char* name;
        bool bad_tag;  // second frame altered, or cut short
        bool read_ahead;
    };
    for (const Case& c :
         {Case{"altered tag", true, false}, Case{"altered tag, read-ahead", true, true},
          Case{"cut frame", false, false}, Case{"cut frame, read-ahead", false, true}}) {
        SCOPED_TRACE(c.name);
        FrameCipher cipher(kKey, kHeader, kPrefix);
        Bytes file;
        append_frame(file, cipher, 0, 12, false);
        append_frame(file, cipher, 1, 7, c.bad_tag);
        if (!c.bad_tag) file.resize(file.size() - 3);
        ByteSource in(file);
        FrameCipher reading(kKey, kHeader, kPrefix);
        internal::VDRDecryptedChunkReader r(in, reading, file.size(), c.read_ahead);
        if (c.bad_tag)
            EXPECT_THROW((void)r.read_bytes(), AuthenticationError);
        else
            EXPECT_THROW((void)r.read_bytes(), ValueError);
        EXPECT_EQ(r.tell(), 0u);
    }
}

}  // namespace test_fuzz_regressions
}  // namespace
}  // namespace vdr
