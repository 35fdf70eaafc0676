// The framed, encrypted stream of a stream container: the writer cuts a byte
// stream into chunks and emits one authenticated frame per chunk; the reader
// authenticates and decrypts frames as bytes are asked of it.
//
// Both can run their cipher work on the workers of an ordered pool
// (stream/ordered_pool.hpp: the pipelined writer on its push front, the
// read-ahead reader on its pull front) with a few frames in flight; the bytes
// written and handed out, and the errors raised, are the same as on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/large_buffer.hpp"

namespace vdr::internal {

// Frames in flight between the threads (each a chunk-size buffer).
inline constexpr std::size_t kPipelineDepth = 3;

class VDREncryptedChunkWriter final : public OutputStream {
  public:
    VDREncryptedChunkWriter(OutputStream& out, FrameCipher& cipher,
                            std::size_t chunk_size = VDR_V2_CHUNK_SIZE, bool pipelined = false);
    ~VDREncryptedChunkWriter() override;
    VDREncryptedChunkWriter(const VDREncryptedChunkWriter&) = delete;
    VDREncryptedChunkWriter& operator=(const VDREncryptedChunkWriter&) = delete;

    [[nodiscard]] bool writable() const noexcept { return true; }
    // Accepts every byte; returns their count.
    std::size_t write_bytes(ByteView data);
    void write(std::span<const std::uint8_t> data) override { (void)write_bytes(data); }
    // Plaintext bytes accepted so far.
    [[nodiscard]] std::uint64_t tell() const noexcept { return accepted_; }
    // Emits what is buffered as the last frame, and waits for every frame to be
    // written. Idempotent. Raises the first failure of the output or the cipher.
    void close();

    [[nodiscard]] std::uint64_t frames_written() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t accepted_ = 0;
};

// The ciphertext length in a frame's 4-byte length field, checked against
// the bytes that follow it in the container; raises ValueError.
[[nodiscard]] std::uint64_t checked_frame_length(const std::uint8_t len_bytes[4],
                                                 std::uint64_t remaining);

// Reads, authenticates and decrypts one frame at a time from a stream.
class FrameSource {
  public:
    FrameSource(InputStream& in, FrameCipher& cipher, std::uint64_t end_offset)
        : in_(in), cipher_(cipher), end_(end_offset) {}
    // Decrypts the next frame into `plain` (resized as needed); returns its
    // length, or absent at the end of the frames.
    [[nodiscard]] std::optional<std::size_t> next(LargeBytes& plain);
    // The two halves of next(), for a reader that reads on one thread and
    // decrypts on another: read_frame() checks the length field and reads the
    // ciphertext into `frame` (absent at the end); open_frame() authenticates
    // and decrypts frame number `index`.
    [[nodiscard]] std::optional<std::size_t> read_frame(LargeBytes& frame);
    [[nodiscard]] std::size_t open_frame(std::uint64_t index, const LargeBytes& frame,
                                         LargeBytes& plain);
    // open_frame() with `cipher` (a clone, for another thread) and the
    // plaintext written over the ciphertext in `frame`.
    [[nodiscard]] static std::size_t open_frame_in_place(std::uint64_t index, LargeBytes& frame,
                                                         FrameCipher& cipher);
    [[nodiscard]] const FrameCipher& cipher() const noexcept { return cipher_; }
    [[nodiscard]] std::uint64_t input_position() const { return in_.position(); }
    [[nodiscard]] std::uint64_t frames_read() const noexcept { return index_; }

  private:
    InputStream& in_;
    FrameCipher& cipher_;
    std::uint64_t end_;
    std::uint64_t index_ = 0;
    LargeBytes frame_;
};

class VDRDecryptedChunkReader final : public InputStream {
  public:
    // `in` is positioned at the first frame; frames end at `end_offset` (absolute).
    VDRDecryptedChunkReader(InputStream& in, FrameCipher& cipher, std::uint64_t end_offset,
                            bool read_ahead = false);
    ~VDRDecryptedChunkReader() override;
    VDRDecryptedChunkReader(const VDRDecryptedChunkReader&) = delete;
    VDRDecryptedChunkReader& operator=(const VDRDecryptedChunkReader&) = delete;

    [[nodiscard]] bool readable() const noexcept { return true; }
    [[nodiscard]] bool seekable() const noexcept { return false; }

    // size absent or negative: everything that remains.
    [[nodiscard]] Bytes read_bytes(std::optional<std::int64_t> size = std::nullopt);
    // Fills up to buf.size() bytes; fewer only at the end of the stream or at an
    // empty frame.
    [[nodiscard]] std::size_t readinto(std::span<std::uint8_t> buf);
    [[nodiscard]] std::size_t read(std::span<std::uint8_t> buf) override { return readinto(buf); }
    // Hands out up to `max` bytes without copying them: a view of the current
    // frame's plaintext, valid until the next read. Empty where readinto()
    // would return 0.
    [[nodiscard]] ByteView read_view(std::size_t max);
    [[nodiscard]] ByteView read_view(std::size_t max, Bytes& /*scratch*/) override {
        return read_view(max);
    }
    // Plaintext bytes handed out so far.
    [[nodiscard]] std::uint64_t tell() const noexcept { return handed_out_; }
    [[nodiscard]] std::uint64_t position() const override { return handed_out_; }
    // Position in the container just after the last frame handed to the caller
    // (the read-ahead thread may be further on).
    [[nodiscard]] std::uint64_t input_position() const noexcept { return input_pos_; }
    [[nodiscard]] bool at_end() const noexcept { return eof_ && avail() == 0; }
    // Frames opened so far: the index of the frame a failure was met in.
    [[nodiscard]] std::uint64_t frames_opened() const noexcept { return frames_opened_; }

  private:
    struct Ahead;
    // Makes the next frame current. Returns false at the end (or an empty frame).
    bool next_chunk();
    [[nodiscard]] std::size_t avail() const noexcept { return plain_len_ - plain_pos_; }

    FrameSource source_;
    std::unique_ptr<Ahead> ahead_;
    LargeBytes plain_;
    std::size_t plain_pos_ = 0;
    std::size_t plain_len_ = 0;
    bool eof_ = false;
    std::uint64_t handed_out_ = 0;
    std::uint64_t input_pos_ = 0;
    std::uint64_t frames_opened_ = 0;
};

}  // namespace vdr::internal
