/*
 * Gathers path text helpers and thin wrappers over file system calls. The text helpers work on the
 * string alone, except that a relative path is completed with the working directory. The others
 * either throw, return an errno or stay quiet, so the caller has to know which kind it is using.
 */
#include "backup_core/platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace fs = std::filesystem;

namespace vdr {

namespace {

// An absolute path with no empty, "." or ".." component and no final "/":
// normalizing it changes nothing.
bool already_normal(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    std::size_t start = 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part also covers a final "/": "/a/" leaves nothing after its last slash and is
        // refused.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

std::string abs_normalize(std::string_view path) {
    // The common case skips the building of a filesystem path.
    if (already_normal(path)) return std::string(path);
    fs::path p{std::string(path)};
    if (!p.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) throw_errno("repertoire courant", ec.value());
        p = cwd / p;
    }
    // Normalizing keeps a final "/", and "/a/b/.." becomes "/a/", so the slash is stripped
    // afterwards.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b//" gives "b"; "/" alone gives an empty name.
    auto pos = path.rfind('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string parent_dir(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto pos = path.rfind('/');
    if (pos == std::string_view::npos) return ".";
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

std::string stem_of(std::string_view path) {
    std::string name = base_name(path);
    auto dot = name.rfind('.');
    // A leading dot starts the name, not an extension: ".conf" stays whole, while "a.tar.gz" gives
    // "a.tar".
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string join_path(std::string_view a, std::string_view b) {
    std::string out(a);
    // An empty first part also gets the slash, so "" and "b" give "/b".
    if (out.empty() || out.back() != '/') out += '/';
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    out += b;
    return out;
}

std::string backslash_to_slash(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

bool path_exists(const std::string& path, bool follow) {
    struct stat st {};
    // With lstat a dangling link counts as existing. Any failure, a refused access included,
    // answers false.
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error is ignored if the folder stands there after all, for instance because another
    // process made it meanwhile.
    if (ec && !is_directory(path)) throw_errno("creation du dossier " + path, ec.value());
}

std::vector<std::string> make_dirs_reporting(const std::string& path) noexcept {
    std::vector<std::string> created;
    // Building strings can throw. Folders made before that are still returned, so that they can be
    // removed later.
    try {
        std::vector<std::string> missing;  // innermost first
        // Climbs until an existing folder is met. With only "/a" present, "/a/b/c" collects
        // "/a/b/c" then "/a/b", and the loop below creates them in reverse.
        for (std::string p = abs_normalize(path); !path_exists(p, true);) {
            missing.push_back(p);
            const std::string up = parent_dir(p);
            // "/" is its own parent; without this test the climb would not end there.
            if (up == p) break;
            p = up;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) == 0) {
                created.push_back(*it);
            } else if (errno != EEXIST) {
                // EEXIST does not come here: that folder is left out of the list and the deeper
                // ones are still tried.
                break;
            }
        }
    } catch (...) {
        // the caller's own creation reports the failure
    }
    return created;
}

void remove_created_dirs(const std::vector<std::string>& created) noexcept {
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        if (::rmdir(it->c_str()) != 0) return;
}

int publish_file_exclusive(const std::string& from, const std::string& to,
                           PublishMethod first) noexcept {
    // Tells "this method does not exist here" from a real failure: only the former leads to the
    // next method.
    const auto unsupported = [](int err) {
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return true;
        // One value with ENOTSUP on Linux, another elsewhere.
        return err == EOPNOTSUPP;
    };
    if (first == PublishMethod::exclusive_rename) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        // EEXIST is returned at once, since falling back would not free the name.
        if (!unsupported(errno)) return errno;
#elif defined(__APPLE__)
        if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
        if (!unsupported(errno)) return errno;
#endif
    }
    if (first != PublishMethod::placeholder) {
        // A second name, then the first one removed: link() never replaces.
        if (::link(from.c_str(), to.c_str()) == 0) {
            (void)::unlink(from.c_str());
            return 0;
        }
        // EPERM is how link() reports a file system without hard links, and EMLINK a file with too
        // many; both leave the placeholder to try.
        if (errno != EPERM && errno != EMLINK && !unsupported(errno)) return errno;
    }
    // No hard links either: the name is taken first by an empty file of ours,
    // which the rename then replaces.
    const int placeholder =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL fails with EEXIST if anything holds the name, a dangling link included.
    if (placeholder < 0) return errno;
    (void)::close(placeholder);
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    // Saved before unlink(), which may overwrite errno.
    const int err = errno;
    (void)::unlink(to.c_str());
    return err;
}

void sync_directory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno("ouverture du dossier " + dir, errno);
    // EINVAL means that the file system cannot sync a folder, which is tolerated.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        throw_errno("synchronisation du dossier " + dir, errno);
}

void remove_tree_noexcept(const std::string& path) noexcept {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace vdr
