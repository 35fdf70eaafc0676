/*
 * Creates special files, links and folders for tests, and looks up metadata and owner names. The
 * calls that make or change a file turn a failure into an exception with the errno text, while the
 * name lookups and entries_in answer with an empty or zero value. FileSizeLimit alters the whole
 * process, so its scopes must nest and other threads feel them too.
 */
#include "support/fs_fixtures.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vdr::test {
namespace {
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}
}  // namespace

// The umask still applies: 0640 under umask 077 becomes 0600.
void make_fifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0640) != 0) fail("mkfifo " + path);
}

void make_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
    // throw.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the file on disk, and closing the descriptor does not remove it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fail("bind " + path);
    }
    ::close(fd);
}

void make_symlink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void make_hardlink(const std::string& existing, const std::string& path) {
    if (::link(existing.c_str(), path.c_str()) != 0) fail("link " + path);
}

void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) fail("mkdir " + path);
}

void set_mtime(const std::string& path, long sec, long nsec) {
    struct timespec ts[2];
    // Slot 0 is the access time and slot 1 the modification time, so both end up equal.
    ts[0].tv_sec = sec;
    ts[0].tv_nsec = nsec;
    ts[1].tv_sec = sec;
    ts[1].tv_nsec = nsec;
    if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        fail("utimensat " + path);
}

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("lstat " + path);
    return st;
}

// The record lies in static storage that a later lookup may overwrite, so the name is copied out.
std::string user_name_of(unsigned uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw && pw->pw_name ? pw->pw_name : "";
}

std::string group_name_of(unsigned gid) {
    const group* gr = ::getgrgid(gid);
    return gr && gr->gr_name ? gr->gr_name : "";
}

bool running_as_root() {
    return ::geteuid() == 0;
}

std::optional<ShortReadingFile> short_reading_kernel_file() {
    for (const char* p : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                          "/sys/kernel/profiling"}) {
        struct stat st {};
        if (::stat(p, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
        int fd = ::open(p, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        // Only a loop that ended at end of file (n == 0) counts; after a read error the short text
        // proves nothing and the next candidate is tried.
        if (n == 0 && text.size() < static_cast<std::size_t>(st.st_size))
            return ShortReadingFile{p, text};
    }
    return std::nullopt;
}

std::size_t entries_in(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // An error while advancing ends the loop and returns the count so far.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit");
    // Only the soft limit drops; keeping the hard one lets an unprivileged process raise it again.
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit");
}

// The limit goes back before the handler, so SIGXFSZ is still ignored while the low limit holds.
FileSizeLimit::~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &old_);
    (void)std::signal(SIGXFSZ, old_handler_);
}

}  // namespace vdr::test
