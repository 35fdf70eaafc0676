/*
 * Drives the rclone program to list, copy, move, delete, read and check files on remote storage.
 * Operations build an argument list and hand it to Rclone::run, which spawns the program, drains
 * its two outputs through pipes and returns a Run; failed then turns that record into an Outcome,
 * using the exit status and the error text. check_copy builds on the others: it compares sizes,
 * then a hash kept by the backend, and without one the content streamed back. The cancellation
 * token in the settings stops both a running rclone and the hashing of a local file.
 */
#include "plans/remote/rclone.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

// Passed on unchanged to the child, so remotes defined through RCLONE_CONFIG_ variables reach
// rclone.
extern char** environ;

namespace vdr::plans::remote {
namespace {

// Bounds both the error text kept for a run and a line still waiting for its newline, so a noisy
// child cannot grow memory without end.
constexpr std::size_t ERROR_LIMIT = std::size_t{64} * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative values, which a plain char gives for
    // bytes above 127 where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// A file name as a literal in rclone's filter patterns.
std::string filter_literal(std::string_view name) {
    // Puts a backslash before each pattern character: "a[1].orxh" becomes "a\[1\].orxh".
    std::string out;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The characters parse_remote accepts in a remote's name. A slash is not among them, so "/a:b" is
// not taken for a remote.
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
           c == '+' || c == '@' || c == ' ';
}

// Owns both ends of a pipe. A closed end is set to -1, so run can close the write ends early and
// the destructor closes only what is left.
class Pipe {
  public:
    Pipe() {
        // Close-on-exec keeps these descriptors out of the child, which receives only the copies
        // made for its standard streams.
        if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
    [[nodiscard]] int read_end() const { return fds_[0]; }
    [[nodiscard]] int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    std::array<int, 2> fds_{-1, -1};
};

// The first error message of rclone's output, on one line: the "msg" of an
// error record, else the last line that is not a record.
std::string first_error(std::string_view text) {
    // Holds the last line that is not a record; it is returned only when no error record with a
    // message turns up.
    std::string plain;
    std::size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 4096; ++lines) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (line.front() == '{') {
            // With exceptions off, a malformed record parses to a discarded value, which is not an
            // object and is skipped.
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.value("level", "") == "error" &&
                record.contains("msg") && record["msg"].is_string())
                return record["msg"].get<std::string>();
            continue;
        }
        plain = std::string(line);
    }
    // "2026/01/01 10:00:00 Failed to ...": the date and time are dropped.
    if (plain.size() > 20 && plain[4] == '/' && plain[7] == '/' && plain[13] == ':')
        plain.erase(0, 20);
    return plain;
}

// Writes lower-case digits, two for each byte: 0xAF gives "af". check_copy compares this text with
// remote hashes that stat_file has put in lower case.
std::string hex(const unsigned char* data, unsigned int n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A failed OpenSSL call leaves ok_ false for good, so finish returns nothing rather than a wrong
// hash. Call finish once, after the last add, since it ends the digest. The byte count lets
// check_copy compare lengths as well.
class Hasher {
  public:
    explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
    }
    void add(std::span<const char> data) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
        bytes_ += data.size();
    }
    [[nodiscard]] std::optional<std::string> finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return std::nullopt;
        return hex(out, n);
    }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

  private:
    MdCtx ctx_;
    bool ok_ = false;
    std::uint64_t bytes_ = 0;
};

