#include "backup_core/archive/staging_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::internal {

namespace {

// Links followed in one walk before giving up (the kernel's own limit).
constexpr int kMaxLinks = 40;

// Names looked at in one walk, links' targets included: a path can hold
// about 2048 of them, and a few links on the way add their own. A walk that
// needs more is crafted (links climbing down and up a deep folder) and is
// refused, so that the work per member stays bounded.
constexpr std::size_t kMaxWalkSteps = 8192;

std::string read_link_at(int dirfd, const std::string& name) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n < 0) throw_errno("lecture du lien " + name, errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

UniqueFd open_dir_at(int dirfd, const std::string& name) {
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_errno("ouverture du dossier " + name, errno);
    return fd;
}

}  // namespace

std::vector<std::string> split_parts(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

std::optional<struct stat> stat_at(int dirfd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    throw_errno("examen de " + name, errno);
}

StagingTree::StagingTree(const std::string& root)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_) throw_errno("ouverture du dossier " + root, errno);
}

UniqueFd StagingTree::dup_fd(int fd) {
    UniqueFd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!cur) throw_errno("duplication d'un descripteur", errno);
    return cur;
}

UniqueFd StagingTree::walk(std::span<const std::string> parts, Walk mode) {
    std::vector<std::string> stack;  // real folders from the root
    return walk_from(dup_fd(root_.get()), stack, parts, mode);
}

UniqueFd StagingTree::walk_from(UniqueFd cur, std::vector<std::string>& stack,
                                std::span<const std::string> parts, Walk mode,
                                bool* followed_link) {
    std::deque<std::string> queue(parts.begin(), parts.end());
    int links = 0;
    std::size_t steps = 0;
    bool lexical = false;  // Check: past a missing part or a non-folder
    while (!queue.empty()) {
        if (++steps > kMaxWalkSteps) throw ValueError(kUnsafeMember);
        ++steps_;
        std::string part = std::move(queue.front());
        queue.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (stack.empty()) throw ValueError(kUnsafeMember);
            stack.pop_back();
            // Every folder on the stack was opened as a real folder from its
            // parent, so its ".." is that parent: no walk from the root again.
            if (!lexical) cur = open_dir_at(cur.get(), "..");
            continue;
        }
        if (lexical) {
            stack.push_back(std::move(part));
            continue;
        }
        auto st = stat_at(cur.get(), part);
        if (st && S_ISLNK(st->st_mode)) {
            if (++links > kMaxLinks) throw ValueError(kUnsafeMember);
            if (followed_link != nullptr) *followed_link = true;
            std::string target = read_link_at(cur.get(), part);
            if (target.empty() || target.front() == '/') throw ValueError(kUnsafeMember);
            auto tparts = split_parts(target);
            if (tparts.size() > kMaxWalkSteps) throw ValueError(kUnsafeMember);
            queue.insert(queue.begin(), tparts.begin(), tparts.end());
            continue;
        }
        if (!st || !S_ISDIR(st->st_mode)) {
            if (mode == Walk::Check) {
                lexical = true;
                stack.push_back(std::move(part));
                continue;
            }
            if (st) throw_errno("ouverture du dossier " + part, ENOTDIR);
            if (mode == Walk::Existing) throw_errno("ouverture du dossier " + part, ENOENT);
            if (::mkdirat(cur.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                throw_errno("creation du dossier " + part, errno);
        }
        cur = open_dir_at(cur.get(), part);
        stack.push_back(std::move(part));
    }
    if (mode == Walk::Check) return {};
    return cur;
}

int StagingTree::holder(std::span<const std::string> parts) {
    auto folder = parts.first(parts.empty() ? 0 : parts.size() - 1);
    std::string key;
    for (const auto& p : folder) {
        key += p;
        key += '/';
    }
    if (cached_ && key == cached_key_) return cached_fd_.get();
    // A folder below the cached one is walked from there: a deep tree
    // unpacked folder by folder costs one step per folder, not its depth.
    std::vector<std::string> stack;
    UniqueFd fd;
    if (cached_ && key.starts_with(cached_key_)) {
        stack = cached_stack_;
        fd =
            walk_from(dup_fd(cached_fd_.get()), stack, folder.subspan(cached_parts_), Walk::Create);
    } else {
        fd = walk_from(dup_fd(root_.get()), stack, folder, Walk::Create);
    }
    cached_ = false;
    cached_fd_ = std::move(fd);
    cached_key_ = std::move(key);
    cached_stack_ = std::move(stack);
    cached_parts_ = folder.size();
    cached_ = true;
    return cached_fd_.get();
}

UniqueFd StagingTree::open_existing_dir(std::span<const std::string> parts) {
    std::string key;
    for (const auto& p : parts) {
        key += p;
        key += '/';
    }
    // Folders are often opened one after the other along one branch (the
    // attributes applied deepest first): start from the last one opened.
    std::vector<std::string> stack;
    bool linked = false;
    UniqueFd fd;
    if (opened_ && key == opened_key_) {
        fd = dup_fd(opened_fd_.get());
        stack = opened_stack_;
        linked = opened_linked_;
    } else if (opened_ && key.starts_with(opened_key_)) {
        stack = opened_stack_;
        linked = opened_linked_;
        fd = walk_from(dup_fd(opened_fd_.get()), stack, parts.subspan(opened_parts_),
                       Walk::Existing, &linked);
    } else if (opened_ && !opened_linked_ && opened_key_.starts_with(key)) {
        // Reached without a link, each folder's ".." is its parent in `parts`.
        stack = opened_stack_;
        fd = dup_fd(opened_fd_.get());
        for (std::size_t up = parts.size(); up < opened_parts_; ++up) {
            ++steps_;
            fd = open_dir_at(fd.get(), "..");
            stack.pop_back();
        }
    } else {
        fd = walk_from(dup_fd(root_.get()), stack, parts, Walk::Existing, &linked);
    }
    opened_ = false;
    opened_fd_ = dup_fd(fd.get());
    opened_key_ = std::move(key);
    opened_linked_ = linked || stack.size() != parts.size();
    opened_stack_ = std::move(stack);
    opened_parts_ = parts.size();
    opened_ = true;
    return fd;
}

void StagingTree::require_inside(std::span<const std::string> parts) {
    (void)walk(parts, Walk::Check);
}

void StagingTree::invalidate() noexcept {
    // The descriptor stays open: the caller may still be using it.
    cached_ = false;
    opened_ = false;
}

// Renames a folder onto a name that must not exist; an existing folder there
// (even an empty one) is never replaced.
void rename_no_replace(const std::string& from, const std::string& to) {
    int rc = -1;
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc == 0) return;
    if (errno != EINVAL && errno != ENOSYS) {
        if (errno == EEXIST) throw IoError("restore target appeared during restore: " + to);
        throw_errno("renommage de " + from + " en " + to, errno);
    }
#elif defined(__APPLE__)
    rc = ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
    if (rc == 0) return;
    if (errno != ENOTSUP && errno != EINVAL) {
        if (errno == EEXIST) throw IoError("restore target appeared during restore: " + to);
        throw_errno("renommage de " + from + " en " + to, errno);
    }
#endif
    // File systems without an exclusive rename: check, then rename.
    (void)rc;
    if (path_exists(to)) throw IoError("restore target appeared during restore: " + to);
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw_errno("renommage de " + from + " en " + to, errno);
}

void remove_tree_forced(const std::string& path) noexcept {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(
                 path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path, ec);
}

}  // namespace vdr::internal
