#include "backup_core/stream/chunk_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/large_buffer.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "backup_core/stream/ordered_pool.hpp"

namespace vdr::internal {

// ------------------------------------------------------------------ writer

struct VDREncryptedChunkWriter::Impl {
    // Pipelined mode: full chunks go to the ordered pool, whose worker seals
    // them in place and writes the frames out in order. A chunk's buffer
    // holds the frame being built: 4 bytes for the length, then the
    // plaintext, sealed into ciphertext and tag where it lies.
    static constexpr unsigned kWorkers = 1;
    static constexpr std::size_t kLengthField = 4;

    struct Chunk {
        LargeBytes frame;
        std::uint64_t index = 0;

        Chunk() = default;
        Chunk(Chunk&&) noexcept = default;
        Chunk& operator=(Chunk&&) noexcept = default;
        ~Chunk() { wipe_whole(frame); }  // a chunk dropped unwritten may hold plaintext
    };

    OutputStream& out;
    FrameCipher& cipher;
    std::size_t chunk_size;
    bool pipelined;
    LargeBytes current;    // one thread: plaintext being filled, < chunk_size bytes between calls
    LargeBytes frame;      // one thread: 4-byte length + ciphertext + tag
    Chunk filling;         // pipelined: the frame whose plaintext is being filled
    std::size_t fill = 0;  // pipelined: plaintext bytes in `filling` (its buffer is whole)
    std::atomic<std::uint64_t> index{0};  // frames written
    std::uint64_t submitted = 0;          // pipelined: frames handed to the pool
    bool closed = false;

    std::vector<FrameCipher> ciphers;  // one per worker: a cipher holds per-call state
    Mutex spare_m;
    std::vector<LargeBytes> spare VDR_GUARDED_BY(spare_m);  // frame buffers written out
    std::optional<OrderedPool<Chunk, Chunk>> pool;          // last: stopped first

    Impl(OutputStream& o, FrameCipher& c, std::size_t cs, bool p)
        : out(o), cipher(c), chunk_size(cs), pipelined(p) {
        if (!pipelined) {
            frame.resize(kLengthField + chunk_size + GCM_TAG_LEN);
            current.reserve(chunk_size);
            return;
        }
        for (unsigned w = 1; w < kWorkers; ++w) ciphers.push_back(cipher.clone());
        filling.frame = new_frame_buffer();
        pool.emplace(
            push_front, kWorkers, kPipelineDepth - 1,
            [this](unsigned worker, Chunk& chunk) {
                seal_in_place(worker == 0 ? cipher : ciphers[worker - 1], chunk);
                return std::move(chunk);
            },
            [this](Chunk& chunk) {
                out.write(chunk.frame);
                index.fetch_add(1);
                MutexLock lock(spare_m);
                spare.push_back(std::move(chunk.frame));
            });
    }

    ~Impl() {
        pool.reset();  // stops and joins the worker; the chunks not written are wiped
        // Plaintext stays in the reused buffers until the writer goes: wiped
        // here once, whole capacity, rather than after every frame.
        wipe_whole(current);
        MutexLock lock(spare_m);
        for (auto& b : spare) wipe_whole(b);
    }

    static void wipe_whole(LargeBytes& b) noexcept {
        b.resize(b.capacity());  // capacity is reserved: no allocation
        secure_wipe(b.data(), b.size());
    }

    [[nodiscard]] LargeBytes new_frame_buffer() VDR_EXCLUDES(spare_m) {
        LargeBytes b;
        {
            MutexLock lock(spare_m);
            if (!spare.empty()) {
                b = std::move(spare.back());
                spare.pop_back();
            }
        }
        if (b.capacity() == 0) b.reserve(kLengthField + chunk_size + GCM_TAG_LEN);
        // Whole from the start, so that filling it is a copy alone: a vector
        // that grows clears every byte before it is copied over.
        b.resize(kLengthField + chunk_size);
        return b;
    }

