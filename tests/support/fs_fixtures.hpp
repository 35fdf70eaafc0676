// Test support: special files and owner names for archive fixtures.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vdr::test {

void make_fifo(const std::string& path);
// A bound Unix socket file (the socket itself is closed again).
void make_socket(const std::string& path);
void make_symlink(const std::string& target, const std::string& path);
void make_hardlink(const std::string& existing, const std::string& path);
void make_dir(const std::string& path);
// How many entries `dir` holds (0 when it cannot be listed).
[[nodiscard]] std::size_t entries_in(const std::string& dir);
// Sets a file's modification time (seconds and nanoseconds), not following links.
void set_mtime(const std::string& path, long sec, long nsec);
[[nodiscard]] struct stat lstat_of(const std::string& path);
// Name of a user or group, empty when it has none.
[[nodiscard]] std::string user_name_of(unsigned uid);
[[nodiscard]] std::string group_name_of(unsigned gid);
[[nodiscard]] bool running_as_root();

// A kernel attribute file that announces more bytes than it delivers (its
// size says 4096, a read gives a few bytes), when the system has one.
struct ShortReadingFile {
    std::string path;
    std::string readable;  // what a read delivers
};
[[nodiscard]] std::optional<ShortReadingFile> short_reading_kernel_file();

// Lowers the largest file this process may write, for one scope: a write
// past it fails with EFBIG (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace vdr::test
