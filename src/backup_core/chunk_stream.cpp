/*
 * Turns plaintext into frames on the way out and frames back into plaintext on the way in. A frame
 * is a 4-byte big-endian length, the ciphertext and the tag; the length counts the last two but
 * not itself. Writer and reader both number frames from 0 and give that number to the cipher, so
 * frames must be opened in the order they were sealed. The writer's last partial chunk goes out in
 * close(), and without that call the tail is lost.
 */
#include "backup_core/chunk_stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "backup_core/errors.hpp"

namespace vdr::internal {

VDREncryptedChunkWriter::VDREncryptedChunkWriter(OutputStream& out, FrameCipher& cipher,
                                                 std::size_t chunk_size)
    : out_(out), cipher_(cipher), chunk_size_(chunk_size) {
    if (chunk_size_ == 0 || chunk_size_ > VDR_V2_CHUNK_SIZE)
        throw ValueError("invalid chunk size");
    buffer_.reserve(chunk_size_);
    // Sized once for the largest frame, so emit_frame needs no allocation of its own.
    frame_.resize(4 + chunk_size_ + GCM_TAG_LEN);
}

std::size_t VDREncryptedChunkWriter::write_bytes(ByteView data) {
    if (data.empty()) return 0;
    if (closed_) throw ValueError("write to a closed chunk writer");
    std::size_t taken = 0;
    // Whole chunks straight from the caller's data when nothing is buffered.
    while (taken < data.size()) {
        if (buffer_.empty() && data.size() - taken >= chunk_size_) {
            emit_frame(data.subspan(taken, chunk_size_));
            taken += chunk_size_;
            accepted_ += chunk_size_;
            continue;
        }
        // With chunk size 4, 3 bytes buffered and 10 given, 1 byte completes the buffer and its
        // frame, two chunks of 4 go out directly, and the last byte stays buffered.
        std::size_t n = std::min(chunk_size_ - buffer_.size(), data.size() - taken);
        buffer_.insert(buffer_.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                       data.begin() + static_cast<std::ptrdiff_t>(taken + n));
        taken += n;
        accepted_ += n;
        if (buffer_.size() == chunk_size_) {
            emit_frame(buffer_);
            buffer_.clear();
        }
    }
    return data.size();
}

void VDREncryptedChunkWriter::emit_frame(ByteView chunk) {
    // With a 16-byte tag, a 100-byte chunk gives ct_len 116, the prefix 00 00 00 74 and 120 bytes
    // written.
    const std::size_t ct_len = chunk.size() + GCM_TAG_LEN;
    frame_[0] = static_cast<std::uint8_t>(ct_len >> 24);
    frame_[1] = static_cast<std::uint8_t>(ct_len >> 16);
    frame_[2] = static_cast<std::uint8_t>(ct_len >> 8);
    frame_[3] = static_cast<std::uint8_t>(ct_len);
    cipher_.seal(index_, chunk, std::span<std::uint8_t>(frame_.data() + 4, ct_len));
    out_.write(ByteView(frame_.data(), 4 + ct_len));
    ++index_;
}

void VDREncryptedChunkWriter::close() {
    if (closed_) return;
    // A total that is an exact multiple of the chunk size leaves nothing here, so no empty frame
    // is added.
    if (!buffer_.empty()) {
        emit_frame(buffer_);
        buffer_.clear();
    }
    closed_ = true;
}

VDRDecryptedChunkReader::VDRDecryptedChunkReader(InputStream& in, FrameCipher& cipher,
                                                 std::uint64_t end_offset)
    : in_(in), cipher_(cipher), end_(end_offset) {}

VDRDecryptedChunkReader::~VDRDecryptedChunkReader() {
    secure_wipe(plain_.data(), plain_.size());
}

bool VDRDecryptedChunkReader::next_chunk() {
    if (eof_) return false;
    if (in_.position() >= end_) {
        eof_ = true;
        return false;
    }
    std::uint8_t len_bytes[4];
    if (in_.read(len_bytes) < 4) {
        eof_ = true;  // 1 to 3 stray bytes at the end are ignored
        return false;
    }
    const std::uint64_t ct_len = (std::uint64_t{len_bytes[0]} << 24) |
                                 (std::uint64_t{len_bytes[1]} << 16) |
                                 (std::uint64_t{len_bytes[2]} << 8) | len_bytes[3];
    const std::uint64_t pos = in_.position();
    // With end_ at 102 and a prefix starting at 100, pos is already 104; the guard gives 0 where a
    // plain subtraction would wrap to a huge value.
    const std::uint64_t remaining = end_ > pos ? end_ - pos : 0;
    // The length is checked before it sizes frame_, so a damaged prefix cannot ask for a huge
    // allocation.
    if (ct_len == 0) throw ValueError("invalid_v2_chunk_length:" + std::to_string(ct_len));
    if (ct_len > VDR_V2_MAX_FRAME)
        throw ValueError("invalid_v2_chunk_length:" + std::to_string(ct_len) +
                         ":max_expected:" + std::to_string(VDR_V2_MAX_FRAME));
    if (ct_len > remaining)
        throw ValueError("invalid_v2_chunk_length:" + std::to_string(ct_len) +
                         ":remaining:" + std::to_string(remaining));
    frame_.resize(static_cast<std::size_t>(ct_len));
    if (in_.read(frame_) < ct_len) throw ValueError("truncated_v2_chunk");
    if (ct_len < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    const std::size_t pt_len = static_cast<std::size_t>(ct_len) - GCM_TAG_LEN;
    // Grows straight to a full chunk so that later frames reuse the storage. This relies on
    // VDR_V2_MAX_FRAME being at most VDR_V2_CHUNK_SIZE plus the tag.
    if (plain_.size() < pt_len) plain_.resize(VDR_V2_CHUNK_SIZE);
    cipher_.open(index_, frame_, std::span<std::uint8_t>(plain_.data(), pt_len));
    ++index_;
    plain_pos_ = 0;
    plain_len_ = pt_len;
    // A frame that holds just a tag stops the current read without setting eof_, so the next read
    // goes on with the following frame.
    return pt_len > 0;
}

std::size_t VDRDecryptedChunkReader::readinto(std::span<std::uint8_t> buf) {
    std::size_t copied = 0;
    while (copied < buf.size()) {
        if (avail() == 0) {
            if (eof_ || !next_chunk()) break;
        }
        std::size_t n = std::min(avail(), buf.size() - copied);
        std::memcpy(buf.data() + copied, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        copied += n;
    }
    handed_out_ += copied;
    return copied;
}

Bytes VDRDecryptedChunkReader::read_bytes(std::optional<std::int64_t> size) {
    Bytes out;
    if (size && *size >= 0) {
        out.resize(static_cast<std::size_t>(*size));
        out.resize(readinto(out));
        return out;
    }
    // Everything that remains: until the end, or an empty frame.
    for (;;) {
        if (avail() == 0 && (eof_ || !next_chunk())) break;
        // The copy ends at plain_len_, since plain_ is usually larger than the current frame's
        // text.
        out.insert(out.end(), plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_),
                   plain_.begin() + static_cast<std::ptrdiff_t>(plain_len_));
        handed_out_ += avail();
        plain_pos_ = plain_len_;
    }
    return out;
}

}  // namespace vdr::internal
