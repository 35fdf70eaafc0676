#include "backup_core/operations/restore_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "backup_core/archive/staging_tree.hpp"
#include "backup_core/crypto/crypto.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace vdr {
namespace {

constexpr std::string_view kStagingPrefix = ".veldran_restore_staging_";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t kSuffixLength = 8;

// The locks of this thread's live staging folders, and how many scopes keep them.
thread_local std::vector<UniqueFd> t_staging_locks;
thread_local int t_lock_scopes = 0;

enum class Lock { Taken, Busy, Unsupported };

Lock try_lock(int fd) noexcept {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? Lock::Busy : Lock::Unsupported;
    }
}

bool same_folder(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ".veldran_restore_staging_" + a base name + "_" + 8 characters of the alphabet.
bool staging_name(std::string_view name) noexcept {
    if (!name.starts_with(kStagingPrefix)) return false;
    if (name.size() < kStagingPrefix.size() + 1 + 1 + kSuffixLength) return false;
    const std::string_view suffix = name.substr(name.size() - kSuffixLength);
    if (name[name.size() - kSuffixLength - 1] != '_') return false;
    return suffix.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Removes `path` when it is a stale staging folder; true when it did.
bool remove_if_stale(const std::string& path) noexcept {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return false;
    if (named.st_uid != ::geteuid()) return false;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !same_folder(opened, named)) return false;
    // A live restore holds its folder locked; where locks do not work,
    // nothing can be told apart and nothing is removed.
    if (try_lock(fd.get()) != Lock::Taken) return false;
    // Removed while locked, so that no restore takes it for its own meanwhile.
    internal::remove_tree_forced(path);
    return !path_exists(path);
}

}  // namespace

std::vector<std::string> remove_stale_staging_folders(const std::string& parent) noexcept {
    std::vector<std::string> removed;
    try {
        std::vector<std::string> candidates;
        {
            const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
            if (!dir) return removed;
            while (const dirent* e = ::readdir(dir.get()))
                if (staging_name(e->d_name)) candidates.push_back(join_path(parent, e->d_name));
        }
        for (const auto& path : candidates) {
            if (!remove_if_stale(path)) continue;
            removed.push_back(path);
            console_line("[RESTORE] dossier de restauration interrompu supprime: " + path);
            if (internal::OperationScope* op = internal::current_operation())
                op->facts.stale_staging_removed.push_back(path);
        }
    } catch (...) {
        // a folder that cannot be looked at is left as it is
    }
    return removed;
}

StagingLockScope::StagingLockScope() noexcept : mark_(t_staging_locks.size()) {
    ++t_lock_scopes;
}

StagingLockScope::~StagingLockScope() {
    --t_lock_scopes;
    if (t_staging_locks.size() > mark_) t_staging_locks.resize(mark_);
}

std::string final_restore_folder(const std::string& abs_backup, const std::string& abs_output) {
    const std::string base = stem_of(abs_backup);
    const std::string last = base_name(abs_output);
    if (last == base || last.rfind(base + "_", 0) == 0) return abs_output;
    return join_path(abs_output, base);
}

std::string create_staging_folder(const std::string& parent, const std::string& base) {
    (void)remove_stale_staging_folders(parent);
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();  // unbiased draw
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        while (suffix.size() < kSuffixLength) {
            for (std::uint8_t b : random_bytes(16)) {
                if (b < kLimit && suffix.size() < kSuffixLength)
                    suffix += kAlphabet[b % kAlphabet.size()];
            }
        }
        std::string name(kStagingPrefix);
        name.append(base).append("_").append(suffix);
        std::string path = join_path(parent, name);
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno != EEXIST) throw_errno("creation du dossier de restauration " + path, errno);
            continue;
        }
        (void)::chmod(path.c_str(), 0700);  // whatever the umask
        if (t_lock_scopes == 0) return path;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) continue;  // taken for a stale one and removed
            throw_errno("ouverture du dossier de restauration " + path, errno);
        }
        // Between the creation and the lock, another restore may have taken
        // the new folder for a stale one: then it is gone, or going.
        if (try_lock(fd.get()) == Lock::Busy) continue;
        struct stat mine {};
        struct stat named {};
        if (::fstat(fd.get(), &mine) != 0 || ::lstat(path.c_str(), &named) != 0 ||
            !same_folder(mine, named))
            continue;
        t_staging_locks.push_back(std::move(fd));
        return path;
    }
    throw_errno("creation du dossier de restauration dans " + parent, EEXIST);
}

}  // namespace vdr
