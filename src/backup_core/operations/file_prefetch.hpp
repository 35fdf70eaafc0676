// Reads small regular files ahead of the archive writer, on threads of their
// own, so that opening and reading the next files overlaps with archiving
// the current one. Only the easy case is taken: a file the manifest saw as a
// regular file with one name, still that file when opened, and small. Every
// other file is left to the writer's general way, in the same order.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/crypto/crypto.hpp"
#include "backup_core/platform/cancellation.hpp"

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
    // seen) are read ahead of the writer.
    FilePrefetcher(const std::vector<std::string>& files, const std::vector<SeenFile>& seen,
                   std::size_t max_file_size = 1 << 20, std::size_t max_ahead = kDefaultAhead,
                   std::size_t max_bytes = 16 << 20, unsigned readers = 2);
    ~FilePrefetcher();
    FilePrefetcher(const FilePrefetcher&) = delete;
    FilePrefetcher& operator=(const FilePrefetcher&) = delete;

    // The next file's result, in list order; raises what a reading thread
    // met (out of memory) in the place of the files it could not read.
    // Called once per file.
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

    struct Batch {
        std::deque<PrefetchedFile> items;
        std::size_t planned = 0;  // bytes, by the sizes seen
        bool ready = false;
        std::exception_ptr error;
    };

    void run();
    // Under the lock: how many files from `first` the next batch takes.
    [[nodiscard]] std::size_t batch_length(std::size_t first) const;

    const std::vector<std::string>& files_;
    const std::vector<SeenFile>& seen_;
    const std::size_t max_file_size_;
    const std::size_t batch_files_;
    const std::size_t max_batches_;
    const std::size_t max_bytes_;
    const std::optional<CancellationToken> cancel_;  // of the operation, for the readers

    std::mutex m_;
    std::condition_variable room_;    // the reading threads wait here
    std::condition_variable filled_;  // the writer waits here
    std::deque<Batch> batches_;       // in file order; a reader fills its own
    std::size_t next_file_ = 0;       // first file no reader has taken
    std::size_t planned_bytes_ = 0;   // of the batches not yet handed out
    std::vector<Bytes> spare_;        // buffers given back, for the readers
    unsigned readers_waiting_ = 0;
    bool writer_waiting_ = false;
    bool stop_ = false;

    // The writer's side, no lock.
    std::deque<PrefetchedFile> taken_;
    std::vector<Bytes> returned_;

    std::vector<std::thread> threads_;
};

}  // namespace vdr::internal
