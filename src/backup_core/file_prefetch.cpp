/*
 * A reading thread walks the file list and queues one result per path, taken or not, while next()
 * hands them out in the same order to the caller. The mutex guards the queue, its byte count, the
 * two flags and the stored error; file reads run outside it. Both sides share one condition
 * variable, so each wait tests its own condition again.
 */
#include "backup_core/file_prefetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "backup_core/parent_dir_cache.hpp"
#include "backup_core/unique_fd.hpp"

namespace vdr::internal {
namespace {

// The writer's handle checks: the file the manifest saw, still a regular
// file, and here also with one name only.
PrefetchedFile read_one(ParentDirCache& dirs, const std::string& path, const SeenFile& seen,
                        std::size_t max_file_size) {
    PrefetchedFile out;
    if (!S_ISREG(seen.mode) || seen.nlink != 1) return out;
    struct stat st {};
    const UniqueFd fd = open_expected_regular(dirs.locate(path), seen.dev, seen.ino, st);
    if (!fd || st.st_nlink != 1 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > max_file_size)
        return out;
    out.status = st;
    out.content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.content.size()) {
        const ssize_t n = ::read(fd.get(), out.content.data() + got, out.content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shrank since it was opened, or a read failed
        got += static_cast<std::size_t>(n);
    }
    // Compared before the resize below, which would make the two sizes equal. An empty file is
    // complete without a read.
    out.complete = got == out.content.size();
    out.content.resize(got);
    struct stat after {};
    // The loop stops at the size seen on opening, so growth shows only here; the value stays unset
    // if fstat fails.
    if (::fstat(fd.get(), &after) == 0) out.size_after = after.st_size;
    out.taken = true;
    return out;
}

}  // namespace

FilePrefetcher::FilePrefetcher(const std::vector<std::string>& files,
                               const std::vector<SeenFile>& seen, std::size_t max_file_size,
                               std::size_t max_ahead, std::size_t max_bytes)
    : files_(files),
      seen_(seen),
      max_file_size_(max_file_size),
      max_ahead_(max_ahead == 0 ? 1 : max_ahead),
      max_bytes_(max_bytes) {
    // Started last, since run() uses the members at once. Both vectors are held by reference and
    // must outlive the thread.
    thread_ = std::thread([this] { run(); });
}

FilePrefetcher::~FilePrefetcher() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FilePrefetcher::run() {
    try {
        ParentDirCache dirs;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] {
                    // Tested before the next file's size is known: with a limit of 16 MiB and 15.5
                    // MiB queued, a 1 MiB file still enters, making 16.5.
                    return stop_ || (ready_.size() < max_ahead_ && ready_bytes_ < max_bytes_);
                });
                if (stop_) return;
            }
            PrefetchedFile item =
                i < seen_.size() ? read_one(dirs, files_[i], seen_[i], max_file_size_)
                                 : PrefetchedFile{};
            {
                std::lock_guard lock(m_);
                ready_bytes_ += item.content.size();
                ready_.push_back(std::move(item));
            }
            cv_.notify_all();
        }
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
    } catch (...) {
        std::lock_guard lock(m_);
        error_ = std::current_exception();
        cv_.notify_all();
    }
}

PrefetchedFile FilePrefetcher::next() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !ready_.empty() || error_ || done_; });
    // Results queued before a failure are delivered first; error_ stays set, so later calls throw
    // it again.
    if (ready_.empty()) {
        if (error_) std::rethrow_exception(error_);
        throw std::logic_error("more files asked for than listed");
    }
    PrefetchedFile item = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= item.content.size();
    lock.unlock();
    cv_.notify_all();
    return item;
}

}  // namespace vdr::internal
