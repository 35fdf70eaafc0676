// The framed, encrypted stream of a stream container: the writer cuts a byte
// stream into chunks and emits one authenticated frame per chunk; the reader
// authenticates and decrypts frames as bytes are asked of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "backup_core/constants.hpp"
#include "backup_core/crypto.hpp"
#include "backup_core/file_io.hpp"
#include "backup_core/frame_cipher.hpp"

namespace vdr::internal {

class VDREncryptedChunkWriter final : public OutputStream {
public:
    VDREncryptedChunkWriter(OutputStream& out, FrameCipher& cipher,
                            std::size_t chunk_size = VDR_V2_CHUNK_SIZE);

    [[nodiscard]] bool writable() const noexcept { return true; }
    // Accepts every byte; returns their count.
    std::size_t write_bytes(ByteView data);
    void write(std::span<const std::uint8_t> data) override { (void)write_bytes(data); }
    // Plaintext bytes accepted so far.
    [[nodiscard]] std::uint64_t tell() const noexcept { return accepted_; }
    // Emits what is buffered as the last frame. Idempotent.
    void close();

    [[nodiscard]] std::uint64_t frames_written() const noexcept { return index_; }

private:
    void emit_frame(ByteView chunk);

    OutputStream& out_;
    FrameCipher& cipher_;
    std::size_t chunk_size_;
    Bytes buffer_;       // plaintext not yet encrypted, < chunk_size_ bytes between calls
    Bytes frame_;        // 4-byte length + ciphertext + tag
    std::uint64_t index_ = 0;
    std::uint64_t accepted_ = 0;
    bool closed_ = false;
};

class VDRDecryptedChunkReader final : public InputStream {
public:
    // `in` is positioned at the first frame; frames end at `end_offset` (absolute).
    VDRDecryptedChunkReader(InputStream& in, FrameCipher& cipher, std::uint64_t end_offset);
    ~VDRDecryptedChunkReader() override;

    [[nodiscard]] bool readable() const noexcept { return true; }
    [[nodiscard]] bool seekable() const noexcept { return false; }

    // size absent or negative: everything that remains.
    [[nodiscard]] Bytes read_bytes(std::optional<std::int64_t> size = std::nullopt);
    // Fills up to buf.size() bytes; fewer only at the end of the stream or at an
    // empty frame.
    [[nodiscard]] std::size_t readinto(std::span<std::uint8_t> buf);
    [[nodiscard]] std::size_t read(std::span<std::uint8_t> buf) override { return readinto(buf); }
    // Plaintext bytes handed out so far.
    [[nodiscard]] std::uint64_t tell() const noexcept { return handed_out_; }
    [[nodiscard]] std::uint64_t position() const override { return handed_out_; }
    [[nodiscard]] bool at_end() const noexcept { return eof_ && avail() == 0; }
    [[nodiscard]] std::uint64_t frames_read() const noexcept { return index_; }

private:
    // Decrypts the next frame into plain_. Returns false at the end (or an empty frame).
    bool next_chunk();
    [[nodiscard]] std::size_t avail() const noexcept { return plain_len_ - plain_pos_; }

    InputStream& in_;
    FrameCipher& cipher_;
    std::uint64_t end_;
    std::uint64_t index_ = 0;
    Bytes frame_;
    Bytes plain_;
    std::size_t plain_pos_ = 0;
    std::size_t plain_len_ = 0;
    bool eof_ = false;
    std::uint64_t handed_out_ = 0;
};

}  // namespace vdr::internal
