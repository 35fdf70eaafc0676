#include "backup_core/platform/exclusive_temp.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "backup_core/platform/background_close.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/thread_safety.hpp"

namespace vdr {
namespace {

LockedValue<OwnedTempListener>& listener() {
    static LockedValue<OwnedTempListener> l;
    return l;
}

void tell_listener(const std::string& path, dev_t dev, ino_t ino, bool owned) noexcept {
    try {
        const OwnedTempListener l = listener().get();
        if (l) l(path, dev, ino, owned);
    } catch (...) {
        // A front end's bookkeeping never fails a write.
    }
}

// Two creation races are bounded by this: a writer that takes a file just
// created by another for a leftover, and the other way round.
constexpr int kAttempts = 16;

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Lock { Taken, Busy, Unsupported };

Lock try_lock(int fd, const std::string& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::Taken;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Lock::Busy;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return Lock::Unsupported;
        throw_errno("verrouillage de " + path, errno);
    }
}

[[noreturn]] void refuse_busy(const std::string& path, std::string_view busy_text) {
    throw TempFileConflictError(
        std::string(busy_text) + " (" + path +
        " est verrouillé) ; réessayez quand l'autre opération sera terminée");
}

[[noreturn]] void refuse_foreign(const std::string& path, std::string_view why) {
    throw TempFileConflictError("le fichier temporaire " + path + " existe déjà et " +
                                std::string(why) +
                                " : rien n'y est écrit ; supprimez-le ou choisissez une autre "
                                "destination");
}

// Removes what stands at `path` when it is the leftover of an interrupted
// run; returns to let the caller try the creation again (also when the name
// changed meanwhile). Raises when it must stay.
void remove_leftover(const std::string& path, std::string_view busy_text) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return;
        throw_errno("etat de " + path, errno);
    }
    if (S_ISLNK(named.st_mode)) refuse_foreign(path, "c'est un lien symbolique");
    if (!S_ISREG(named.st_mode)) refuse_foreign(path, "ce n'est pas un fichier ordinaire");
    if (named.st_uid != ::geteuid()) refuse_foreign(path, "il appartient à un autre utilisateur");
    // O_NONBLOCK: should a FIFO take the name meanwhile, opening it does not wait.
    const UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return;
        if (errno == ELOOP) refuse_foreign(path, "c'est un lien symbolique");
        throw_errno("ouverture de " + path, errno);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw_errno("etat de " + path, errno);
    if (!same_file(opened, named)) return;
    switch (try_lock(fd.get(), path)) {
        case Lock::Busy:
            refuse_busy(path, busy_text);
        case Lock::Unsupported:
            refuse_foreign(path,
                           "ce système de fichiers ne permet pas de savoir si une autre opération "
                           "l'utilise");
        case Lock::Taken:
            break;
    }
    // Nobody writes into it. It is removed while locked, so that no other
    // writer takes it for its own meanwhile.
    if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_errno("suppression de " + path, errno);
}

}  // namespace

OwnedTempListener set_owned_temp_listener(OwnedTempListener l) {
    return listener().exchange(std::move(l));
}

namespace internal {

ExclusiveTempFile::ExclusiveTempFile(std::string path, File file, dev_t dev, ino_t ino)
    : path_(std::move(path)), file_(std::move(file)), dev_(dev), ino_(ino) {
    tell_listener(path_, dev_, ino_, true);
}

ExclusiveTempFile ExclusiveTempFile::create(std::string path, int mode,
                                            std::string_view busy_text) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EINTR) continue;
            if (errno != EEXIST) throw_errno("creation de " + path, errno);
            remove_leftover(path, busy_text);
            continue;
        }
        // A file system without locks still gets the exclusive creation.
        const Lock lock = try_lock(fd.get(), path);
        struct stat mine {};
        if (::fstat(fd.get(), &mine) != 0) throw_errno("etat de " + path, errno);
        // Between the creation and the lock, another writer may have taken
        // the new file for a leftover and removed it: then it is not ours.
        struct stat named {};
        if (lock == Lock::Busy || ::lstat(path.c_str(), &named) != 0 || !same_file(mine, named))
            continue;
        File file = File::adopt(std::move(fd), path);
        return ExclusiveTempFile(std::move(path), std::move(file), mine.st_dev, mine.st_ino);
    }
    refuse_busy(path, busy_text);
}

ExclusiveTempFile::~ExclusiveTempFile() {
    if (committed_) return;
    announce_end();
    // Once the name is gone, giving the blocks back is left to the closing
    // thread: on some disks that costs as much as writing them, and a
    // cancelled backup should not wait for it. The lock goes with the
    // descriptor, here or there.
    if (name_is_ours() && ::unlink(path_.c_str()) == 0)
        close_in_background(file_.release_descriptor());
}

bool ExclusiveTempFile::name_is_ours() const noexcept {
    struct stat named {};
    return ::lstat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_;
}

void ExclusiveTempFile::announce_end() noexcept {
    if (announced_) return;
    announced_ = true;
    tell_listener(path_, dev_, ino_, false);
}

void ExclusiveTempFile::prepare_commit(const StepHook& step) {
    if (step) step("sync_file", path_);
    file_.sync();
    if (!name_is_ours())
        throw IoError("le fichier temporaire " + path_ +
                      " a été remplacé pendant l'écriture : rien n'est mis en place");
}

void ExclusiveTempFile::commit(const std::string& dest, const StepHook& step) {
    prepare_commit(step);
    announce_end();
    if (step) step("rename", dest);
    if (::rename(path_.c_str(), dest.c_str()) != 0)
        throw_errno("renommage de " + path_ + " en " + dest, errno);
    committed_ = true;
    file_.close();
}

bool ExclusiveTempFile::commit_new(const std::string& dest, const StepHook& step) {
    prepare_commit(step);
    if (step) step("rename", dest);
    const int err = publish_file_exclusive(path_, dest);
    if (err == EEXIST) return false;
    if (err != 0) throw_errno("renommage de " + path_ + " en " + dest, err);
    announce_end();
    committed_ = true;
    file_.close();
    return true;
}

}  // namespace internal
}  // namespace vdr