// The hash of a local file, read once (absent: it cannot be read).
std::optional<std::string> local_hash(const std::string& path, const EVP_MD* md,
                                      const vdr::CancellationToken& cancel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Hasher h(md);
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {  // ends at the end of the file (a file of bounded size)
        // Checked before each block of at most 1 MiB. A cancelled read and a failed one both
        // return nothing; callers ask the token which it was.
        if (cancel.cancelled()) {
            ok = false;
            break;
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        // Zero is the end of the file; a negative count has already cleared ok, so no partial hash
        // is returned.
        if (n <= 0) break;
        h.add({buf.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return h.finish();
}

// Must know each hash name that check_copy can choose, since the result goes straight to the
// Hasher there.
const EVP_MD* digest_named(std::string_view name) {
    if (name == "sha256") return EVP_sha256();
    if (name == "sha1") return EVP_sha1();
    if (name == "md5") return EVP_md5();
    return nullptr;
}

}  // namespace

std::string_view cause_word(Cause cause) noexcept {
    // There is no default label, so a compiler can warn when a new Cause has no case here.
    switch (cause) {
        case Cause::None:
            return "none";
        case Cause::RcloneMissing:
            return "rclone_missing";
        case Cause::UnknownRemote:
            return "unknown_remote";
        case Cause::NotAFolder:
            return "remote_path_is_file";
        case Cause::NotFound:
            return "remote_not_found";
        case Cause::Unreachable:
            return "unreachable";
        case Cause::AuthRefused:
            return "auth_refused";
        case Cause::NoSpace:
            return "no_space";
        case Cause::Interrupted:
            return "interrupted";
        case Cause::CheckMismatch:
            return "check_mismatch";
        case Cause::Failed:
            return "remote_failed";
    }
    return "none";
}

std::string cause_text(Cause cause) {
    switch (cause) {
        case Cause::None:
            return "aucune erreur";
        case Cause::RcloneMissing:
            return "rclone est introuvable (installez le paquet « rclone »)";
        case Cause::UnknownRemote:
            return "distant inconnu de rclone (ni dans sa configuration, ni dans les variables "
                   "RCLONE_CONFIG_…)";
        case Cause::NotAFolder:
            return "le chemin distant est un fichier, pas un dossier";
        case Cause::NotFound:
            return "introuvable sur le distant";
        case Cause::Unreachable:
            return "distant injoignable";
        case Cause::AuthRefused:
            return "authentification refusée par le distant";
        case Cause::NoSpace:
            return "espace ou quota épuisé sur le distant";
        case Cause::Interrupted:
            return "transfert interrompu";
        case Cause::CheckMismatch:
            return "la copie distante ne correspond pas au conteneur local";
        case Cause::Failed:
            return "échec de rclone";
    }
    return "échec de rclone";
}

std::string RemotePath::text() const {
    return remote + ":" + path;
}

// Adds a slash only where one is needed: "a" with "b" gives "a/b", but an empty path gives "b" and
// not "/b", which some backends would read as an absolute path.
RemotePath RemotePath::child(std::string_view name) const {
    RemotePath out = *this;
    if (!out.path.empty() && out.path.back() != '/') out.path += '/';
    out.path += name;
    return out;
}

// "a/b/" gives "b", while "/" and an empty path give an empty name. stat relies on that to
// recognise a root.
std::string RemotePath::leaf() const {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "a/b" gives "a", "a" gives an empty path, and "/a" keeps its slash and gives "/".
RemotePath RemotePath::parent() const {
    RemotePath out = *this;
    while (out.path.size() > 1 && out.path.back() == '/') out.path.pop_back();
    const auto slash = out.path.rfind('/');
    if (slash == std::string::npos)
        out.path.clear();
    else
        out.path.erase(slash == 0 ? 1 : slash);
    return out;
}

// Splits at the first colon, so later colons belong to the path. "name:" is valid and means the
// remote's root, while a text starting with a colon is refused.
std::optional<RemotePath> parse_remote(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = text.substr(0, colon);
    // A leading dash would make rclone read the argument as an option.
    if (name.front() == '-' || name.front() == ' ' || name.back() == ' ') return std::nullopt;
    if (!std::all_of(name.begin(), name.end(), name_char)) return std::nullopt;
    const std::string_view path = text.substr(colon + 1);
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return RemotePath{std::string(name), std::string(path)};
}

Cause classify_failure(int exit_status, std::string_view error_text) {
    // The text is put in lower case once, so the phrases below must be written in lower case to
    // match.
    const std::string text = lower(error_text);
    // The phrase lists are tried in order and the first match wins: "403 Forbidden: quota
    // exceeded" gives AuthRefused, not NoSpace.
    if (contains_any(text, {"didn't find section in config file"})) return Cause::UnknownRemote;
    if (contains_any(text,
                     {"unable to authenticate", "401 unauthorized", "403 forbidden",
                      "authentication failed", "permission denied (publickey", "invalidaccesskeyid",
                      "signaturedoesnotmatch", "access denied", "invalid_grant", "unauthorized"}))
        return Cause::AuthRefused;
    if (contains_any(text,
                     {"no space left", "insufficient storage", "quota", "remaining disk space",
                      "disk full", "storage limit", "not enough space"}))
        return Cause::NoSpace;
    // Comes before the unreachable phrases, so "dial tcp: connection reset" counts as Interrupted
    // although it also contains "dial tcp".
    if (contains_any(text, {"connection lost", "connection reset", "broken pipe", "unexpected eof",
                            "use of closed network connection"}))
        return Cause::Interrupted;
    if (contains_any(text, {"connection refused", "no route to host", "network is unreachable",
                            "no such host", "i/o timeout", "connection timed out",
                            "couldn't connect", "dial tcp"}))
        return Cause::Unreachable;
    // The exit status decides only when no phrase matched. A child killed by a signal has -1 here
    // and gives Failed.
    switch (exit_status) {
        case 3:  // directory not found
        case 4:  // file not found
            return Cause::NotFound;
        case 7:  // fatal: more tries would not help (a suspended account, a quota)
            return Cause::NoSpace;
        default:
            return Cause::Failed;
    }
}

// Checks length and characters, not rclone's syntax. A timetable such as "08:00,512k 19:00,off"
// passes; a text with a leading dash does not.
bool plausible_bandwidth(std::string_view text) {
    if (text.empty() || text.size() > 256 || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':' || c == ',' ||
               c == '|' || c == '.' || c == '-' || c == ' ';
    });
}

// A fresh Run stands for a program that never started. The flags can overlap, so failed tests them
// in a fixed order.
struct Rclone::Run {
    bool spawned = false;
    bool cancelled = false;
    bool stopped = false;  // the output sink asked to stop
    int status = -1;       // the exit status; -1 killed by a signal
    std::string out;
    std::string err;
};

Rclone::Rclone(RcloneSettings settings) : settings_(std::move(settings)) {
    if (settings_.program.empty()) {
        const char* other = std::getenv("VDR_RCLONE");
        settings_.program = other != nullptr && other[0] != '\0' ? other : "rclone";
    }
}

Rclone::Run Rclone::run(const std::vector<std::string>& args,
                        const std::function<bool(std::span<const char>)>& out_sink,
                        std::size_t out_limit, bool transfer) const {
    Run r;
    std::vector<std::string> words = {settings_.program};
    words.insert(words.end(), args.begin(), args.end());
    // Errors only, as JSON records; never a question on a terminal.
    words.insert(words.end(), {"--use-json-log", "--log-level=ERROR", "--ask-password=false"});
    const bool stats = transfer && static_cast<bool>(settings_.progress);
    // The statistics are raised to ERROR level because the log level set above would drop anything
    // lower.
    if (stats) words.insert(words.end(), {"--stats=1s", "--stats-log-level=ERROR"});
    if (!settings_.bandwidth.empty()) words.push_back("--bwlimit=" + settings_.bandwidth);
    // argv points into the strings of words, so every option must be added before this, and words
    // must not change until the spawn.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    Pipe out_pipe;
    Pipe err_pipe;
    if (!out_pipe.ok() || !err_pipe.ok()) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so rclone reads end of file at once instead of waiting for someone
    // to type.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), STDERR_FILENO);
    // Its own process group: a Ctrl-C reaches VELDRAN, which stops it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    // Blocked and ignored signals survive an exec. The empty mask and the default actions make
    // sure that the SIGTERM sent below takes effect.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, settings_.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    out_pipe.close_write();
    err_pipe.close_write();
    if (spawned != 0) return r;
    r.spawned = true;

    std::vector<char> buf(std::size_t{256} * 1024);
    std::string pending;  // standard error's unfinished line
    bool out_open = true;
    bool err_open = true;
    bool killed = false;
    // Ends when rclone closes both outputs (it exits, or is stopped below).
    while (out_open || err_open) {
        // The signal is sent once, and the loop then keeps reading until rclone closes its
        // outputs. The cancelled flag stays false when only the sink or the size limit asked for
        // the stop, so failed can tell the cases apart.
        if (!killed && (settings_.cancel.cancelled() || r.stopped)) {
            r.cancelled = settings_.cancel.cancelled();
            ::kill(pid, SIGTERM);
            killed = true;
        }
        // A finished stream is given as -1, which poll skips.
        std::array<pollfd, 2> fds{pollfd{out_open ? out_pipe.read_end() : -1, POLLIN, 0},
                                  pollfd{err_open ? err_pipe.read_end() : -1, POLLIN, 0}};
        // The 200 ms limit lets the loop look at the cancellation token even while rclone writes
        // nothing.
        const int ready = ::poll(fds.data(), fds.size(), 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not only POLLIN: after a hang-up, read returns what is
            // left and then 0, which closes the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            const std::span<const char> chunk(buf.data(), static_cast<std::size_t>(n));
            if (i == 1) {
                take_error_text(r, pending, chunk, stats);
            } else if (out_sink) {
                // Once stopped, chunks are still read but dropped, so rclone cannot block on a
                // full pipe while it exits.
                if (!r.stopped && !out_sink(chunk)) r.stopped = true;
            } else if (r.out.size() < out_limit) {
                // The chunk is cut to the room left, and reaching the limit exactly is no error.
                // With a limit of 10 and chunks of 6 and 8 bytes, 6 and then 4 are kept; only a
                // third chunk sets stopped.
                r.out.append(chunk.data(), std::min(chunk.size(), out_limit - r.out.size()));
            } else {
                r.stopped = true;  // more than any answer VELDRAN asks for
            }
        }
    }
    // The added newline completes a last line that rclone left unfinished, so its message is not
    // lost.
    if (!pending.empty()) take_error_text(r, pending, std::span<const char>("\n", 1), stats);
    int status = 0;
    // Collects the child so that it does not stay a zombie; a signal that interrupts the wait only
    // starts it again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// rclone's standard error, line by line: its statistics records go to the
// progress callback, the rest (bounded) is kept for the failure's cause.
void Rclone::take_error_text(Run& r, std::string& pending, std::span<const char> chunk,
                             bool stats) const {
    // Chunks may break anywhere, so pending carries the unfinished line over: "ab" followed by
    // "c\nd" yields the line "abc" and leaves "d".
    pending.append(chunk.data(), chunk.size());
    std::size_t start = 0;
    for (;;) {  // each pass consumes one line of what was read
        const std::size_t end = pending.find('\n', start);
        if (end == std::string::npos) break;
        const std::string_view line(pending.data() + start, end - start);
        start = end + 1;
        // The plain text search avoids parsing records that cannot hold statistics.
        if (stats && line.starts_with("{") && line.find("\"stats\"") != std::string_view::npos) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.contains("stats") && record["stats"].is_object()) {
                const auto& st = record["stats"];
                // Read as signed, so that a negative count is seen and skipped below rather than
                // turned into a huge unsigned number.
                const std::int64_t done = st.value("bytes", std::int64_t{0});
                const std::int64_t total = st.value("totalBytes", std::int64_t{0});
                if (done >= 0 && total >= 0)
                    settings_.progress(static_cast<std::uint64_t>(done),
                                       static_cast<std::uint64_t>(total));
                // Statistics never enter r.err, where they would use up the bound and hide the
                // real error.
                continue;
            }
        }
        if (r.err.size() < ERROR_LIMIT) {
            r.err.append(line.substr(0, std::min(line.size(), ERROR_LIMIT - r.err.size())));
            r.err.push_back('\n');
        }
    }
    // Done after the loop because each line is a view into pending.
    pending.erase(0, start);
    // A line longer than any record is kept as far as the bound allows, and dropped.
    if (pending.size() > ERROR_LIMIT) {
        if (r.err.size() < ERROR_LIMIT) r.err.append(pending.substr(0, ERROR_LIMIT - r.err.size()));
        pending.clear();
    }
}

// The order matters: a cancelled child usually ends with a failing status too, and must be
// reported as Interrupted rather than by its error text. Success needs status 0 and no early stop.
Outcome Rclone::failed(const Run& r) const {
    if (!r.spawned) return {Cause::RcloneMissing, settings_.program};
    if (r.cancelled) return {Cause::Interrupted, "arrêt demandé"};
    if (r.status == 0 && !r.stopped) return {};
    std::string detail = first_error(r.err);
    if (detail.size() > 400) detail.resize(400);
    // A stopped run that still exited with 0 has no failure to classify, but its output is
    // incomplete, so it counts as Failed.
    const Cause cause =
        r.stopped && r.status == 0 ? Cause::Failed : classify_failure(r.status, r.err);
    return {cause, detail};
}

Outcome Rclone::list_remotes(std::vector<std::string>& names) const {
    names.clear();
    const Run r = run({"listremotes"});
    if (r.status != 0 || !r.spawned || r.cancelled) {
        Outcome o = failed(r);
        return o.ok() ? Outcome{Cause::Failed, {}} : o;
    }
    std::size_t start = 0;
    for (int lines = 0; start < r.out.size() && lines < 100000; ++lines) {
        std::size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        // rclone prints each remote as "name:"; without the colon it can be compared with
        // RemotePath::remote.
        if (!line.empty() && line.back() == ':') line.pop_back();
        if (!line.empty()) names.push_back(std::move(line));
    }
    return {};
}

// Looks up the remote's name first, so an unknown remote gets its own cause before any folder is
// asked for. A path that does not exist yet is accepted, a file at that path is not.
Outcome Rclone::check_destination(const RemotePath& folder) const {
    std::vector<std::string> names;
    if (Outcome o = list_remotes(names); !o.ok()) return o;
    // Remotes given by environment variables are listed in lower case.
    const std::string wanted = lower(folder.remote);
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return lower(n) == wanted; }))
        return {Cause::UnknownRemote, folder.remote};
    RemoteFile f;
    Outcome o = stat(folder, f);
    if (o.cause == Cause::NotFound) return {};  // made by the first copy
    if (!o.ok()) return o;
    if (!f.is_dir) return {Cause::NotAFolder, folder.text()};
    return {};
}

