/*
 * Reads and writes whole buffers over POSIX descriptors, which may transfer less than asked. Two
 * loops carry the retries, and the free functions plug read, write, pread or pwrite into them.
 * File adds a running position on top, which also decides when write-out starts and what the
 * background flusher is told. That flusher works on File's own descriptor, so close() and
 * release_descriptor() stop it before the descriptor leaves the object.
 */
#include "backup_core/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup_core/platform/errors.hpp"

namespace vdr {

namespace {
// Flushing every 64 MiB keeps the final flush short without many calls.
constexpr std::uint64_t kBackgroundSyncStep = std::uint64_t{64} << 20;
}  // namespace

File File::open_read(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno("lecture de " + path, errno);
    return File(std::move(fd), path);
}

File File::create_truncate(const std::string& path, int mode) {
    // With O_NOFOLLOW a symbolic link as the last path component makes the open fail, so the
    // link's target is not emptied.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throw_errno("ecriture de " + path, errno);
    return File(std::move(fd), path);
}

File File::create_new(const std::string& path, int mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throw_errno("creation de " + path, errno);
    return File(std::move(fd), path);
}

namespace {

// The one write loop: `put` writes some of what is left at `done` bytes in.
template <class Put>
void write_loop(std::span<const std::uint8_t> data, const std::string& path, Put put) {
    // If `put` takes 60 of 100 bytes, the next turn offers the remaining 40 with `done` at 60.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = put(data.data() + done, data.size() - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("ecriture de " + path, errno);
        }
        // A write of zero bytes sets no errno and would repeat forever, so it is raised as EIO.
        if (n == 0) throw_errno("ecriture de " + path, EIO);
        done += static_cast<std::size_t>(n);
    }
}

// The one read loop; stops at the end of the file.
template <class Get>
std::size_t read_loop(std::span<std::uint8_t> buf, const std::string& path, Get get) {
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = get(buf.data() + got, buf.size() - got, got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("lecture de " + path, errno);
        }
        // The end of the file is not an error: the caller learns of it from a count below
        // buf.size().
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

void write_all(int fd, std::span<const std::uint8_t> data, const std::string& path,
               std::uint64_t& written) {
    write_loop(data, path, [&](const std::uint8_t* p, std::size_t n, std::size_t) {
        const ssize_t r = ::write(fd, p, n);
        // Counted per call, so when a later write throws, `written` still includes the bytes that
        // went out before it.
        if (r > 0) written += static_cast<std::uint64_t>(r);
        return r;
    });
}

void write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                  const std::string& path) {
    write_loop(data, path, [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
        // `done` shifts the offset after a partial write: with offset 100 and 40 bytes written,
        // the rest goes to 140.
        return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
    });
}

std::size_t pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t offset,
                       const std::string& path) {
    return read_loop(buf, path, [&](std::uint8_t* p, std::size_t n, std::size_t got) {
        return ::pread(fd, p, n, static_cast<off_t>(offset + got));
    });
}

std::size_t read_full(int fd, std::span<std::uint8_t> buf, const std::string& path) {
    return read_loop(buf, path,
                     [&](std::uint8_t* p, std::size_t n, std::size_t) { return ::read(fd, p, n); });
}

void File::write(std::span<const std::uint8_t> data) {
    write_all(fd_.get(), data, path_, pos_);
#ifdef SYNC_FILE_RANGE_WRITE
    constexpr std::uint64_t kWritebackStep = 8u << 20;
    // With writes of 3 MiB from position 0, the third reaches 9 MiB and starts the write-out of
    // bytes 0 to 9 MiB; the next one waits until position 17 MiB or beyond.
    if (eager_writeback_ && pos_ >= writeback_from_ + kWritebackStep) {
        // Only starts the write-out; errors surface at sync() and close().
        (void)::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_),
                                static_cast<off_t>(pos_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
        writeback_from_ = pos_;
    }
#endif
    if (syncer_) syncer_->written(pos_);
}

void File::start_writeback_as_written() {
    eager_writeback_ = true;
    // A repeated call keeps the flusher already running.
    if (!syncer_) syncer_ = std::make_unique<BackgroundSync>(fd_.get(), path_, kBackgroundSyncStep);
}

std::size_t File::read(std::span<std::uint8_t> buf) {
    const std::size_t got = read_full(fd_.get(), buf, path_);
    pos_ += got;
    return got;
}

void File::seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        throw_errno("positionnement dans " + path_, errno);
    // Set only once lseek has succeeded, so a failed seek leaves the recorded position as it was.
    pos_ = offset;
}

std::uint64_t File::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_errno("taille de " + path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void File::sync() {
    if (syncer_) syncer_->finish();
    // Still needed after the flusher has finished: it covers whatever no background flush has
    // reached.
    if (::fsync(fd_.get()) != 0) throw_errno("synchronisation de " + path_, errno);
}

void File::close() {
    // The flusher goes first: once the descriptor is closed, its number may be reused for another
    // file.
    syncer_.reset();
    // Ownership is given up before closing, so a failed close that throws is not followed by a
    // second close in the destructor. EINTR is not retried, because on Linux the descriptor is
    // already gone by then.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno("fermeture de " + path_, errno);
}

UniqueFd File::release_descriptor() noexcept {
    syncer_.reset();
    return std::move(fd_);
}

void File::advise_sequential() noexcept {
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

std::string read_file_text(const std::string& path) {
    File f = File::open_read(path);
    std::string out;
    std::uint8_t buf[65536];
    for (;;) {
        // A file of 70000 bytes comes as 65536, then 4464, then 0, which ends the loop.
        std::size_t n = f.read(buf);
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), n);
    }
    return out;
}

}  // namespace vdr
