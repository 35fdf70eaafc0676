/*
 * Loads and saves the backup plans and their run states as one JSON file, and supplies the file
 * lock, atomic write and folder creation that this needs. Reads and changes both pass through
 * PlanStore::update, which takes the lock, parses the file, lets a callback alter the entries in
 * memory and writes them only if the callback returns true. Text that does not parse comes back as
 * a Damaged state and leads to a rename, while a file that cannot be opened or written raises
 * PlanStoreError. The lock lasts until the write is over, so no change starts from stale entries.
 */
#include "plans/plan_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vdr::plans {
namespace {

using Json = nlohmann::ordered_json;

// A relative or empty value counts as unset, so the result never depends on the current directory.
std::string env_absolute(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return {};
    return v;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string errno_text(int err) {
    return std::strerror(err);
}

enum class Read { Missing, Ok, Damaged };

struct FileRead {
    Read state = Read::Missing;
    PlanBook book;
    std::string problem;
};

// Missing means no file at all. Any other file starts as Damaged and becomes Ok only once the
// whole text has parsed. An access error throws instead, so that a permission problem does not get
// a good file moved aside.
FileRead read_book(const std::string& file) {
    FileRead r;
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the regular file test below and counts
    // as damaged.
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return r;
        throw PlanStoreError("fichier des plans inaccessible : " + file + " (" + errno_text(errno) +
                             ")");
    }
    r.state = Read::Damaged;
    if (!S_ISREG(st.st_mode)) {
        r.problem = "ce n'est pas un fichier ordinaire";
        return r;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PlanStoreError("fichier des plans illisible : " + file);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const Json j = Json::parse(text.str());
        if (!j.is_object()) throw std::invalid_argument("la racine n'est pas un objet");
        const auto plans = j.find("plans");
        if (plans == j.end() || !plans->is_array())
            throw std::invalid_argument("la liste « plans » manque");
        const Json state = j.value("state", Json::object());
        for (const auto& p : *plans) {
            PlanEntry e;
            e.plan = plan_from_json(p);
            // States are keyed by plan name, so two plans of one name could not keep separate
            // states; the whole file is refused.
            if (r.book.find(e.plan.name) != nullptr)
                throw std::invalid_argument("plan en double : " + e.plan.name);
            if (state.is_object()) {
                if (const auto s = state.find(e.plan.name); s != state.end())
                    e.state = state_from_json(*s);
            }
            r.book.entries.push_back(std::move(e));
        }
        r.state = Read::Ok;
    } catch (const std::exception& e) {
        // Drops the entries read before the failure, so the caller never sees half a list.
        r.book = {};
        r.problem = e.what();
    }
    return r;
}

// The state object is rebuilt from the entries, so the state of a removed plan goes with it. The
// damage notice is not written.
std::string book_text(const PlanBook& book) {
    Json j = Json::object();
    j["version"] = 1;
    Json plans = Json::array();
    Json state = Json::object();
    for (const auto& e : book.entries) {
        plans.push_back(to_json(e.plan));
        Json s = to_json(e.state);
        if (!s.empty()) state[e.plan.name] = s;
    }
    j["plans"] = plans;
    j["state"] = state;
    // The replace handler swaps invalid UTF-8, as a path may hold, for a substitute character; the
    // default handler would throw.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string config_folder() {
    std::string base = env_absolute("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string home = env_absolute("HOME");
        if (home.empty()) throw PlanStoreError("ni XDG_CONFIG_HOME ni HOME ne sont définis");
        base = home + "/.config";
    }
    return base + "/veldran";
}

std::string default_plans_file() {
    return config_folder() + "/plans.json";
}

// The pointer leads into the entries vector, so adding or removing entries can invalidate it.
PlanEntry* PlanBook::find(std::string_view name) {
    for (auto& e : entries)
        if (e.plan.name == name) return &e;
    return nullptr;
}

const PlanEntry* PlanBook::find(std::string_view name) const {
    for (const auto& e : entries)
        if (e.plan.name == name) return &e;
    return nullptr;
}

void make_folders(const std::string& path) {
    if (path.empty() || path == "/" || path == ".") return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw PlanStoreError("n'est pas un dossier : " + path);
    }
    make_folders(parent_of(path));
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw PlanStoreError("impossible de créer le dossier " + path + " (" + errno_text(errno) +
                             ")");
}

std::optional<FileLock> FileLock::acquire(const std::string& path, bool wait) {
    make_folders(parent_of(path));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw PlanStoreError("impossible d'ouvrir le verrou " + path + " (" + errno_text(errno) +
                             ")");
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The lock belongs to this open descriptor, so a second acquire in the same process is
        // kept out too.
        if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
        if (errno != EINTR) break;
    }
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (!wait && err == EWOULDBLOCK) return std::nullopt;
    throw PlanStoreError("impossible de verrouiller " + path + " (" + errno_text(err) + ")");
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    // Keeps the moved-from object's destructor from closing the descriptor, which would release
    // the lock.
    other.fd_ = -1;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// The temporary name is fixed, so callers must not write one path at the same time; update ensures
// this with its lock. Data is flushed before the rename, so a crash cannot leave the final name on
// unwritten content.
void write_file_atomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw PlanStoreError("écriture impossible : " + tmp + " (" + errno_text(errno) + ")");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw PlanStoreError("écriture impossible : " + tmp + " (" + errno_text(err) + ")");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw PlanStoreError("écriture impossible : " + tmp + " (" + errno_text(err) + ")");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw PlanStoreError("impossible de remplacer " + path + " (" + errno_text(err) + ")");
    }
    const int dir = ::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

PlanStore::PlanStore(std::string file, const Clock* clock)
    : file_(std::move(file)), clock_(clock) {}

PlanBook PlanStore::load() const {
    return update([](PlanBook&) { return false; });
}

PlanBook PlanStore::load_if_present() const {
    struct stat st {};
    // Tested before load, because taking the lock would create the folder and the lock file.
    if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) return {};
    return load();
}

PlanBook PlanStore::update(const std::function<bool(PlanBook&)>& change) const {
    // The lock sits on a sibling file because each write replaces the plans file by rename, and a
    // lock on it would stay with the old inode.
    const auto lock = FileLock::acquire(file_ + ".lock", true);
    FileRead r = read_book(file_);
    if (r.state == Read::Damaged) {
        // Kept aside under a name of its own, never overwritten.
        static const SystemClock system;
        const Clock& clock = clock_ != nullptr ? *clock_ : system;
        std::string aside = file_ + ".damaged-" + compact_stamp(clock.local(clock.now()));
        // A second damaged file within the same second gets the suffix "-2", then "-3".
        for (int n = 2; ::access(aside.c_str(), F_OK) == 0 && n < 1000; ++n)
            aside = file_ + ".damaged-" + compact_stamp(clock.local(clock.now())) + "-" +
                    std::to_string(n);
        if (::rename(file_.c_str(), aside.c_str()) != 0)
            throw PlanStoreError("fichier des plans illisible (" + r.problem +
                                 ") et impossible à mettre de côté : " + file_);
        r.book.damage_notice = "Le fichier des plans " + file_ + " était illisible (" + r.problem +
                               ") ; il a été conservé sous " + aside +
                               " et la liste des plans repart de zéro.";
    }
    // After damage the book is empty here. If the callback declines, no plans file is created, and
    // the next load finds none and carries no notice.
    if (change(r.book)) write_file_atomically(file_, book_text(r.book));
    return r.book;
}

}  // namespace vdr::plans
