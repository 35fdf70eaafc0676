#include "backup_core/stream/frame_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/stream/chunk_stream.hpp"

namespace vdr::internal {

namespace {

std::size_t pread_full(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t offset,
                       const std::string& path) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("lecture de " + path, errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::size_t zeros_at_end(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = n;
    while (i > 0 && p[i - 1] == 0) --i;
    return n - i;
}

}  // namespace

struct FrameChecker::State {
    struct Result {
        FrameSummary summary;
        bool end = false;
        std::exception_ptr error;
    };

    const int fd;
    const std::string path;
    const std::uint64_t end;
    const std::size_t piece;

    std::mutex claim_m;             // taking the next frame: its length field
    std::uint64_t next_offset;      // guarded by claim_m
    std::uint64_t next_index = 0;   // guarded by claim_m
    bool over = false;              // guarded by claim_m: end or failure met

    std::mutex m;
    std::condition_variable cv;
    std::map<std::uint64_t, Result> done;
    std::size_t in_flight = 0;
    std::uint64_t next_out = 0;
    bool stop = false;
    bool finished = false;  // the caller's side
    std::vector<std::thread> workers;

    State(const File& f, std::uint64_t first, std::uint64_t e, std::size_t p)
        : fd(f.fd()), path(f.path()), end(e), piece(std::max<std::size_t>(p, 1)), next_offset(first) {}

    void stop_all() {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        for (auto& w : workers) w.join();
    }

    // Takes the next frame: false when there is none to open (its result,
    // the end or a failure, is in `r`).
    bool claim(std::uint64_t& index, std::uint64_t& offset, std::uint64_t& ct_len, Result& r) {
        std::lock_guard lock(claim_m);
        if (over) return false;
        index = next_index++;
        try {
            if (next_offset >= end) {
                r.end = over = true;
                r.summary.input_pos = next_offset;
                return false;
            }
            std::uint8_t len_bytes[4];
            const std::size_t got = pread_full(fd, len_bytes, 4, next_offset, path);
            if (got < 4) {  // 1 to 3 stray bytes are ignored
                r.end = over = true;
                r.summary.input_pos = next_offset + got;
                return false;
            }
            offset = next_offset + 4;
            ct_len = checked_frame_length(len_bytes, end > offset ? end - offset : 0);
            next_offset = offset + ct_len;
            r.summary.input_pos = next_offset;
            return true;
        } catch (...) {
            r.error = std::current_exception();
            over = true;
            return false;
        }
    }

    void open(FrameCipher& cipher, std::uint64_t index, std::uint64_t offset, std::uint64_t ct_len,
              Bytes& landing, FrameSummary& s) {
        if (ct_len < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
        const std::uint64_t body = ct_len - GCM_TAG_LEN;
        cipher.open_begin(index);
        std::uint64_t zeros = 0;
        for (std::uint64_t done_bytes = 0; done_bytes < body;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, body - done_bytes));
            if (pread_full(fd, landing.data(), n, offset + done_bytes, path) < n)
                throw ValueError("truncated_v2_chunk");
            cipher.open_update(ByteView(landing.data(), n), std::span<std::uint8_t>(landing.data(), n));
            const std::size_t z = zeros_at_end(landing.data(), n);
            zeros = z == n ? zeros + n : z;
            done_bytes += n;
        }
        std::uint8_t tag[GCM_TAG_LEN];
        if (pread_full(fd, tag, sizeof tag, offset + body, path) < sizeof tag)
            throw ValueError("truncated_v2_chunk");
        cipher.open_end(ByteView(tag, sizeof tag));
        s.plain_len = body;
        s.trailing_zeros = zeros;
    }

    void work(FrameCipher& cipher) {
        Bytes landing(piece);
        for (;;) {
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stop || in_flight < kPipelineDepth; });
                if (stop) break;
                ++in_flight;
            }
            Result r;
            std::uint64_t index = 0, offset = 0, ct_len = 0;
            if (claim(index, offset, ct_len, r)) {
                try {
                    open(cipher, index, offset, ct_len, landing, r.summary);
                } catch (...) {
                    r.error = std::current_exception();
                    std::lock_guard lock(claim_m);
                    over = true;
                }
            } else if (!r.end && !r.error) {
                std::lock_guard lock(m);  // another worker met the end or a failure
                --in_flight;
                break;
            }
            {
                std::lock_guard lock(m);
                done.emplace(index, std::move(r));
            }
            cv.notify_all();
        }
        secure_wipe(landing.data(), landing.size());
        cv.notify_all();
    }
};

FrameChecker::FrameChecker(const File& container, std::uint64_t first_frame, std::uint64_t end,
                           const FrameCipher& cipher, unsigned workers, std::size_t piece)
    : state_(std::make_unique<State>(container, first_frame, end, piece)) {
    std::vector<FrameCipher> ciphers;
    for (unsigned i = 0; i < std::max(1U, workers); ++i) ciphers.push_back(cipher.clone());
    State& s = *state_;
    try {
        for (auto& c : ciphers)
            s.workers.emplace_back([&s, own = std::move(c)]() mutable { s.work(own); });
    } catch (...) {
        s.stop_all();
        throw;
    }
}

FrameChecker::~FrameChecker() { state_->stop_all(); }

std::optional<FrameSummary> FrameChecker::next() {
    State& s = *state_;
    if (s.finished) return std::nullopt;
    State::Result r;
    {
        std::unique_lock lock(s.m);
        s.cv.wait(lock, [&] { return s.done.count(s.next_out) != 0; });
        auto it = s.done.find(s.next_out);
        r = std::move(it->second);
        s.done.erase(it);
        ++s.next_out;
        --s.in_flight;
    }
    s.cv.notify_all();
    if (r.error) {
        s.finished = true;
        std::rethrow_exception(r.error);
    }
    if (r.end) {
        s.finished = true;
        return std::nullopt;
    }
    return r.summary;
}

}  // namespace vdr::internal