    static void seal_in_place(FrameCipher& c, Chunk& chunk) {
        const std::size_t pt_len = chunk.frame.size() - kLengthField;
        const std::size_t ct_len = pt_len + GCM_TAG_LEN;
        chunk.frame.resize(kLengthField + ct_len);  // within the capacity reserved
        std::uint8_t* const body = chunk.frame.data() + kLengthField;
        store_be32(chunk.frame.data(), static_cast<std::uint32_t>(ct_len));
        c.seal(chunk.index, ByteView(body, pt_len), std::span<std::uint8_t>(body, ct_len));
    }

    void emit(ByteView chunk) {
        const std::size_t ct_len = chunk.size() + GCM_TAG_LEN;
        store_be32(frame.data(), static_cast<std::uint32_t>(ct_len));
        cipher.seal(index.load(), chunk,
                    std::span<std::uint8_t>(frame.data() + kLengthField, ct_len));
        out.write(ByteView(frame.data(), kLengthField + ct_len));
        index.fetch_add(1);
    }

    // Plaintext bytes in the chunk being filled.
    [[nodiscard]] std::size_t filled() const noexcept { return pipelined ? fill : current.size(); }

    void append(ByteView data) {
        if (pipelined) {
            LargeBytes& b = filling.frame;
            // Only a failed hand-over leaves the chunk without its buffer.
            if (b.size() < kLengthField + fill + data.size()) b.resize(kLengthField + chunk_size);
            std::memcpy(b.data() + kLengthField + fill, data.data(), data.size());
            fill += data.size();
            return;
        }
        LargeBytes& b = current;
        // Not insert(): with an allocator of its own, the vector copies a
        // range one byte at a time (a tenth of a backup of small files).
        const std::size_t at = b.size();
        b.resize(at + data.size());  // within the capacity reserved for the frame
        std::memcpy(b.data() + at, data.data(), data.size());
    }

    // Hands the full (or final) chunk on.
    void flush_current() {
        if (!pipelined) {
            emit(current);
            current.clear();
            return;
        }
        filling.frame.resize(kLengthField + fill);  // smaller: nothing is written
        fill = 0;
        filling.index = submitted;
        pool->submit(std::move(filling));  // raises the first failure of the worker
        ++submitted;
        filling = Chunk{};
        filling.frame = new_frame_buffer();
    }