Outcome Rclone::stat(const RemotePath& file, RemoteFile& out) const {
    const Run r = run({"lsjson", "--stat", "--no-mimetype", file.text()});
    if (Outcome o = failed(r); !o.ok()) {
        // Some backends answer "directory not found" for a file below the
        // root: the folder above it tells.
        if (o.cause != Cause::NotFound || file.leaf().empty()) return o;
        std::string ignored;
        return stat_file(file, {}, out, ignored);
    }
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object()) return {Cause::Failed, "réponse illisible de rclone lsjson"};
    out.name = j.value("Name", std::string());
    out.is_dir = j.value("IsDir", false);
    const std::int64_t size = j.value("Size", std::int64_t{-1});
    // A negative or absent size is stored as 0, since the field is unsigned.
    out.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    return {};
}

// Lists the parent folder with a filter for this one name. An empty hash_kind asks for no hash.
// Success does not promise a hash: the string stays empty when the backend returns none, and the
// caller must test it.
Outcome Rclone::stat_file(const RemotePath& file, const std::string& hash_kind, RemoteFile& out,
                          std::string& hash) const {
    hash.clear();
    // The slash put before the pattern ties it to the listed folder itself, so it cannot match in
    // a subfolder. Folders are left out, so one of this name gives NotFound.
    std::vector<std::string> args = {"lsjson", "--files-only", "--no-mimetype", "--include",
                                     "/" + filter_literal(file.leaf())};
    if (!hash_kind.empty()) args.insert(args.end(), {"--hash-type", hash_kind});
    args.push_back(file.parent().text());
    const Run r = run(args);
    if (Outcome o = failed(r); !o.ok()) return o;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array()) return {Cause::Failed, "réponse illisible de rclone lsjson"};
    for (const auto& e : j) {
        // The name is compared again in full, so the answer does not rest on the filter alone.
        if (!e.is_object() || e.value("Name", std::string()) != file.leaf()) continue;
        out.name = file.leaf();
        out.is_dir = false;
        const std::int64_t size = e.value("Size", std::int64_t{-1});
        out.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
        if (!hash_kind.empty() && e.contains("Hashes") && e["Hashes"].is_object() &&
            e["Hashes"].contains(hash_kind) && e["Hashes"][hash_kind].is_string())
            hash = lower(e["Hashes"][hash_kind].get<std::string>());
        return {};
    }
    return {Cause::NotFound, file.text()};
}

