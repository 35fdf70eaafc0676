#include "plans/rclone_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp hands children the
// current environment, including what setenv changed.
extern char** environ;

namespace vdr::test {
namespace {

// Runs argv, answers its standard output; standard error goes to `err_fd` (-1: /dev/null).
std::string capture(const std::vector<std::string>& words, int* status = nullptr) {
    std::vector<char*> argv;
    // posix_spawnp takes mutable char pointers, so the words are copied. The copy must not be
    // resized once argv points into it.
    std::vector<std::string> copy = words;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the descriptor made by dup2
    // does not carry the flag, so the child holds the pipe only as its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed right after this. While it stayed open, the read loop would
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        for (;;) {  // until the child closes its output
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    // The wait comes after the reading: a child with more output than the pipe holds would
    // otherwise block on its write while the parent blocked here.
    int st = -1;
    if (rc == 0)
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    // An exit code is reported as 0 to 255; a failed spawn or a death by signal gives -1.
    if (status != nullptr) *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold for a
    // non-ASCII byte, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose an unused port; getsockname then reads back which one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: a failed socket() skips the other two calls, and getsockname is only
    // asked after a successful bind.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string rclone_obscure(const std::string& text) {
    // The text is an argument of its own and no shell is involved, so spaces and quotes need no
    // escaping. If rclone cannot be spawned the result is empty.
    std::string out = capture({"rclone", "obscure", text});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

EnvPairs rclone_base_env(const std::string& scratch) {
    // The configuration and the cache both live under `scratch`, so a run neither reads nor fills
    // the user's own.
    write_file(scratch + "/rclone.conf", "");
    return {{"RCLONE_CONFIG", scratch + "/rclone.conf"},
            {"RCLONE_RETRIES", "1"},
            {"RCLONE_LOW_LEVEL_RETRIES", "1"},
            {"RCLONE_CONTIMEOUT", "10s"},
            {"RCLONE_TIMEOUT", "30s"},
            {"XDG_CACHE_HOME", scratch + "/cache"}};
}

// Only prepares keys; nothing runs until start(). Because the keys are made here, a server stopped
// and started again keeps the same host key and still accepts the same user key.
RemoteServer::RemoteServer(Kind kind, std::string root, std::string scratch, std::string user,
                           std::string password)
    : kind_(kind),
      root_(std::move(root)),
      scratch_(std::move(scratch)),
      user_(std::move(user)),
      password_(std::move(password)) {
    if (kind_ != Kind::Webdav) {
        // A throw-away host key (and, for sshd, the user's key pair).
        (void)capture(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", scratch_ + "/host_key"});
    }
    if (kind_ == Kind::Sshd) {
        (void)capture(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", scratch_ + "/user_key"});
        // The public half becomes the one accepted key, and remote_env() hands out the path of the
        // private half.
        std::ifstream pub(scratch_ + "/user_key.pub");
        std::string line;
        std::getline(pub, line);
        write_file(scratch_ + "/authorized_keys", line + "\n");
    }
}

RemoteServer::~RemoteServer() {
    stop();
}

// Each failure path leaves pid_ at -1, so running() is false whenever this returns false.
bool RemoteServer::start() {
    stop();
    port_ = free_port();
    const std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> words;
    std::string ready;  // what its log says once it listens
    switch (kind_) {
        case Kind::Sftp:
            words = {"rclone",
                     "serve",
                     "sftp",
                     root_,
                     "--addr",
                     addr,
                     "--user",
                     user_,
                     "--pass",
                     password_,
                     "--key",
                     scratch_ + "/host_key",
                     "--dir-cache-time",
                     "0s",
                     "--use-json-log",
                     "--config",
                     scratch_ + "/serve.conf"};
            // The text includes the new port, so it matches only the announcement for this
            // address.
            ready = "listening on " + addr;
            break;
        case Kind::Webdav:
            words = {"rclone",
                     "serve",
                     "webdav",
                     root_,
                     "--addr",
                     addr,
                     "--user",
                     user_,
                     "--pass",
                     password_,
                     "--dir-cache-time",
                     "0s",
                     "--use-json-log",
                     "--config",
                     scratch_ + "/serve.conf"};
            ready = "started on http://" + addr;
            break;
        case Kind::Sshd: {
            // Written at each start because the port changes. sshd keeps the first value it reads
            // for most keywords, so lines from sshd_extra, placed last, add settings rather than
            // replace those above.
            write_file(scratch_ + "/sshd_config",
                       "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                           scratch_ + "/host_key\nAuthorizedKeysFile " + scratch_ +
                           "/authorized_keys\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nPermitRootLogin "
                           "prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                           "Subsystem sftp internal-sftp\n" +
                           sshd_extra);
            ::mkdir("/run/sshd", 0755);  // the privilege separation folder sshd asks for
            // -D keeps sshd in the foreground, so pid_ is the server itself and not a parent that
            // exits; -e sends its log to standard error, hence into the pipe.
            words = {"/usr/sbin/sshd", "-D", "-e", "-f", scratch_ + "/sshd_config"};
            ready = "listening on 127.0.0.1 port " + std::to_string(port_);
            break;
        }
    }
    write_file(scratch_ + "/serve.conf", "");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one pipe, so the ready line is found whichever of them the server uses.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        // The pid is unspecified after a failed spawn, and stop() and running() both rely on it.
        pid_ = -1;
        ::close(fds[0]);
        return false;
    }
    // Waits for the line that says it listens: at most 30 s, or the end of its output.
    log_.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Waking at least once a second lets the loop check its deadline even when the server
        // prints nothing; a timeout or an interrupted poll just goes round again.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        log_.append(buf, static_cast<std::size_t>(n));
        // The whole log is searched, not just the last chunk, since the line may be split between
        // two reads.
        up = log_.find(ready) != std::string::npos;
    }
    // The pipe stays open until it stops (a Go program dies of a write to a
    // closed standard error); the little it writes later fits in the pipe.
    log_fd_ = fds[0];
    // log_fd_ is already set here, so stop() closes the pipe as well as killing the child. log_
    // keeps its text for a test to print.
    if (!up) stop();
    return up;
}

// May be called repeatedly or before any start(). port_ is left alone, so remote_env() still names
// the address of the stopped server.
void RemoteServer::stop() {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    // kill() with 0 or -1 would signal a whole process group or every process it may reach, so
    // this guard has to come first.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

EnvPairs RemoteServer::remote_env(const std::string& name, const std::string& password) const {
    // The name "nas" gives the prefix RCLONE_CONFIG_NAS_, and so RCLONE_CONFIG_NAS_TYPE.
    const std::string p = "RCLONE_CONFIG_" + upper(name) + "_";
    const std::string host = "127.0.0.1";
    switch (kind_) {
        case Kind::Sftp:
            // rclone expects the password in its obscured form. Passing another `password` makes a
            // remote that logs in with the wrong one.
            return {{p + "TYPE", "sftp"},
                    {p + "HOST", host},
                    {p + "PORT", std::to_string(port_)},
                    {p + "USER", user_},
                    {p + "PASS", rclone_obscure(password.empty() ? password_ : password)}};
        case Kind::Webdav:
            return {{p + "TYPE", "webdav"},
                    {p + "URL", "http://" + host + ":" + std::to_string(port_) + "/"},
                    {p + "USER", user_},
                    {p + "PASS", rclone_obscure(password.empty() ? password_ : password)}};
        case Kind::Sshd:
            // Key login only: the `password` argument has no effect for this kind.
            return {{p + "TYPE", "sftp"},
                    {p + "HOST", host},
                    {p + "PORT", std::to_string(port_)},
                    {p + "USER", user_},
                    {p + "KEY_FILE", scratch_ + "/user_key"}};
    }
    return {};
}

std::string wait_for_entry(const std::string& folder,
                           const std::function<bool(const std::string&)>& match,
                           std::uint64_t bytes) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return {};
    // The watch is set before the first scan, so an entry created between a scan and the poll
    // still leaves an event. A missing folder gives -1, which skips the loop and returns "" at
    // once.
    const int wd = inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CREATE);
    std::string found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (wd >= 0 && found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename();
            std::error_code size_ec;
            // An entry can vanish between the listing and the size query. file_size then returns
            // the largest value, which would pass the comparison, so the error is tested too.
            if (match(name) && e.file_size(size_ec) >= bytes && !size_ec) found = name;
        }
        if (!found.empty()) break;
        pollfd p{fd, POLLIN, 0};
        // Events serve only to wake the loop; they are drained and the folder is scanned again. A
        // timeout rescans as well, so a change not watched for, such as a rename, is noticed
        // within about a second.
        if (::poll(&p, 1, 1000) > 0) {
            alignas(inotify_event) char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    ::close(fd);
    return found;
}

bool wait_for_file(const std::string& folder, const std::string& name, std::uint64_t bytes) {
    return !wait_for_entry(
                folder, [&](const std::string& n) { return n == name; }, bytes)
                .empty();
}

ScopedEnvPairs::ScopedEnvPairs(const EnvPairs& pairs) {
    for (const auto& [k, v] : pairs) {
        const char* old = std::getenv(k.c_str());
        // The flag tells an unset variable from one set to the empty string. The old value is
        // copied before setenv, which may invalidate the pointer from getenv.
        previous_.push_back({k, {old != nullptr, old != nullptr ? old : ""}});
        ::setenv(k.c_str(), v.c_str(), 1);
    }
}

ScopedEnvPairs::~ScopedEnvPairs() {
    // Reverse order matters for a repeated key: if K is set to 1 and then to 2, undoing gives 1
    // first and then the original value.
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
        if (it->second.first)
            ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

}  // namespace vdr::test