    void finish() {
        if (pipelined) pool->finish();
    }
};

VDREncryptedChunkWriter::VDREncryptedChunkWriter(OutputStream& out, FrameCipher& cipher,
                                                 std::size_t chunk_size, bool pipelined) {
    if (chunk_size == 0 || chunk_size > VDR_V2_CHUNK_SIZE) throw ValueError("invalid chunk size");
    impl_ = std::make_unique<Impl>(out, cipher, chunk_size, pipelined);
}

VDREncryptedChunkWriter::~VDREncryptedChunkWriter() = default;

std::uint64_t VDREncryptedChunkWriter::frames_written() const noexcept {
    return impl_->index.load();
}

std::size_t VDREncryptedChunkWriter::write_bytes(ByteView data) {
    if (data.empty()) return 0;
    Impl& s = *impl_;
    if (s.closed) throw ValueError("write to a closed chunk writer");
    throw_if_cancelled();
    if (s.pipelined) s.pool->check();
    std::size_t taken = 0;
    while (taken < data.size()) {
        // One thread: whole chunks go straight from the caller's data.
        if (!s.pipelined && s.current.empty() && data.size() - taken >= s.chunk_size) {
            s.emit(data.subspan(taken, s.chunk_size));
            taken += s.chunk_size;
            accepted_ += s.chunk_size;
            continue;
        }
        const std::size_t n = std::min(s.chunk_size - s.filled(), data.size() - taken);
        s.append(data.subspan(taken, n));
        taken += n;
        accepted_ += n;
        if (s.filled() == s.chunk_size) s.flush_current();
    }
    return data.size();
}

void VDREncryptedChunkWriter::close() {
    Impl& s = *impl_;
    if (s.closed) return;
    s.closed = true;
    if (s.filled() > 0) s.flush_current();
    s.finish();
}

// ------------------------------------------------------------------ reader

std::uint64_t checked_frame_length(const std::uint8_t len_bytes[4], std::uint64_t remaining) {
    const std::uint64_t ct_len = load_be32(len_bytes);
    if (ct_len == 0) throw ValueError("invalid_v2_chunk_length:" + std::to_string(ct_len));
    if (ct_len > VDR_V2_MAX_FRAME)
        throw ValueError("invalid_v2_chunk_length:" + std::to_string(ct_len) +
                         ":max_expected:" + std::to_string(VDR_V2_MAX_FRAME));
    if (ct_len > remaining)
        throw ValueError("invalid_v2_chunk_length:" + std::to_string(ct_len) +
                         ":remaining:" + std::to_string(remaining));
    return ct_len;
}

std::optional<std::size_t> FrameSource::read_frame(LargeBytes& frame) {
    if (in_.position() >= end_) return std::nullopt;
    std::uint8_t len_bytes[4];
    if (in_.read(len_bytes) < 4) return std::nullopt;  // 1 to 3 stray bytes are ignored
    const std::uint64_t pos = in_.position();
    const std::uint64_t ct_len = checked_frame_length(len_bytes, end_ > pos ? end_ - pos : 0);
    frame.resize(static_cast<std::size_t>(ct_len));
    if (in_.read(frame) < ct_len) throw ValueError("truncated_v2_chunk");
    return static_cast<std::size_t>(ct_len);
}

std::size_t FrameSource::open_frame(std::uint64_t index, const LargeBytes& frame,
                                    LargeBytes& plain) {
    if (frame.size() < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    const std::size_t pt_len = frame.size() - GCM_TAG_LEN;
    // Sized by the frames met so far: a small container never holds a whole
    // chunk-size buffer (full-size frames size it once, on the first one).
    // The smaller buffer is wiped before it is given back.
    if (plain.size() < pt_len) {
        secure_wipe(plain.data(), plain.size());
        LargeBytes bigger(pt_len);
        plain.swap(bigger);
    }
    cipher_.open(index, frame, std::span<std::uint8_t>(plain.data(), pt_len));
    return pt_len;
}

std::optional<std::size_t> FrameSource::next(LargeBytes& plain) {
    if (!read_frame(frame_)) return std::nullopt;
    const std::size_t n = open_frame(index_, frame_, plain);
    ++index_;
    return n;
}

std::size_t FrameSource::open_frame_in_place(std::uint64_t index, LargeBytes& frame,
                                             FrameCipher& cipher) {
    if (frame.size() < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    const std::size_t pt_len = frame.size() - GCM_TAG_LEN;
    // The plaintext takes the place of the ciphertext; the tag, after it, is
    // left where it is. A frame that fails is wiped by the cipher.
    cipher.open(index, frame, std::span<std::uint8_t>(frame.data(), pt_len));
    return pt_len;
}

// The read-ahead: a few workers each take the next frame from the container
// (one at a time, in order), then authenticate and decrypt it in its own buffer
// while the others read and decrypt the following ones. Frames are handed out
// in their order; a failure is handed out in the place of its frame, after the
// frames that came before it, and no frame is read after it.
struct VDRDecryptedChunkReader::Ahead {
    static constexpr unsigned kWorkers = 2;

    struct Frame {
        LargeBytes data;  // ciphertext, then plaintext in the same buffer
        std::size_t len = 0;
        std::uint64_t index = 0;
        std::uint64_t input_pos = 0;

        Frame() = default;
        Frame(Frame&&) noexcept = default;
        Frame& operator=(Frame&&) noexcept = default;
        ~Frame() { secure_wipe(data.data(), data.size()); }
    };

    FrameSource& source;
    std::vector<FrameCipher> ciphers;  // a cipher holds per-call state: one per worker
    std::uint64_t next_index = 0;      // takes only, one at a time
    std::uint64_t end_pos = 0;         // set by the take that meets the end
    Mutex spare_m;
    std::vector<LargeBytes> spare VDR_GUARDED_BY(spare_m);  // buffers handed back
    std::optional<OrderedPool<Frame, Frame>> pool;          // last: stopped first

    explicit Ahead(FrameSource& s) : source(s) {
        for (unsigned i = 0; i < kWorkers; ++i) ciphers.push_back(source.cipher().clone());
        pool.emplace(
            kWorkers, kPipelineDepth, [this] { return take(); },
            [this](unsigned worker, Frame& f) {
                f.len = FrameSource::open_frame_in_place(f.index, f.data, ciphers[worker]);
                return std::move(f);
            });
    }
    ~Ahead() {
        pool.reset();
        MutexLock lock(spare_m);
        for (auto& b : spare) secure_wipe(b.data(), b.size());
    }

    std::optional<Frame> take() VDR_EXCLUDES(spare_m) {
        Frame f;
        {
            MutexLock lock(spare_m);
            if (!spare.empty()) {
                f.data = std::move(spare.back());
                spare.pop_back();
            }
        }
        std::optional<std::size_t> n = source.read_frame(f.data);
        if (!n) {
            end_pos = source.input_position();
            return std::nullopt;
        }
        f.len = *n;
        f.index = next_index++;
        f.input_pos = source.input_position();
        return f;
    }

    void recycle(LargeBytes&& b) VDR_EXCLUDES(spare_m) {
        MutexLock lock(spare_m);
        spare.push_back(std::move(b));
    }
};

VDRDecryptedChunkReader::VDRDecryptedChunkReader(InputStream& in, FrameCipher& cipher,
                                                 std::uint64_t end_offset, bool read_ahead)
    : source_(in, cipher, end_offset), input_pos_(in.position()) {
    if (read_ahead) ahead_ = std::make_unique<Ahead>(source_);
}

VDRDecryptedChunkReader::~VDRDecryptedChunkReader() {
    ahead_.reset();
    secure_wipe(plain_.data(), plain_.size());
}

bool VDRDecryptedChunkReader::next_chunk() {
    if (eof_) return false;
    plain_pos_ = plain_len_ = 0;
    if (!ahead_) {
        std::optional<std::size_t> n = source_.next(plain_);
        input_pos_ = source_.input_position();
        if (!n) {
            eof_ = true;
            return false;
        }
        ++frames_opened_;
        plain_len_ = *n;
        return plain_len_ > 0;
    }
    std::optional<Ahead::Frame> frame;
    try {
        frame = ahead_->pool->next();
    } catch (...) {
        eof_ = true;
        throw;
    }
    if (!frame) {
        eof_ = true;
        input_pos_ = ahead_->end_pos;
        return false;
    }
    ++frames_opened_;
    if (!plain_.empty()) ahead_->recycle(std::move(plain_));
    plain_ = std::move(frame->data);
    plain_len_ = frame->len;
    input_pos_ = frame->input_pos;
    return plain_len_ > 0;
}

std::size_t VDRDecryptedChunkReader::readinto(std::span<std::uint8_t> buf) {
    std::size_t copied = 0;
    while (copied < buf.size()) {
        if (avail() == 0 && !next_chunk()) break;
        std::size_t n = std::min(avail(), buf.size() - copied);
        std::memcpy(buf.data() + copied, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        copied += n;
    }
    handed_out_ += copied;
    return copied;
}

ByteView VDRDecryptedChunkReader::read_view(std::size_t max) {
    if (max == 0 || (avail() == 0 && !next_chunk())) return {};
    const std::size_t n = std::min(avail(), max);
    const ByteView view(plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    handed_out_ += n;
    return view;
}

Bytes VDRDecryptedChunkReader::read_bytes(std::optional<std::int64_t> size) {
    Bytes out;
    if (size && *size >= 0) {
        out.resize(static_cast<std::size_t>(*size));
        out.resize(readinto(out));
        return out;
    }
    // Everything that remains: until the end, or an empty frame. The count
    // moves only when the bytes reach the caller: a failing frame loses the
    // bytes gathered by this call, and tell() must not count them.
    for (;;) {
        if (avail() == 0 && !next_chunk()) break;
        out.insert(out.end(), plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_),
                   plain_.begin() + static_cast<std::ptrdiff_t>(plain_len_));
        plain_pos_ = plain_len_;
    }
    handed_out_ += out.size();
    return out;
}

}  // namespace vdr::internal
