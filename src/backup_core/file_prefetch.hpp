// Reads small regular files ahead of the archive writer, on a thread of its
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

#include "backup_core/crypto.hpp"
#include "backup_core/tar_writer.hpp"

namespace vdr::internal {

struct PrefetchedFile {
    bool taken = false;          // false: the writer archives the file itself
    struct stat status {};       // of the open handle, before reading
    Bytes content;               // what was read, at most status.st_size bytes
    bool complete = false;       // all status.st_size bytes could be read
    std::optional<std::int64_t> size_after;  // the handle's size once read
};

class FilePrefetcher {
  public:
    static constexpr std::size_t kDefaultAhead = 256;

    // `seen` has one element per file (or is empty). Files larger than
    // `max_file_size` are not taken; at most `max_ahead` files and
    // `max_bytes` bytes of content wait at any time.
    FilePrefetcher(const std::vector<std::string>& files, const std::vector<SeenFile>& seen,
                   std::size_t max_file_size = 1 << 20, std::size_t max_ahead = kDefaultAhead,
                   std::size_t max_bytes = 16 << 20);
    ~FilePrefetcher();
    FilePrefetcher(const FilePrefetcher&) = delete;
    FilePrefetcher& operator=(const FilePrefetcher&) = delete;

    // The next file's result, in list order; raises what the reading thread
    // met (out of memory). Called once per file.
    [[nodiscard]] PrefetchedFile next();

  private:
    void run();

    const std::vector<std::string>& files_;
    const std::vector<SeenFile>& seen_;
    const std::size_t max_file_size_;
    const std::size_t max_ahead_;
    const std::size_t max_bytes_;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<PrefetchedFile> ready_;
    std::size_t ready_bytes_ = 0;
    bool stop_ = false;
    bool done_ = false;  // every file has its result queued
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace vdr::internal
