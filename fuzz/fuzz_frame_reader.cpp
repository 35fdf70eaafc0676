// Fuzz target: the decrypting frame reader over arbitrary bytes after a valid
// stream header (fixed key, header and nonce prefix).
//
// Input: one mode byte, then the body.
//   bit 0   read-ahead thread on
//   bit 1   structured body: records [control byte][plaintext], each sealed
//           into a valid frame (control: low 7 bits = plaintext length, high
//           bit = flip a tag bit of that frame); otherwise the body is taken
//           as the raw frame area
//   bit 2   differential: read again with the other read-ahead setting and
//           the other cipher mode; bytes, count and error must match; and
//           the frames checked without their plaintext (as verification
//           does) must end the same way
//   bits 3-5 read plan (sizes asked of the reader in turn)
//   bit 6   cipher in reference mode instead of fast mode
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/archive/tar_reader.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "backup_core/stream/frame_check.hpp"
#include "fuzz_support.hpp"

namespace {

using vdr::Bytes;
using vdr::ByteView;

struct ReadOp {
    std::int64_t size;  // negative: everything that remains
    bool readinto;
};

const std::vector<std::vector<ReadOp>> kPlans = {
    {{-1, false}},
    {{1, true}},
    {{7, false}, {13, true}},
    {{10240, true}},
    {{0, false}, {5, true}, {-1, false}},
    {{3, true}, {64, false}, {4096, true}},
    {{100000, false}},
    {{2, false}, {-1, false}, {1, true}},
};

struct Outcome {
    Bytes data;
    std::uint64_t tell = 0;
    std::string error_kind;
    std::string error_message;
};

// Runs `body`; a failure the readers report by design (a ValueError or an
// AuthenticationError) is recorded in `out`. Anything else escaping is a
// finding (libFuzzer reports the uncaught exception as a crash).
template <class Out, class Body>
void record_failure(Out& out, Body&& body) {
    try {
        body();
    } catch (const vdr::ValueError& e) {
        out.error_kind = vdr::error_kind(e);
        out.error_message = e.what();
    } catch (const vdr::AuthenticationError& e) {
        out.error_kind = vdr::error_kind(e);
        out.error_message = e.what();
    }
}

Outcome read_all(ByteView body, bool read_ahead, vdr::FrameCipher::Mode mode,
                 const std::vector<ReadOp>& plan) {
    Outcome out;
    const std::uint64_t base = vdr::PREFIX_LEN_V2 + vdr::fuzz::kFixedHeader.size();
    vdr::fuzz::MemoryInput in(body, base);
    vdr::FrameCipher cipher(vdr::fuzz::kFixedKey, vdr::fuzz::fixed_header_bytes(),
                            vdr::fuzz::kFixedPrefix, mode);
    vdr::internal::VDRDecryptedChunkReader reader(in, cipher, base + body.size(), read_ahead);
    record_failure(out, [&] {
        std::size_t step = 0;
        // Every step consumes a byte, a frame or the end, bar zero-size reads
        // (never two in a row in a plan), so the bound is never reached on a
        // sound reader.
        const std::size_t max_steps = 4 * body.size() + 64;
        while (!reader.at_end()) {
            if (step > max_steps) vdr::fuzz::finding("reader makes no progress");
            const ReadOp& op = plan[step++ % plan.size()];
            if (op.readinto) {
                Bytes buf(static_cast<std::size_t>(op.size));
                const std::size_t n = reader.readinto(buf);
                if (n > buf.size()) vdr::fuzz::finding("readinto overran its buffer");
                out.data.insert(out.data.end(), buf.begin(),
                                buf.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                Bytes got = op.size < 0 ? reader.read_bytes() : reader.read_bytes(op.size);
                if (op.size >= 0 && got.size() > static_cast<std::size_t>(op.size))
                    vdr::fuzz::finding("read returned more than asked");
                out.data.insert(out.data.end(), got.begin(), got.end());
            }
        }
    });
    out.tell = reader.tell();
    if (out.tell != out.data.size()) vdr::fuzz::finding("tell() differs from bytes handed out");
    return out;
}

struct Sealed {
    Bytes body;
    Bytes plaintext;                    // every frame's plaintext, in order
    std::optional<std::size_t> bad_at;  // plaintext offset where the first bad frame starts
};

Sealed seal_records(ByteView in) {
    Sealed s;
    vdr::FrameCipher cipher(vdr::fuzz::kFixedKey, vdr::fuzz::fixed_header_bytes(),
                            vdr::fuzz::kFixedPrefix, vdr::FrameCipher::Mode::Reference);
    std::size_t pos = 0;
    std::uint64_t index = 0;
    while (pos < in.size()) {
        const std::uint8_t control = in[pos++];
        const std::size_t len = std::min<std::size_t>(control & 0x7fU, in.size() - pos);
        ByteView chunk = in.subspan(pos, len);
        pos += len;
        Bytes frame(len + vdr::GCM_TAG_LEN);
        cipher.seal(index++, chunk, frame);
        if ((control & 0x80U) != 0) {
            frame.back() ^= 0x01;
            if (!s.bad_at) s.bad_at = s.plaintext.size();
        }
        const auto ct_len = static_cast<std::uint32_t>(frame.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            s.body.push_back(static_cast<std::uint8_t>(ct_len >> shift));
        s.body.insert(s.body.end(), frame.begin(), frame.end());
        s.plaintext.insert(s.plaintext.end(), chunk.begin(), chunk.end());
    }
    return s;
}

// The frames of `body` checked as verification does (by offset, in small
// pieces, two workers): the error, and the end of the plaintext otherwise.
struct Checked {
    std::uint64_t total = 0;
    bool complete = false;
    std::string error_kind;
    std::string error_message;
};

Checked check_all(ByteView body, vdr::FrameCipher::Mode mode, std::size_t piece) {
    Checked out;
    const std::uint64_t base = vdr::PREFIX_LEN_V2 + vdr::fuzz::kFixedHeader.size();
    vdr::UniqueFd fd(::memfd_create("frames", MFD_CLOEXEC));
    if (!fd) return out;
    const Bytes lead(base, 0);
    if (::write(fd.get(), lead.data(), lead.size()) != static_cast<ssize_t>(lead.size()) ||
        (!body.empty() &&
         ::write(fd.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size())))
        return out;
    vdr::File file = vdr::File::open_read("/proc/self/fd/" + std::to_string(fd.get()));
    vdr::FrameCipher cipher(vdr::fuzz::kFixedKey, vdr::fuzz::fixed_header_bytes(),
                            vdr::fuzz::kFixedPrefix, mode);
    vdr::internal::FrameChecker frames(file, base, base + body.size(), cipher, 2, piece);
    vdr::internal::TarEndTracker tail;
    record_failure(out, [&] {
        while (const auto f = frames.next()) tail.feed_counts(f->plain_len, f->trailing_zeros);
    });
    out.total = tail.total();
    out.complete = tail.complete();
    return out;
}

bool is_prefix(const Bytes& a, const Bytes& b, std::size_t limit) {
    return a.size() <= limit && a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vdr::fuzz::silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const bool read_ahead = (mode & 0x01U) != 0;
    const bool structured = (mode & 0x02U) != 0;
    const bool differential = (mode & 0x04U) != 0;
    const auto& plan = kPlans[(mode >> 3) & 0x07U];
    const auto cipher_mode =
        (mode & 0x40U) != 0 ? vdr::FrameCipher::Mode::Reference : vdr::FrameCipher::Mode::Fast;
    ByteView rest(data + 1, size - 1);

    Sealed sealed;
    if (structured) sealed = seal_records(rest);
    ByteView body = structured ? ByteView(sealed.body) : rest;

    const Outcome a = read_all(body, read_ahead, cipher_mode, plan);
    if (structured) {
        if (!sealed.bad_at) {
            if (!a.error_kind.empty()) vdr::fuzz::finding("sound frames raised an error");
            if (a.data != sealed.plaintext) vdr::fuzz::finding("sound frames read back wrong");
        } else {
            if (a.error_kind != "AuthenticationError")
                vdr::fuzz::finding("altered tag not reported as an authentication failure");
            if (!is_prefix(a.data, sealed.plaintext, *sealed.bad_at))
                vdr::fuzz::finding("bytes of an altered frame were handed out");
        }
    }
    if (differential) {
        const auto other_mode = cipher_mode == vdr::FrameCipher::Mode::Fast
                                    ? vdr::FrameCipher::Mode::Reference
                                    : vdr::FrameCipher::Mode::Fast;
        const Outcome b = read_all(body, !read_ahead, other_mode, plan);
        if (a.data != b.data || a.tell != b.tell || a.error_kind != b.error_kind ||
            a.error_message != b.error_message)
            vdr::fuzz::finding("read-ahead / cipher modes disagree");
        const Checked c = check_all(body, cipher_mode, 1 + (mode >> 3 & 0x07U) * 5);
        if (c.error_kind != a.error_kind || c.error_message != a.error_message)
            vdr::fuzz::finding("frame checker and frame reader end differently");
        if (a.error_kind.empty()) {
            vdr::internal::TarEndTracker tail;
            tail.feed(a.data);
            if (c.total != tail.total() || c.complete != tail.complete())
                vdr::fuzz::finding("frame checker sees another end of the plaintext");
        }
    }
    return 0;
}
