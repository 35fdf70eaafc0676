#include "backup_core/operations/file_prefetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "backup_core/platform/parent_dir_cache.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {
namespace {

bool may_take(const SeenFile& seen) noexcept {
    return S_ISREG(seen.mode) && seen.nlink == 1;
}

// The writer's handle checks: the file the manifest saw, still a regular
// file, and here also with one name only. `buffer` is reused for the content.
PrefetchedFile read_one(ParentDirCache& dirs, const std::string& path, const SeenFile& seen,
                        std::size_t max_file_size, Bytes buffer) {
    PrefetchedFile out;
    if (!may_take(seen)) return out;
    struct stat st {};
    const UniqueFd fd = open_expected_regular(dirs.locate(path), seen.dev, seen.ino, st);
    if (!fd || st.st_nlink != 1 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > max_file_size)
        return out;
    out.status = st;
    out.content = std::move(buffer);
    out.content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.content.size()) {
        const ssize_t n = ::read(fd.get(), out.content.data() + got, out.content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shrank since it was opened, or a read failed
        got += static_cast<std::size_t>(n);
    }
    out.complete = got == out.content.size();
    out.content.resize(got);
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0) out.size_after = after.st_size;
    out.taken = true;
    return out;
}

}  // namespace

FilePrefetcher::FilePrefetcher(const std::vector<std::string>& files,
                               const std::vector<SeenFile>& seen, std::size_t max_file_size,
                               std::size_t max_ahead, std::size_t max_bytes, unsigned readers)
    : files_(files),
      seen_(seen),
      max_file_size_(max_file_size),
      batch_files_(std::clamp<std::size_t>(max_ahead, 1, kBatchFiles)),
      max_batches_(std::max<std::size_t>(1, max_ahead / batch_files_)),
      max_bytes_(max_bytes),
      cancel_(current_cancellation()) {
    for (unsigned i = 0; i < std::max(1U, readers); ++i)
        threads_.emplace_back([this] {
            const WorkerCancellation scope(cancel_);
            run();
        });
}

FilePrefetcher::~FilePrefetcher() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t FilePrefetcher::batch_length(std::size_t first) const {
    std::size_t n = 0;
    std::size_t bytes = 0;
    while (first + n < files_.size() && n < batch_files_ && bytes < kBatchBytes) {
        if (first + n < seen_.size() && may_take(seen_[first + n]) && seen_[first + n].size > 0)
            bytes += std::min(static_cast<std::size_t>(seen_[first + n].size), max_file_size_);
        ++n;
    }
    return n;
}

// A reader takes the next batch of consecutive files, reads it without the
// lock, and marks it ready; the writer takes whole batches in file order.
// Each side wakes the other only when it is asleep: a thread hand-over per
// file would cost more than a small file.
void FilePrefetcher::run() {
    ParentDirCache dirs;
    for (;;) {
        Batch* batch = nullptr;
        std::size_t first = 0;
        std::size_t count = 0;
        std::vector<Bytes> buffers;
        {
            std::unique_lock lock(m_);
            ++readers_waiting_;
            room_.wait(lock, [&] {
                return stop_ || next_file_ >= files_.size() ||
                       (batches_.size() < max_batches_ && planned_bytes_ < max_bytes_);
            });
            --readers_waiting_;
            if (stop_ || next_file_ >= files_.size()) return;
            first = next_file_;
            count = batch_length(first);
            next_file_ += count;
            batch = &batches_.emplace_back();  // a deque keeps its elements in place
            for (std::size_t i = first; i < first + count; ++i)
                if (i < seen_.size() && may_take(seen_[i]) && seen_[i].size > 0)
                    batch->planned +=
                        std::min(static_cast<std::size_t>(seen_[i].size), max_file_size_);
            planned_bytes_ += batch->planned;
            while (buffers.size() < count && !spare_.empty()) {
                buffers.push_back(std::move(spare_.back()));
                spare_.pop_back();
            }
        }
        std::deque<PrefetchedFile> items;
        std::exception_ptr error;
        try {
            for (std::size_t i = first; i < first + count; ++i) {
                throw_if_cancelled();  // the files after it would be thrown away
                Bytes buffer;
                if (!buffers.empty()) {
                    buffer = std::move(buffers.back());
                    buffers.pop_back();
                }
                items.push_back(i < seen_.size() ? read_one(dirs, files_[i], seen_[i],
                                                            max_file_size_, std::move(buffer))
                                                 : PrefetchedFile{});
            }
        } catch (...) {
            error = std::current_exception();  // out of memory, or cancelled
        }
        bool wake = false;
        {
            std::lock_guard lock(m_);
            batch->items = std::move(items);
            batch->error = error;
            batch->ready = true;
            wake = writer_waiting_ && batch == &batches_.front();
        }
        if (wake) filled_.notify_one();
    }
}

PrefetchedFile FilePrefetcher::next() {
    if (taken_.empty()) {
        bool wake = false;
        {
            std::unique_lock lock(m_);
            for (auto& b : returned_)
                if (spare_.size() < max_batches_ * batch_files_) spare_.push_back(std::move(b));
            returned_.clear();
            writer_waiting_ = true;
            filled_.wait(lock, [&] {
                return (!batches_.empty() && batches_.front().ready) ||
                       (batches_.empty() && next_file_ >= files_.size());
            });
            writer_waiting_ = false;
            if (batches_.empty()) throw std::logic_error("more files asked for than listed");
            Batch& front = batches_.front();
            taken_ = std::move(front.items);
            const std::exception_ptr error = front.error;
            planned_bytes_ -= front.planned;
            // A failed batch keeps its place: the files read before the failure
            // are handed out, then the failure, again at every later call.
            if (!error || taken_.empty()) {
                if (error) std::rethrow_exception(error);
                batches_.pop_front();
            } else {
                front.planned = 0;
            }
            wake = readers_waiting_ > 0;
        }
        if (wake) room_.notify_all();
    }
    PrefetchedFile item = std::move(taken_.front());
    taken_.pop_front();
    return item;
}

void FilePrefetcher::recycle(Bytes&& buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kSpareCapacity) return;
    buffer.clear();
    returned_.push_back(std::move(buffer));
}

}  // namespace vdr::internal
