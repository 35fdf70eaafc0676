#include "backup_core/stream/chunk_stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/large_buffer.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "backup_core/stream/ordered_pool.hpp"

namespace vdr::internal {

// ------------------------------------------------------------------ writer

struct VDREncryptedChunkWriter::Impl {
    OutputStream& out;
    FrameCipher& cipher;
    std::size_t chunk_size;
    LargeBytes current;  // plaintext being filled, < chunk_size bytes between calls
    LargeBytes frame;    // 4-byte length + ciphertext + tag
    std::atomic<std::uint64_t> index{0};
    bool closed = false;

    // Pipelined mode: full chunks go to the worker, which encrypts and writes.
    bool pipelined;
    Mutex m;
    std::condition_variable cv;
    std::deque<LargeBytes> ready VDR_GUARDED_BY(m);  // full chunks for the worker
    std::vector<LargeBytes> pool VDR_GUARDED_BY(m);  // empty buffers for the caller
    bool finishing VDR_GUARDED_BY(m) = false;
    bool abandon VDR_GUARDED_BY(m) = false;
    std::exception_ptr error VDR_GUARDED_BY(m);
    std::atomic<bool> failed{false};  // error is set: checked without the lock on every write
    const std::optional<CancellationToken> cancel = current_cancellation();
    std::thread worker;

    Impl(OutputStream& o, FrameCipher& c, std::size_t cs, bool p)
        : out(o), cipher(c), chunk_size(cs), pipelined(p) {
        frame.resize(4 + chunk_size + GCM_TAG_LEN);
        current.reserve(chunk_size);
        if (pipelined) {
            MutexLock lock(m);
            for (std::size_t i = 1; i < kPipelineDepth; ++i) {
                pool.emplace_back();
                pool.back().reserve(chunk_size);
            }
            lock.unlock();
            worker = std::thread([this] {
                const WorkerCancellation scope(cancel);
                run();
            });
        }
    }

    ~Impl() {
        if (worker.joinable()) {
            {
                MutexLock lock(m);
                abandon = true;
            }
            cv.notify_all();
            worker.join();
        }
        // Plaintext stays in the reused buffers until the writer goes: wiped
        // here once, whole capacity, rather than after every frame.
        MutexLock lock(m);
        wipe_whole(current);
        for (auto& b : pool) wipe_whole(b);
        for (auto& b : ready) wipe_whole(b);
    }

    static void wipe_whole(LargeBytes& b) noexcept {
        b.resize(b.capacity());  // capacity is reserved: no allocation
        secure_wipe(b.data(), b.size());
    }

    void emit(ByteView chunk) {
        const std::size_t ct_len = chunk.size() + GCM_TAG_LEN;
        store_be32(frame.data(), static_cast<std::uint32_t>(ct_len));
        cipher.seal(index.load(), chunk, std::span<std::uint8_t>(frame.data() + 4, ct_len));
        out.write(ByteView(frame.data(), 4 + ct_len));
        index.fetch_add(1);
    }

    void run() VDR_EXCLUDES(m) {
        for (;;) {
            LargeBytes chunk;
            {
                MutexLock lock(m);
                while (!abandon && ready.empty() && !finishing) lock.wait(cv);
                if (abandon || ready.empty()) return;
                chunk = std::move(ready.front());
                ready.pop_front();
            }
            try {
                // A cancelled backup is thrown away: its queued frames are
                // dropped rather than written.
                throw_if_cancelled();
                emit(chunk);
            } catch (...) {
                MutexLock lock(m);
                error = std::current_exception();
                failed.store(true, std::memory_order_release);
                wipe_whole(chunk);
                for (auto& b : ready) wipe_whole(b);
                ready.clear();
                cv.notify_all();
                return;
            }
            chunk.clear();
            {
                MutexLock lock(m);
                pool.push_back(std::move(chunk));
            }
            cv.notify_all();
        }
    }

    void rethrow_if_failed() VDR_EXCLUDES(m) {
        if (!failed.load(std::memory_order_acquire)) return;
        MutexLock lock(m);
        if (error) std::rethrow_exception(error);
    }

    // Hands the full (or final) current buffer on.
    void flush_current() VDR_EXCLUDES(m) {
        if (!pipelined) {
            emit(current);
            current.clear();
            return;
        }
        MutexLock lock(m);
        while (!error && pool.empty()) lock.wait(cv);
        if (error) std::rethrow_exception(error);
        LargeBytes next = std::move(pool.back());
        pool.pop_back();
        ready.push_back(std::move(current));
        current = std::move(next);
        lock.unlock();
        cv.notify_all();
    }

    void finish() VDR_EXCLUDES(m) {
        if (!pipelined) return;
        {
            MutexLock lock(m);
            finishing = true;
        }
        cv.notify_all();
        worker.join();
        rethrow_if_failed();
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
    if (s.pipelined) s.rethrow_if_failed();
    std::size_t taken = 0;
    while (taken < data.size()) {
        // One thread: whole chunks go straight from the caller's data.
        if (!s.pipelined && s.current.empty() && data.size() - taken >= s.chunk_size) {
            s.emit(data.subspan(taken, s.chunk_size));
            taken += s.chunk_size;
            accepted_ += s.chunk_size;
            continue;
        }
        std::size_t n = std::min(s.chunk_size - s.current.size(), data.size() - taken);
        s.current.insert(s.current.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                         data.begin() + static_cast<std::ptrdiff_t>(taken + n));
        taken += n;
        accepted_ += n;
        if (s.current.size() == s.chunk_size) s.flush_current();
    }
    return data.size();
}

void VDREncryptedChunkWriter::close() {
    Impl& s = *impl_;
    if (s.closed) return;
    s.closed = true;
    if (!s.current.empty()) s.flush_current();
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
