// Finding frames again after damage, and telling a wrong password from a
// damaged first frame, without a second key derivation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::internal {

// A frame found again after damage.
struct LocatedFrame {
    std::uint64_t offset = 0;  // of its length field
    std::uint64_t index = 0;
    std::uint64_t length = 0;  // ciphertext and tag
};

// Looks for the next frame that authenticates after a damaged stretch, where
// bytes may also have been cut out or put in. Every frame but the last is
// full, so only offsets whose length field reads as a full frame, or as
// exactly the rest of the file, are tried; each under the index its distance
// from a known frame gives, and the two next to it. The bytes tried are
// bounded by a budget, so that a file made of length fields cannot make the
// search quadratic; the cancellation of the operation is checked as it goes.
class FrameSearch {
  public:
    FrameSearch(const File& container, std::uint64_t end, FrameCipher& cipher,
                std::uint64_t budget_bytes);
    ~FrameSearch();
    FrameSearch(const FrameSearch&) = delete;
    FrameSearch& operator=(const FrameSearch&) = delete;

    // The first frame from offset `from` on whose index is `min_index` or
    // more; `ref_offset` is where frame `ref_index` lies (or would lie).
    // `max_offsets` (0: no limit) bounds the offsets tried. The frame's
    // plaintext is left in `plain` when it is given.
    [[nodiscard]] std::optional<LocatedFrame> next(std::uint64_t from, std::uint64_t min_index,
                                                   std::uint64_t ref_offset,
                                                   std::uint64_t ref_index,
                                                   std::size_t max_offsets = 0,
                                                   Bytes* plain = nullptr);

    [[nodiscard]] std::uint64_t bytes_tried() const noexcept { return tried_; }
    [[nodiscard]] std::uint64_t offsets_tried() const noexcept { return offsets_; }

  private:
    [[nodiscard]] bool try_at(std::uint64_t offset, std::uint64_t length, std::uint64_t index,
                              Bytes* plain);

    const File& file_;
    std::uint64_t end_;
    FrameCipher& cipher_;
    std::uint64_t budget_;
    std::uint64_t tried_ = 0;
    std::uint64_t offsets_ = 0;
    Bytes window_;
    Bytes frame_;
    Bytes plain_;
};

// After frame 0 failed to authenticate: whether a later frame opens under the
// same cipher (frame 1 where frame 0's length puts it, else the first frames
// a short search finds, in case bytes were cut out of frame 0 or put in). If
// one opens, the password is right and frame 0 (or what precedes it) was
// damaged; if none does, the password is taken to be wrong; with no frame 1
// at all, nothing tells the two apart. Reads a few frames; never raises.
enum class SecondFrame { Opens, Fails, Missing };
[[nodiscard]] SecondFrame probe_second_frame(const File& container, std::uint64_t first_frame,
                                             std::uint64_t end, const FrameCipher& cipher) noexcept;

}  // namespace vdr::internal
