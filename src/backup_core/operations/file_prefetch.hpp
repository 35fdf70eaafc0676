// Reads small regular files ahead of the archive writer, on the workers of an
// ordered pool, so that opening and reading the next files overlaps with
// archiving the current one. Only the easy case is taken: a file the manifest saw as a
// regular file with one name, still that file when opened, and small. Every
// other file is left to the writer's general way, in the same order.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/crypto/crypto.hpp"
#include "backup_core/platform/parent_dir_cache.hpp"
#include "backup_core/platform/path_list.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "backup_core/stream/ordered_pool.hpp"

namespace vdr::internal {

struct PrefetchedFile {
    bool taken = false;                      // false: the writer archives the file itself
    struct stat status {};                   // of the open handle, before reading
    Bytes content;                           // what was read, at most status.st_size bytes
    bool complete = false;                   // all status.st_size bytes could be read
    std::optional<std::int64_t> size_after;  // the handle's size once read
};

class FilePrefetcher {
  public:
    static constexpr std::size_t kDefaultAhead = 256;

    // `seen` has one element per file (or is empty). Files larger than
    // `max_file_size` are not taken. Files go over in batches of consecutive
    // files, read by `readers` threads at once and handed out in list order;
    // about `max_ahead` files and `max_bytes` bytes of content (by the sizes
    // seen) are read ahead of the writer. The readers obey the cancellation
    // token of the thread that makes the prefetcher, between files.
    FilePrefetcher(const PathList& files, const std::vector<SeenFile>& seen,
                   std::size_t max_file_size = 1 << 20, std::size_t max_ahead = kDefaultAhead,
                   std::size_t max_bytes = 16 << 20, unsigned readers = 2);
    ~FilePrefetcher();
    FilePrefetcher(const FilePrefetcher&) = delete;
    FilePrefetcher& operator=(const FilePrefetcher&) = delete;

    // The next file's result, in list order; raises what a reading thread
    // met (out of memory, the cancellation) in the place of the files it
    // could not read, and again at every later call. Called once per file.
    [[nodiscard]] PrefetchedFile next();
    // Gives a content buffer back for another file (optional).
    void recycle(Bytes&& buffer);

    static constexpr std::size_t kBatchFiles = 32;
    // The most files read before the writer asks for them, with the defaults:
    // the batches waiting and the one the writer is going through.
    static constexpr std::size_t kMostFilesAhead = kDefaultAhead + kBatchFiles;

  private:
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
    static constexpr std::size_t kSpareCapacity = 16384;  // larger buffers are not kept

    // Consecutive files [first, first + count), read by one reader.
    struct Batch {
        std::size_t first = 0;
        std::size_t count = 0;
        std::vector<Bytes> buffers;  // spare buffers for its files
        // Reused from batch to batch: freeing on the writer what a reader
        // allocated contends with that reader for its allocator's lock.
        std::vector<PrefetchedFile> items;
        std::exception_ptr error;  // met after `items`: nothing is read after it
    };

    [[nodiscard]] static std::size_t batches_ahead(std::size_t max_ahead) noexcept;
    // On the pool's workers: the next batch (takes are serialized), its files.
    [[nodiscard]] std::optional<Batch> take();
    [[nodiscard]] Batch read(unsigned reader, Batch& batch);

    const PathList& files_;
    const std::vector<SeenFile>& seen_;
    const std::size_t max_file_size_;
    const std::size_t batch_files_;
    const std::size_t batch_bytes_;
    const std::size_t max_batches_;

    // The takes' side (one at a time).
    std::size_t next_file_ = 0;         // first file no reader has taken
    std::atomic<bool> failed_{false};   // a batch failed: no more takes
    std::vector<ParentDirCache> dirs_;  // one per reader
    Mutex spare_m_;
    std::vector<Bytes> spare_ VDR_GUARDED_BY(spare_m_);  // buffers given back, for the readers
    std::vector<std::vector<PrefetchedFile>> spare_items_ VDR_GUARDED_BY(spare_m_);

    // The writer's side, no lock.
    std::vector<PrefetchedFile> taken_;
    std::size_t taken_pos_ = 0;  // the next of taken_ to hand out
    std::vector<Bytes> returned_;
    std::exception_ptr error_;  // handed out once, raised again at every call

    std::optional<OrderedPool<Batch, Batch>> pool_;  // last: stopped first
};

}  // namespace vdr::internal
