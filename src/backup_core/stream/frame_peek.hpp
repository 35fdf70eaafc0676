// Reading back parts of frames that were already authenticated, and telling a
// wrong password from a damaged first frame, without a second key derivation.
#pragma once

#include <cstdint>
#include <span>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::internal {

// Plaintext of a frame at any offset, by AES-256 in counter mode from the
// frame's nonce (GCM encrypts block j of a frame with counter j + 2). The tag
// is not checked: only frames that authenticated already may be read so. Reads
// go through a small window of ciphertext, so neighbouring reads cost one
// system call.
class FramePlainPeek {
  public:
    FramePlainPeek(const File& container, ByteView key, ByteView nonce_prefix);
    ~FramePlainPeek();
    FramePlainPeek(const FramePlainPeek&) = delete;
    FramePlainPeek& operator=(const FramePlainPeek&) = delete;

    // out.size() bytes of frame `index`, whose ciphertext begins at file
    // offset `body`, from plaintext offset `at`.
    void read(std::uint64_t index, std::uint64_t body, std::uint64_t at,
              std::span<std::uint8_t> out);

    // Small members put a header every few KiB: a window of 64 KiB serves
    // a dozen of them per system call (2 to 16 KiB windows cost more in
    // calls than they save in copies on an archive of 50,000 small files).
    static constexpr std::size_t kWindow = std::size_t{64} << 10;

  private:
    const File& file_;
    Bytes prefix_;
    CipherCtxPtr ctx_;
    void read_aligned(std::uint64_t index, std::uint64_t body, std::uint64_t at,
                      std::span<std::uint8_t> out);

    Bytes window_;
    Bytes scratch_;
    std::uint64_t window_at_ = 0;
    std::size_t window_len_ = 0;
};

// After frame 0 failed to authenticate: whether frame 1 opens under the same
// cipher. If it opens, the password is right and frame 0 (or what precedes it)
// was damaged; if it does not, the password is taken to be wrong; with no
// frame 1 at all, nothing tells the two apart. Reads one frame; never raises.
enum class SecondFrame { Opens, Fails, Missing };
[[nodiscard]] SecondFrame probe_second_frame(const File& container, std::uint64_t first_frame,
                                             std::uint64_t end, const FrameCipher& cipher) noexcept;

}  // namespace vdr::internal
