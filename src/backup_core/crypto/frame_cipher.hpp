// Per-frame AES-256-GCM of the stream container. The nonce of frame i is the
// 8-byte prefix followed by i (4 bytes, big-endian); its associated data is the
// header bytes followed by i (8 bytes, big-endian). This unit is the only place
// that builds either.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "backup_core/crypto/crypto.hpp"

namespace vdr {

// A stream container's header given piece by piece, in order, for a fast
// FrameCipher: what every frame needs of the header is computed as the
// pieces come, so that the header is never held whole.
class FrameHeaderHash {
  public:
    explicit FrameHeaderHash(ByteView key);
    ~FrameHeaderHash();
    FrameHeaderHash(const FrameHeaderHash&) = delete;
    FrameHeaderHash& operator=(const FrameHeaderHash&) = delete;
    FrameHeaderHash(FrameHeaderHash&&) noexcept;
    FrameHeaderHash& operator=(FrameHeaderHash&&) noexcept;

    void update(ByteView piece);
    // Header bytes given so far.
    [[nodiscard]] std::uint64_t size() const noexcept;

  private:
    friend class FrameCipher;
    struct State;
    std::unique_ptr<State> state_;
};

class FrameCipher {
  public:
    // Reference: OpenSSL authenticates the whole header for every frame.
    // Fast: the header's GHASH state is computed once; every frame pays only
    // for its own bytes. Both give the same bytes.
    enum class Mode { Reference, Fast };

    static constexpr std::uint64_t kMaxFrames = std::uint64_t{1} << 32;

    FrameCipher(ByteView key, ByteView header, ByteView nonce_prefix, Mode mode = Mode::Fast);
    // A fast cipher for the header given to `header`, which it uses up.
    FrameCipher(ByteView key, FrameHeaderHash&& header, ByteView nonce_prefix);
    ~FrameCipher();
    FrameCipher(const FrameCipher&) = delete;
    FrameCipher& operator=(const FrameCipher&) = delete;
    FrameCipher(FrameCipher&&) noexcept;
    FrameCipher& operator=(FrameCipher&&) noexcept;

    // A second cipher with the same key, header and prefix, for another thread.
    [[nodiscard]] FrameCipher clone() const;

    // out.size() must be plaintext.size() + 16: ciphertext then tag.
    void seal(std::uint64_t index, ByteView plaintext, std::span<std::uint8_t> out);
    // frame = ciphertext || tag; out.size() must be at least frame.size() - 16.
    // Throws AuthenticationError when the tag does not match.
    void open(std::uint64_t index, ByteView frame, std::span<std::uint8_t> out);
    // open() in pieces, for a frame read piece by piece: open_begin, then
    // open_update for each piece of ciphertext in order (out as long as the
    // piece), then open_end with the frame's tag, which raises
    // AuthenticationError when it does not match. Until then the pieces are
    // not authenticated: the caller wipes them on failure.
    void open_begin(std::uint64_t index);
    void open_update(ByteView ciphertext, std::span<std::uint8_t> out);
    void open_end(ByteView tag);

    // Authenticates a frame without opening it, in pieces like open_begin,
    // open_update and open_end: check_end raises AuthenticationError exactly
    // when open() would. Only the tag is computed; no plaintext comes out.
    void check_begin(std::uint64_t index);
    void check_update(ByteView ciphertext);
    void check_end(ByteView tag);
    // Decrypts bytes of frame `index` taken anywhere in its ciphertext:
    // `ciphertext` starts `offset` bytes into it; out holds as many bytes.
    // Nothing is authenticated here: for frames that check_end or open
    // accepted.
    void decrypt_at(std::uint64_t index, std::uint64_t offset, ByteView ciphertext,
                    std::span<std::uint8_t> out);

    [[nodiscard]] Mode mode() const noexcept;

    // 12-byte nonce of a frame.
    static void build_nonce(ByteView prefix, std::uint64_t index, std::uint8_t out[12]);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vdr
