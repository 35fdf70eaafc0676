/*
 * Tests whether frames other than a damaged one still open, either where a length field points or
 * by scanning the container for bytes that look like one. probe_second_frame() first follows frame
 * 0's length to frame 1, and falls back on a short FrameSearch if that does not open. The search
 * slides a window over the file, filters offsets by their declared length, estimates a frame index
 * from the distance to a reference frame, and lets authentication decide. Its counters of bytes
 * and offsets run on across calls to next(), so the budget covers the whole life of the object.
 */
#include "backup_core/stream/frame_peek.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup_core/format/constants.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/stream/chunk_stream.hpp"

namespace vdr::internal {

namespace {

std::size_t pread_some(const File& f, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
    return pread_full(f.fd(), std::span<std::uint8_t>(buf, n), offset, f.path());
}

// Frame 1 where frame 0's length field puts it.
SecondFrame probe_frame_one(const File& container, std::uint64_t first_frame, std::uint64_t end,
                            const FrameCipher& cipher) noexcept {
    try {
        std::uint8_t len_bytes[4];
        if (pread_some(container, len_bytes, 4, first_frame) < 4) return SecondFrame::Missing;
        // With first_frame at 64 and a length of 1000, frame 1 is expected at 1068. The min()
        // keeps the remaining size at 0 instead of wrapping when the length field reaches past the
        // end.
        const std::uint64_t second =
            first_frame + 4 + checked_frame_length(len_bytes, end - std::min(end, first_frame + 4));
        if (second >= end || pread_some(container, len_bytes, 4, second) < 4)
            return SecondFrame::Missing;
        const std::uint64_t len = checked_frame_length(len_bytes, end - std::min(end, second + 4));
        // Too short to hold a tag, and the plaintext size computed below would wrap.
        if (len < GCM_TAG_LEN) return SecondFrame::Fails;
        Bytes frame(static_cast<std::size_t>(len));
        if (pread_some(container, frame.data(), frame.size(), second + 4) < frame.size())
            return SecondFrame::Fails;
        Bytes plain(frame.size() - GCM_TAG_LEN);
        FrameCipher own = cipher.clone();
        bool ok = true;
        // Failed authentication becomes a flag here, so that the wipe below runs for both
        // outcomes.
        try {
            own.open(1, frame, plain);
        } catch (const AuthenticationError&) {
            ok = false;
        }
        secure_wipe(plain.data(), plain.size());
        return ok ? SecondFrame::Opens : SecondFrame::Fails;
    } catch (...) {
        // A length field that checked_frame_length() rejects also ends up here, and counts as a
        // frame that does not open.
        return SecondFrame::Fails;
    }
}

}  // namespace

FrameSearch::FrameSearch(const File& container, std::uint64_t end, FrameCipher& cipher,
                         std::uint64_t budget_bytes)
    : file_(container), end_(end), cipher_(cipher), budget_(budget_bytes) {}

FrameSearch::~FrameSearch() {
    secure_wipe(plain_.data(), plain_.size());
}

// The length must be at least GCM_TAG_LEN, or the plaintext size would wrap; next() filters
// offsets before calling.
bool FrameSearch::try_at(std::uint64_t offset, std::uint64_t length, std::uint64_t index,
                         Bytes* plain) {
    if (index >= FrameCipher::kMaxFrames) return false;
    // next() clears frame_ for each offset it tries, so the first try finds a different size and
    // reads the ciphertext; tries under a neighbouring index find the size equal and skip the
    // read.
    if (frame_.size() != length) {
        frame_.resize(static_cast<std::size_t>(length));
        if (pread_some(file_, frame_.data(), frame_.size(), offset + 4) < frame_.size())
            return false;
    }
    // Counted per try, not per read, so one offset can cost three times its length.
    tried_ += length;
    Bytes& out = plain != nullptr ? *plain : plain_;
    out.resize(static_cast<std::size_t>(length - GCM_TAG_LEN));
    try {
        cipher_.open(index, frame_, out);
        return true;
    } catch (const AuthenticationError&) {
        return false;
    }
}

std::optional<LocatedFrame> FrameSearch::next(std::uint64_t from, std::uint64_t min_index,
                                              std::uint64_t ref_offset, std::uint64_t ref_index,
                                              std::size_t max_offsets, Bytes* plain) {
    constexpr std::uint64_t kFull = VDR_V2_MAX_FRAME;
    constexpr std::size_t kWindowLen = std::size_t{1} << 20;
    std::size_t offsets = 0;
    std::uint64_t at = from;
    while (at + 4 <= end_) {
        throw_if_cancelled();
        window_.resize(kWindowLen);
        const std::size_t got = pread_some(file_, window_.data(), window_.size(), at);
        if (got < 4) break;
        // Moving on by this amount makes windows overlap by 3 bytes, so a length field lying
        // across a boundary is still seen. With 10 bytes read, offsets 0 to 6 are tested and the
        // next window starts at 7.
        const std::size_t usable = got - 3;  // offsets whose whole length field is here
        for (std::size_t i = 0; i < usable; ++i) {
            const std::uint64_t pos = at + i;
            const std::uint64_t declared = load_be32(window_.data() + i);
            const std::uint64_t rest = end_ - pos - 4;
            // A full frame, or the last one reaching exactly the end of the file.
            if (!(declared == kFull && declared <= rest) &&
                !(declared == rest && declared > GCM_TAG_LEN && declared < kFull))
                continue;
            // Checked once per candidate offset, so the tries at the last one may run past the
            // budget. Running out looks the same to the caller as finding nothing; bytes_tried()
            // tells them apart.
            if (tried_ >= budget_) return std::nullopt;
            if (max_offsets != 0 && offsets >= max_offsets) return std::nullopt;
            ++offsets;
            ++offsets_;
            const std::uint64_t step = 4 + kFull;
            const std::uint64_t dist = pos > ref_offset ? pos - ref_offset : 0;
            // Adding half a step rounds to the nearest frame. If a step were 1000 bytes, a
            // distance of 2400 would give 2 frames past the reference and 2600 would give 3.
            const std::uint64_t estimate =
                std::max(min_index, ref_index + (dist + step / 2) / step);
            frame_.clear();  // read once for the tries below
            for (const std::uint64_t index : {estimate, estimate + 1, estimate - 1}) {
                // With an estimate of 0, estimate - 1 wraps to the largest value, which the test
                // against min_index would let through.
                if (index < min_index || (index == estimate - 1 && estimate == 0)) continue;
                if (try_at(pos, declared, index, plain)) return LocatedFrame{pos, index, declared};
            }
        }
        at += usable;
    }
    return std::nullopt;
}

SecondFrame probe_second_frame(const File& container, std::uint64_t first_frame, std::uint64_t end,
                               const FrameCipher& cipher) noexcept {
    try {
        const SecondFrame one = probe_frame_one(container, first_frame, end, cipher);
        if (one == SecondFrame::Opens) return one;
        // Bytes cut out of frame 0 (or put in) move every frame after it:
        // look for the first few frames wherever they now stand.
        FrameCipher own = cipher.clone();
        FrameSearch search(container, end, own, 8 * VDR_V2_MAX_FRAME);
        // Starts one byte on, since frame 0 itself has failed, and tries at most 4 offsets. The
        // minimum index of 1 matters after a large cut: with a step of 1000, frame 1 found at
        // distance 200 would round to index 0 and is raised to 1. If nothing opens, the first
        // probe's answer stands, which keeps Missing distinct from Fails.
        return search.next(first_frame + 1, 1, first_frame, 0, 4) ? SecondFrame::Opens : one;
    } catch (...) {
        return SecondFrame::Fails;
    }
}

}  // namespace vdr::internal
