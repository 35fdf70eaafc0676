// Byte streams over POSIX file descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backup_core/platform/background_sync.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace vdr {

class OutputStream {
  public:
    virtual ~OutputStream() = default;
    // Writes every byte or throws.
    virtual void write(std::span<const std::uint8_t> data) = 0;
};

class InputStream {
  public:
    virtual ~InputStream() = default;
    // Reads up to buf.size() bytes; fewer only at the end. 0 means end of stream.
    [[nodiscard]] virtual std::size_t read(std::span<std::uint8_t> buf) = 0;
    // Bytes consumed from the start of the underlying stream.
    [[nodiscard]] virtual std::uint64_t position() const = 0;
    // Reads up to `max` bytes and hands them out as a view, valid until the
    // next read; empty at the end. A stream that already holds the bytes in
    // memory hands them out where they are; others read into `scratch`.
    [[nodiscard]] virtual std::span<const std::uint8_t> read_view(
        std::size_t max, std::vector<std::uint8_t>& scratch) {
        if (scratch.size() < max) scratch.resize(max);
        return {scratch.data(), read(std::span<std::uint8_t>(scratch.data(), max))};
    }
};

// A file opened for reading or writing. Errors throw IoError with a French description.
class File final : public OutputStream, public InputStream {
  public:
    File() = default;
    File(File&&) noexcept = default;
    // The background flusher of the file replaced stops before its descriptor closes.
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            syncer_.reset();
            fd_ = std::move(other.fd_);
            path_ = std::move(other.path_);
            pos_ = other.pos_;
            eager_writeback_ = other.eager_writeback_;
            writeback_from_ = other.writeback_from_;
            syncer_ = std::move(other.syncer_);
        }
        return *this;
    }
    ~File() override = default;
    [[nodiscard]] static File open_read(const std::string& path);
    // Creates (or empties) a file for writing; mode applies when it is created.
    [[nodiscard]] static File create_truncate(const std::string& path, int mode = 0644);
    // Creates a new file, failing when one exists (O_EXCL).
    [[nodiscard]] static File create_new(const std::string& path, int mode = 0600);
    // Takes over a descriptor opened elsewhere; `path` names it in messages.
    [[nodiscard]] static File adopt(UniqueFd fd, std::string path) {
        return File(std::move(fd), std::move(path));
    }

    void write(std::span<const std::uint8_t> data) override;
    [[nodiscard]] std::size_t read(std::span<std::uint8_t> buf) override;
    [[nodiscard]] std::uint64_t position() const override { return pos_; }

    void seek(std::uint64_t offset);
    [[nodiscard]] std::uint64_t size() const;
    void sync();
    // Closes and reports a failed close (delayed write errors).
    void close();
    // Stops the background flusher and hands the descriptor over, unclosed.
    [[nodiscard]] UniqueFd release_descriptor() noexcept;
    // Hints the kernel that the file is read from start to end once.
    void advise_sequential() noexcept;
    // From now on, starts the disk write of what was written every few MiB
    // (without waiting for it), and flushes it to stable storage every few
    // tens of MiB on a thread of its own, so that a final sync() finds little
    // left to do. sync() also raises what a background flush met.
    void start_writeback_as_written();

    [[nodiscard]] bool is_open() const noexcept { return static_cast<bool>(fd_); }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

  private:
    File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
    std::uint64_t pos_ = 0;
    bool eager_writeback_ = false;
    std::uint64_t writeback_from_ = 0;        // first byte whose write-out was not asked for
    std::unique_ptr<BackgroundSync> syncer_;  // last: stopped before the descriptor closes
};

// Writes all of `data` to `fd`, adding to `written` as it goes; raises
// IoError naming `path`.
void write_all(int fd, std::span<const std::uint8_t> data, const std::string& path,
               std::uint64_t& written);
// Writes all of `data` to `fd` at `offset` (the file position does not move);
// raises IoError naming `path`.
void write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                  const std::string& path);
// Reads until `buf` is full or the end is reached; raises IoError naming `path`.
[[nodiscard]] std::size_t read_full(int fd, std::span<std::uint8_t> buf, const std::string& path);
// The same from `offset` (the file position does not move).
[[nodiscard]] std::size_t pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t offset,
                                     const std::string& path);

// Reads a whole small file; throws IoError.
[[nodiscard]] std::string read_file_text(const std::string& path);

}  // namespace vdr
