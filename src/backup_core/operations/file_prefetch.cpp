#include "backup_core/operations/file_prefetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "backup_core/platform/cancellation.hpp"
#include "backup_core/platform/parent_dir_cache.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {
namespace {

bool may_take(const SeenFile& seen) noexcept {
    return S_ISREG(seen.mode) && seen.nlink == 1;
}

// The writer's handle checks: the file the manifest saw, still a regular
// file, and here also with one name only. `buffer` is reused for the content.
PrefetchedFile read_one(ParentDirCache& dirs, const PathList& files, std::size_t i,
                        const SeenFile& seen, std::size_t max_file_size, Bytes buffer) {
    PrefetchedFile out;
    if (!may_take(seen)) return out;
    struct stat st {};
    const UniqueFd fd = open_expected_regular(dirs.locate(files.folder(i), files.name(i).data()),
                                              seen.dev, seen.ino, st);
    if (!fd || st.st_nlink != 1 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > max_file_size)
        return out;
    out.status = st;
    out.content = std::move(buffer);
    // One byte more than the size seen: a read that comes back short at that
    // size has met the end of the file, so no status is needed afterwards
    // unless the file turns out to have grown.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (out.content.size() < size + 1) out.content.resize(size + 1);
    std::size_t got = 0;
    for (;;) {
        const std::size_t want = size + 1 - got;
        const ssize_t n = ::read(fd.get(), out.content.data() + got, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shrank since it was opened, or a read failed
        got += static_cast<std::size_t>(n);
        if (got > size || (static_cast<std::size_t>(n) < want && got == size)) break;
    }
    out.complete = got >= size;
    if (got == size) {
        out.size_after = st.st_size;  // its end met where the status put it
    } else {  // grew or shrank while read: its size now, as a status gives it
        struct stat after {};
        if (::fstat(fd.get(), &after) == 0) out.size_after = after.st_size;
        got = std::min(got, size);
    }
    out.content.resize(got);
    out.taken = true;
    return out;
}

}  // namespace

// Batches of `kBatchFiles` files (fewer when `max_ahead` is smaller) waiting
// for the writer; they share the byte budget: whole batches of kBatchBytes
// with the defaults.
std::size_t FilePrefetcher::batches_ahead(std::size_t max_ahead) noexcept {
    return std::max<std::size_t>(1, max_ahead / std::clamp<std::size_t>(max_ahead, 1, kBatchFiles));
}

FilePrefetcher::FilePrefetcher(const PathList& files, const std::vector<SeenFile>& seen,
                               std::size_t max_file_size, std::size_t max_ahead,
                               std::size_t max_bytes, unsigned readers)
    : files_(files),
      seen_(seen),
      max_file_size_(max_file_size),
      batch_files_(std::clamp<std::size_t>(max_ahead, 1, kBatchFiles)),
      batch_bytes_(std::clamp<std::size_t>(max_bytes / batches_ahead(max_ahead), 1, kBatchBytes)),
      max_batches_(batches_ahead(max_ahead)),
      dirs_(std::max(1U, readers)) {
    pool_.emplace(
        std::max(1U, readers), max_batches_, [this] { return take(); },
        [this](unsigned reader, Batch& batch) { return read(reader, batch); });
}

FilePrefetcher::~FilePrefetcher() {
    pool_.reset();  // stops the readers after their current batch and joins them
}

// The next batch: consecutive files up to batch_files_ files and about
// batch_bytes_ bytes by the sizes seen, with spare buffers for them.
std::optional<FilePrefetcher::Batch> FilePrefetcher::take() {
    if (next_file_ >= files_.size() || failed_.load()) return std::nullopt;
    Batch batch;
    batch.first = next_file_;
    std::size_t bytes = 0;
    while (next_file_ < files_.size() && batch.count < batch_files_ && bytes < batch_bytes_) {
        if (next_file_ < seen_.size() && may_take(seen_[next_file_]) && seen_[next_file_].size > 0)
            bytes += std::min(static_cast<std::size_t>(seen_[next_file_].size), max_file_size_);
        ++next_file_;
        ++batch.count;
    }
    MutexLock lock(spare_m_);
    if (!spare_items_.empty()) {
        batch.items = std::move(spare_items_.back());
        spare_items_.pop_back();
    }
    batch.items.reserve(batch.count);
    while (batch.buffers.size() < batch.count && !spare_.empty()) {
        batch.buffers.push_back(std::move(spare_.back()));
        spare_.pop_back();
    }
    return batch;
}

// Reads a batch's files in order. A failure (out of memory, the
// cancellation) ends the batch after the files read before it, and the input.
FilePrefetcher::Batch FilePrefetcher::read(unsigned reader, Batch& batch) {
    ParentDirCache& dirs = dirs_[reader];
    try {
        for (std::size_t i = batch.first; i < batch.first + batch.count; ++i) {
            throw_if_cancelled();  // the files after it would be thrown away
            Bytes buffer;
            if (!batch.buffers.empty()) {
                buffer = std::move(batch.buffers.back());
                batch.buffers.pop_back();
            }
            batch.items.push_back(i < seen_.size() ? read_one(dirs, files_, i, seen_[i],
                                                              max_file_size_, std::move(buffer))
                                                   : PrefetchedFile{});
        }
    } catch (...) {
        batch.error = std::current_exception();
        failed_.store(true);
    }
    return std::move(batch);
}

PrefetchedFile FilePrefetcher::next() {
    if (taken_pos_ == taken_.size()) {
        if (error_) std::rethrow_exception(error_);
        {
            MutexLock lock(spare_m_);
            for (auto& b : returned_)
                if (spare_.size() < max_batches_ * batch_files_) spare_.push_back(std::move(b));
            if (taken_.capacity() != 0 && spare_items_.size() < max_batches_ + 1) {
                taken_.clear();
                spare_items_.push_back(std::move(taken_));
            }
        }
        returned_.clear();
        taken_.clear();
        taken_pos_ = 0;
        std::optional<Batch> batch;
        try {
            batch = pool_->next();
        } catch (...) {
            error_ = std::current_exception();
            throw;
        }
        if (!batch) throw std::logic_error("more files asked for than listed");
        taken_ = std::move(batch->items);
        // The files read before a failure are handed out, then the failure.
        error_ = batch->error;
        if (taken_.empty() && error_) std::rethrow_exception(error_);
    }
    return std::move(taken_[taken_pos_++]);
}

void FilePrefetcher::recycle(Bytes&& buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kSpareCapacity) return;
    // Kept at its full capacity, so that the next file fills it without
    // clearing it first.
    buffer.resize(buffer.capacity());
    returned_.push_back(std::move(buffer));
}

}  // namespace vdr::internal
