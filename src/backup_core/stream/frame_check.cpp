/*
 * Checks frames on pool workers and hands out one summary per frame in file order. The pool calls
 * take() to claim the next frame's place from its length field, then a worker runs open() on that
 * claim with its own cipher, so several frames can be read and checked side by side while next()
 * collects the ordered results. Claiming advances a running offset and index that no worker
 * touches in open(); the spare ciphertext buffers pass between the caller and the workers under a
 * mutex.
 */
#include "backup_core/stream/frame_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "backup_core/stream/ordered_pool.hpp"

namespace vdr::internal {

namespace {

// Returns n when the whole piece is zero and 0 for an empty one; open() relies on the first case
// to carry a run of zeros across pieces.
std::size_t zeros_at_end(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = n;
    while (i > 0 && p[i - 1] == 0) --i;
    return n - i;
}

}  // namespace

struct FrameChecker::State {
    // A frame taken from the container: its place, not yet read.
    struct Claim {
        std::uint64_t index = 0;
        std::uint64_t offset = 0;  // of the ciphertext
        std::uint64_t ct_len = 0;
    };

    const int fd;
    const std::string path;
    const std::uint64_t end;
    const std::size_t piece;
    const Keep keep;
    std::uint64_t next_offset;         // takes only, one at a time
    std::uint64_t next_index = 0;      // takes only
    // A cipher carries one frame's state from begin through the updates to end, so two workers
    // cannot share one.
    std::vector<FrameCipher> ciphers;  // one per worker
    std::vector<Bytes> landings;       // one per worker
    Mutex spare_m;
    std::vector<LargeBytes> spare VDR_GUARDED_BY(spare_m);  // ciphertext buffers handed back
    std::optional<OrderedPool<Claim, FrameSummary>> pool;   // last: stopped first

    State(const File& f, std::uint64_t first, std::uint64_t e, std::size_t p, Keep k)
        : fd(f.fd()),
          path(f.path()),
          end(e),
          piece(std::max<std::size_t>(p, 1)),
          keep(k),
          next_offset(first) {}

    LargeBytes take_buffer() VDR_EXCLUDES(spare_m) {
        MutexLock lock(spare_m);
        if (spare.empty()) return {};
        LargeBytes b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    ~State() {
        // Workers write into landings, so they are stopped before the wipe; with Keep::Nothing
        // those buffers have held plaintext.
        pool.reset();
        for (auto& l : landings) secure_wipe(l.data(), l.size());
    }

    // The next frame's place, from its length field; absent at the end.
    std::optional<Claim> take() {
        if (next_offset >= end) return std::nullopt;
        std::uint8_t len_bytes[4];
        const std::size_t got =
            pread_full(fd, std::span<std::uint8_t>(len_bytes, 4), next_offset, path);
        if (got < 4) return std::nullopt;  // 1 to 3 stray bytes are ignored
        Claim c;
        c.index = next_index++;
        c.offset = next_offset + 4;
        c.ct_len = checked_frame_length(len_bytes, end > c.offset ? end - c.offset : 0);
        // With next_offset 100 and a length field of 1016, the ciphertext starts at 104 and the
        // next claim begins at 1120.
        next_offset = c.offset + c.ct_len;
        return c;
    }

    FrameSummary open(unsigned worker, const Claim& c) {
        FrameCipher& cipher = ciphers[worker];
        // Without this check the subtraction below would wrap round to a huge body.
        if (c.ct_len < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
        const std::uint64_t body = c.ct_len - GCM_TAG_LEN;
        FrameSummary s;
        s.index = c.index;
        // Each piece is checked while it is still in the cache, in the
        // frame's own buffer when its ciphertext is kept, otherwise in the
        // worker's small buffer, where it is decrypted.
        if (keep == Keep::Ciphertext) {
            // A reused buffer may still have another frame's size, so it is resized to this body;
            // the tag is read separately and not kept.
            s.ciphertext = take_buffer();
            s.ciphertext.resize(static_cast<std::size_t>(body));
            cipher.check_begin(c.index);
        } else {
            cipher.open_begin(c.index);
        }
        std::uint64_t zeros = 0;
        for (std::uint64_t done_bytes = 0; done_bytes < body;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece, body - done_bytes));
            // Kept ciphertext goes to its own place in the frame, while a landing buffer is
            // overwritten from its start by each piece.
            std::uint8_t* const at = keep == Keep::Ciphertext ? s.ciphertext.data() + done_bytes
                                                              : landings[worker].data();
            if (pread_full(fd, std::span<std::uint8_t>(at, n), c.offset + done_bytes, path) < n)
                throw ValueError("truncated_v2_chunk");
            if (keep == Keep::Ciphertext) {
                cipher.check_update(ByteView(at, n));
            } else {
                cipher.open_update(ByteView(at, n), std::span<std::uint8_t>(at, n));
                const std::size_t z = zeros_at_end(at, n);
                // A piece that is all zeros extends the run, any other restarts it. Pieces of 4
                // ending in 2, 4 and 4 zeros give 2, 6, 10; a last piece ending in 1 zero would
                // give 1 instead.
                zeros = z == n ? zeros + n : z;
            }
            done_bytes += n;
        }
        std::uint8_t tag[GCM_TAG_LEN];
        if (pread_full(fd, std::span<std::uint8_t>(tag, sizeof tag), c.offset + body, path) <
            sizeof tag)
            throw ValueError("truncated_v2_chunk");
        // The tag is checked only after the last piece, so the zero count and the kept ciphertext
        // are provisional until here; a mismatch throws and no summary is returned.
        if (keep == Keep::Ciphertext)
            cipher.check_end(ByteView(tag, sizeof tag));
        else
            cipher.open_end(ByteView(tag, sizeof tag));
        s.plain_len = body;
        s.trailing_zeros = zeros;
        s.input_pos = c.offset + c.ct_len;
        return s;
    }
};

FrameChecker::FrameChecker(const File& container, std::uint64_t first_frame, std::uint64_t end,
                           const FrameCipher& cipher, unsigned workers, std::size_t piece,
                           Keep keep)
    : state_(std::make_unique<State>(container, first_frame, end, piece, keep)) {
    State& s = *state_;
    workers = std::max(1U, workers);
    // Both vectors are complete before the pool exists, because workers index them without a lock
    // and a growing vector could move its elements. Landings are sized from s.piece, the value
    // already raised to at least 1.
    for (unsigned i = 0; i < workers; ++i) {
        s.ciphers.push_back(cipher.clone());
        if (keep == Keep::Nothing) s.landings.emplace_back(s.piece);
    }
    // The callbacks hold a reference to the State, which stays at one heap address and resets the
    // pool before its other members go.
    s.pool.emplace(
        workers, kPipelineDepth, [&s] { return s.take(); },
        [&s](unsigned worker, State::Claim& c) { return s.open(worker, c); });
}

FrameChecker::~FrameChecker() = default;

std::optional<FrameSummary> FrameChecker::next() {
    return state_->pool->next();
}

void FrameChecker::recycle(LargeBytes&& buffer) {
    // With Keep::Nothing no worker calls take_buffer(), so a stored buffer would never be used;
    // one without capacity would save no allocation.
    if (state_->keep != Keep::Ciphertext || buffer.capacity() == 0) return;
    MutexLock lock(state_->spare_m);
    state_->spare.push_back(std::move(buffer));
}

}  // namespace vdr::internal