Outcome Rclone::list(const RemotePath& folder, std::vector<RemoteFile>& out) const {
    out.clear();
    // An answer above 64 MiB stops the run and gives Failed, so a cut listing is never returned as
    // complete.
    const Run r = run({"lsjson", "--no-mimetype", "--no-modtime", folder.text()}, {}, 64u << 20);
    // A folder that does not exist yet counts as an empty one, in line with check_destination.
    if (Outcome o = failed(r); !o.ok()) return o.cause == Cause::NotFound ? Outcome{} : o;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array()) return {Cause::Failed, "réponse illisible de rclone lsjson"};
    for (const auto& e : j) {
        if (!e.is_object()) continue;
        RemoteFile f;
        f.name = e.value("Name", std::string());
        f.is_dir = e.value("IsDir", false);
        const std::int64_t size = e.value("Size", std::int64_t{-1});
        f.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
        if (!f.name.empty()) out.push_back(std::move(f));
    }
    return {};
}

// Runs as a transfer, so the progress callback receives its statistics. copyto takes the full name
// of the target, which may differ from the local name.
Outcome Rclone::upload(const std::string& local, const RemotePath& file) const {
    // Always sent: a file left there under this name is never taken for this one.
    return failed(run({"copyto", "--no-check-dest", local, file.text()}, {}, 1 << 20, true));
}

