// Authenticates every frame of a stream container, for verification: it
// needs to know that every frame opens and, either how the plaintext ends, or
// each frame's ciphertext, so that the archive inside can be followed by
// decrypting only the bytes it needs. Each frame is read and checked in pieces
// small enough to stay in the processor's cache, by one of a few workers
// (frames side by side); results come out in frame order, and a failure in the
// place of its frame, after every frame before it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/large_buffer.hpp"

namespace vdr::internal {

struct FrameSummary {
    std::uint64_t index = 0;  // the frame's number
    std::uint64_t plain_len = 0;
    std::uint64_t trailing_zeros = 0;  // with Keep::Nothing: zero bytes at the end of the plaintext
    std::uint64_t input_pos = 0;       // container offset just after the frame
    // With Keep::Ciphertext: the frame's authenticated ciphertext, plain_len
    // bytes at its front (FrameCipher::decrypt_at opens any part of it).
    // Empty otherwise.
    LargeBytes ciphertext;
};

class FrameChecker {
  public:
    static constexpr std::size_t kDefaultPiece = std::size_t{256} << 10;

    // Nothing: each frame is decrypted, to tell how its plaintext ends.
    // Ciphertext: frames are authenticated without being decrypted, and each
    // one's ciphertext is handed out once it authenticated; at most a few
    // frames are held at once.
    enum class Keep { Nothing, Ciphertext };

    // Frames from `first_frame` up to `end` (absolute offsets) of `container`,
    // which is read by offset and must outlive the checker. `cipher` is
    // cloned for each worker.
    FrameChecker(const File& container, std::uint64_t first_frame, std::uint64_t end,
                 const FrameCipher& cipher, unsigned workers = 2, std::size_t piece = kDefaultPiece,
                 Keep keep = Keep::Nothing);
    ~FrameChecker();
    FrameChecker(const FrameChecker&) = delete;
    FrameChecker& operator=(const FrameChecker&) = delete;

    // The next frame, absent after the last one (1 to 3 stray bytes after it
    // are ignored, as the frame reader does). Raises what the frame met:
    // ValueError for a bad length field or a cut frame, AuthenticationError
    // for a frame that does not open.
    [[nodiscard]] std::optional<FrameSummary> next();

    // Gives a ciphertext buffer handed out by next() back, for a later frame
    // (so that frames reuse a few buffers instead of mapping new ones).
    void recycle(LargeBytes&& buffer);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vdr::internal