Outcome Rclone::move(const RemotePath& from, const RemotePath& to) const {
    return failed(run({"moveto", from.text(), to.text()}));
}

// deletefile removes a single file, whereas rclone's delete would empty a folder given by mistake.
Outcome Rclone::remove(const RemotePath& file) const {
    return failed(run({"deletefile", file.text()}));
}

// Unlike upload, this leaves rclone free to skip a local file that it already finds identical.
Outcome Rclone::download(const RemotePath& file, const std::string& local) const {
    return failed(run({"copyto", file.text(), local}, {}, 1 << 20, true));
}

// The output limit equals the count asked for, so a full answer does not trip it. A shorter file
// succeeds with fewer bytes, so callers must look at the size of out, which is filled even on
// failure.
Outcome Rclone::read_head(const RemotePath& file, std::uint64_t count, std::string& out) const {
    out.clear();
    const Run r = run({"cat", "--count", std::to_string(count), file.text()}, {},
                      static_cast<std::size_t>(count));
    out = r.out;
    return failed(r);
}

// Goes from cheap to costly: sizes, then the backend's hash, then a full read of the remote file.
// read_back, when given, tells the caller whether that last step was needed.
Outcome Rclone::check_copy(const std::string& local, const RemotePath& file,
                           bool* read_back) const {
    // Cleared first, so that every early return leaves it false.
    if (read_back != nullptr) *read_back = false;
    std::uint64_t local_size = 0;
    {
        const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {Cause::Failed, "conteneur local illisible : " + local};
        const off_t end = ::lseek(fd, 0, SEEK_END);
        ::close(fd);
        if (end < 0) return {Cause::Failed, "conteneur local illisible : " + local};
        local_size = static_cast<std::uint64_t>(end);
    }
    RemoteFile remote_file;
    if (Outcome o = stat(file, remote_file); !o.ok()) return o;
    // A difference in size settles the matter before anything is hashed or downloaded.
    if (remote_file.is_dir || remote_file.size != local_size)
        return {Cause::CheckMismatch, "taille distante " + std::to_string(remote_file.size) +
                                          " octets, locale " + std::to_string(local_size)};

    // The hash the backend keeps, when VELDRAN can compute it too.
    std::string kind;
    {
        const Run r = run({"backend", "features", file.parent().text()});
        if (Outcome o = failed(r); !o.ok()) return o;
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        if (j.is_object() && j.contains("Hashes") && j["Hashes"].is_array()) {
            // Tries the strongest hash first and keeps the first match: a backend listing "md5"
            // and "sha1" gets "sha1". With none of the three, kind stays empty and the content is
            // read back.
            for (const char* wanted : {"sha256", "sha1", "md5"}) {
                for (const auto& h : j["Hashes"])
                    if (h.is_string() && h.get<std::string>() == wanted && kind.empty())
                        kind = wanted;
            }
        }
    }
    if (!kind.empty()) {
        // The local file is hashed while the remote hashes its copy.
        auto local_digest = std::async(std::launch::async, [&] {
            return local_hash(local, digest_named(kind), settings_.cancel);
        });
        RemoteFile again;
        std::string remote_hash;
        Outcome asked = stat_file(file, kind, again, remote_hash);
        // Waits for the hashing thread before any return, since its lambda refers to local
        // variables of this function.
        const auto mine = local_digest.get();
        if (!asked.ok()) return asked;
        // A backend may support a hash yet hold none for this file; control then falls through to
        // the read back.
        if (!remote_hash.empty()) {
            if (!mine)
                return settings_.cancel.cancelled()
                           ? Outcome{Cause::Interrupted, "arrêt demandé"}
                           : Outcome{Cause::Failed, "conteneur local illisible : " + local};
            if (*mine != remote_hash)
                return {Cause::CheckMismatch,
                        kind + " distant " + remote_hash + ", local " + *mine};
            return {};
        }
    }

    // No hash: the remote file is read back and compared.
    if (read_back != nullptr) *read_back = true;
    // Hashed afresh with SHA-256, the digest also used for the remote stream, as any earlier local
    // digest may be of another kind.
    const auto mine = local_hash(local, EVP_sha256(), settings_.cancel);
    if (!mine)
        return settings_.cancel.cancelled()
                   ? Outcome{Cause::Interrupted, "arrêt demandé"}
                   : Outcome{Cause::Failed, "conteneur local illisible : " + local};
    Hasher theirs(EVP_sha256());
    const Run r = run({"cat", file.text()}, [&](std::span<const char> chunk) {
        theirs.add(chunk);
        // Returns false as soon as the stream is longer than the local file, which makes run stop
        // rclone instead of downloading the rest.
        return theirs.bytes() <= local_size;
    });
    // Tested before failed, which would report this deliberate stop as a failure of rclone instead
    // of a mismatch.
    if (theirs.bytes() > local_size)
        return {Cause::CheckMismatch, "le fichier distant est plus long que le conteneur local"};
    if (Outcome o = failed(r); !o.ok()) return o;
    const auto read = theirs.finish();
    // A missing digest, a length that differs or a hash that differs each count as a mismatch, so
    // a stream that ends early is never accepted.
    if (!read || theirs.bytes() != local_size || *read != *mine)
        return {Cause::CheckMismatch, "le contenu relu du distant diffère du conteneur local"};
    return {};
}

}  // namespace vdr::plans::remote
