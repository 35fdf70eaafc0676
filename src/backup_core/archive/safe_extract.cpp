#include "backup_core/archive/safe_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "backup_core/archive/staging_tree.hpp"
#include "backup_core/archive/tar_reader.hpp"
#include "backup_core/archive/tar_walk.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "backup_core/stream/ordered_pool.hpp"

namespace vdr {

namespace {

bool starts_with_dir(const std::string& path, const std::string& base) {
    if (base == "/") return !path.empty() && path.front() == '/';
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
           path[base.size()] == '/';
}

}  // namespace

std::string _safe_join(std::string_view base_dir, std::string_view rel_path) {
    // On this system only "/" separates names: ":" and "\" are ordinary
    // characters of a name ("1:1 notes.txt", "x\y") and are taken literally.
    const std::string base = abs_normalize(base_dir);
    if (rel_path.find('\0') != std::string_view::npos)
        throw ValueError("NUL character not allowed");
    if (!rel_path.empty() && rel_path.front() == '/')
        throw ValueError("absolute/UNC path not allowed");
    std::string joined =
        abs_normalize(rel_path.empty() ? base : base + "/" + std::string(rel_path));
    if (joined != base && !starts_with_dir(joined, base))
        throw ValueError("path traversal blocked");
    return joined;
}

namespace internal {
namespace {

// The texts of the refusals of a member's name, link or place.
bool is_member_refusal(std::string_view what) {
    return what == kUnsafeMember || what == "absolute/UNC path not allowed" ||
           what == "NUL character not allowed" || what == "path traversal blocked";
}

// Refuses empty, absolute and climbing names (member names and hard-link targets).
void check_member_name(const std::string& name) {
    if (name.empty() || name.front() == '/') throw ValueError(kUnsafeMember);
    for (const auto& part : split_parts(name))
        if (part == "..") throw ValueError(kUnsafeMember);
}

std::optional<std::array<timespec, 2>> entry_times(archive_entry* e) {
    if (!archive_entry_mtime_is_set(e)) return std::nullopt;
    timespec t{};
    t.tv_sec = static_cast<time_t>(archive_entry_mtime(e));
    t.tv_nsec = archive_entry_mtime_nsec(e);
    return std::array<timespec, 2>{t, t};
}

mode_t entry_perm(archive_entry* e) {
    return static_cast<mode_t>(archive_entry_perm(e) & 07777);
}

// Owner and group for a restore run as the superuser: by name when the name
// exists here, else by the number stored with the member.
class Owners {
  public:
    Owners() : active_(::geteuid() == 0) {}
    [[nodiscard]] bool active() const noexcept { return active_; }
    [[nodiscard]] uid_t uid(archive_entry* e) {
        auto fallback = static_cast<uid_t>(archive_entry_uid(e));
        return lookup(users_, archive_entry_uname(e),
                      [](const char* n) -> std::optional<uid_t> {
                          std::vector<char> buf(16384);
                          passwd pw{};
                          passwd* res = nullptr;
                          if (::getpwnam_r(n, &pw, buf.data(), buf.size(), &res) == 0 && res)
                              return pw.pw_uid;
                          return std::nullopt;
                      })
            .value_or(fallback);
    }
    [[nodiscard]] gid_t gid(archive_entry* e) {
        auto fallback = static_cast<gid_t>(archive_entry_gid(e));
        return lookup(groups_, archive_entry_gname(e),
                      [](const char* n) -> std::optional<gid_t> {
                          std::vector<char> buf(16384);
                          group gr{};
                          group* res = nullptr;
                          if (::getgrnam_r(n, &gr, buf.data(), buf.size(), &res) == 0 && res)
                              return gr.gr_gid;
                          return std::nullopt;
                      })
            .value_or(fallback);
    }

  private:
    template <class Id, class Find>
    static std::optional<Id> lookup(std::map<std::string, std::optional<Id>>& cache,
                                    const char* name, Find find) {
        if (name == nullptr || *name == '\0') return std::nullopt;
        auto [it, fresh] = cache.try_emplace(name);
        if (fresh) it->second = find(name);
        return it->second;
    }

    bool active_;
    std::map<std::string, std::optional<uid_t>> users_;
    std::map<std::string, std::optional<gid_t>> groups_;
};

enum class Kind { Regular, Directory, Symlink, Hardlink, Fifo, Device };

// A regular member's file is created owner-only and its own permissions come
// last, unless the kernel is known to give it exactly those at creation (see
// CreationModes).
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The process's file-creation mask, from the kernel's status of the process
// (umask() cannot be read without being set, for every thread at once);
// absent when the kernel does not tell it.
std::optional<mode_t> creation_mask() noexcept {
    std::string status;
    try {
        status = read_file_text("/proc/self/status");
    } catch (...) {
        return std::nullopt;
    }
    const std::string_view text(status);
    constexpr std::string_view kField = "\nUmask:";
    std::size_t at = text.find(kField);
    if (at == std::string_view::npos) return std::nullopt;
    at += kField.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '7' && digits < 4; ++at, ++digits)
        mask = static_cast<mode_t>((mask << 3) | static_cast<mode_t>(text[at] - '0'));
    if (digits == 0 || (at < text.size() && text[at] != '\n')) return std::nullopt;
    return mask;
}

// Which permissions a new file can be created with directly. openat() gives
// the mode asked for less the creation mask, but a folder's default ACL
// takes the mask's place, and set-id and sticky bits must wait for the
// owner to be set (a change of owner clears them). The root's default ACL
// would pass to every folder made below it; none is set on the way.
class CreationModes {
  public:
    explicit CreationModes(const std::string& root) {
        const ssize_t n = ::getxattr(root.c_str(), "system.posix_acl_default", nullptr, 0);
        const bool no_default_acl = n < 0 && (errno == ENODATA || errno == ENOTSUP);
        if (no_default_acl) mask_ = creation_mask();
    }
    // Whether a file created with `perm` gets exactly `perm`.
    [[nodiscard]] bool exact(mode_t perm) const noexcept {
        return mask_ && (perm & 07000) == 0 && (perm & *mask_) == 0;
    }

  private:
    std::optional<mode_t> mask_;  // absent: every file is created owner-only
};

Kind kind_of(archive_entry* e, const std::string& hardlink) {
    if (!hardlink.empty()) return Kind::Hardlink;
    switch (archive_entry_filetype(e)) {
        case AE_IFDIR:
            return Kind::Directory;
        case AE_IFLNK:
            return Kind::Symlink;
        case AE_IFIFO:
            return Kind::Fifo;
        case AE_IFCHR:
        case AE_IFBLK:
            return Kind::Device;
        default:
            return Kind::Regular;  // regular files and any kind the reader does not know
    }
}

// A regular file already created (under its name, owner-only) whose content
// and attributes are still to be written: everything it needs travels with it.
struct PendingFile {
    UniqueFd fd;
    std::string name;                   // the member's name, for messages
    std::vector<std::uint8_t> content;  // from offset 0 (written to disk in clear next)
    std::uint64_t size = 0;             // the member's size: a hole may end the file
    mode_t perm = 0600;
    bool perm_set = false;  // the file was created with `perm`
    std::optional<std::array<timespec, 2>> times;
    std::optional<std::pair<uid_t, gid_t>> owner;
};

// Writes the content and attributes of a file created for a member, and
// closes it; raises IoError as write_regular() does.
void complete_file(PendingFile& f) {
    if (!f.content.empty()) write_all_at(f.fd.get(), f.content, 0, f.name);
    if (f.size > f.content.size() && ::ftruncate(f.fd.get(), static_cast<off_t>(f.size)) != 0)
        throw_errno("ecriture de " + f.name, errno);
    if (f.owner) (void)::fchown(f.fd.get(), f.owner->first, f.owner->second);
    if (!f.perm_set) (void)::fchmod(f.fd.get(), f.perm);
    if (f.times) (void)::futimens(f.fd.get(), f.times->data());
    if (::close(f.fd.release()) != 0 && errno != EINTR) throw_errno("ecriture de " + f.name, errno);
}

// Small files are finished on a few threads while the extracting thread goes
// on. Every name is still created by the extracting thread, in archive order,
// so that every check (existing entries, links, folders) sees the tree
// exactly as one thread would leave it; only the writes into files already
// created, their attributes and their closing move to the writers. A failure
// of a writer ends the unpacking at that member's place (OrderedPool).
class FileWriters {
  public:
    explicit FileWriters(unsigned threads) {
        if (threads > 0)
            pool_.emplace(
                push_front, threads, kMaxBatches,
                [this](unsigned /*worker*/, Batch& batch) {
                    for (PendingFile& f : batch) complete_file(f);
                    give_back(batch);
                    return Written{};
                },
                [](Written&) {});
    }
    // A file to fill, with the buffers of one already written when there is
    // one: memory a writer frees is memory the extracting thread allocated,
    // and such a free waits for that thread's allocator lock.
    [[nodiscard]] PendingFile fresh_file() {
        if (ready_.empty()) {
            MutexLock lock(spare_m_);
            ready_.swap(returned_);
        }
        if (ready_.empty()) return {};
        PendingFile f = std::move(ready_.back());
        ready_.pop_back();
        f.content.clear();
        f.name.clear();
        f.size = 0;
        f.perm = 0600;
        f.perm_set = false;
        f.times.reset();
        f.owner.reset();
        return f;
    }
    // Whether a member of `size` bytes goes to the writers.
    [[nodiscard]] bool takes(std::uint64_t size) const noexcept {
        return pool_.has_value() && size <= kMaxFileBytes;
    }
    // Hands a file over (in batches: one hand-over, and one wake-up of a
    // writer, per batch); raises the first failure of a writer instead.
    void submit(PendingFile&& f) {
        batch_.push_back(std::move(f));
        if (batch_.size() >= kBatchFiles) flush();
    }
    // Raises the first failure of a writer, if any, without waiting.
    void check() {
        if (pool_) pool_->check();
    }
    // Waits until every file handed over is written and closed; raises the
    // first failure. More files may be handed over afterwards.
    void drain() {
        if (!pool_) return;
        flush();
        pool_->drain();
    }
    // The same, and the writers stop: nothing more is handed over. Raises the
    // first failure again on every call.
    void finish() {
        if (!pool_) return;
        if (!batch_.empty()) {
            try {
                flush();
            } catch (...) {
                batch_.clear();  // an earlier failure: the batch is not written
            }
        }
        pool_->finish();
    }

    // Files up to this size are copied out of the archive and handed over;
    // larger ones are written by the extracting thread as they are read.
    static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 10;
    // Files per hand-over, and batches handed over and not yet written:
    // bound memory (6 MiB of content at most) and open descriptors.
    static constexpr std::size_t kBatchFiles = 16;
    static constexpr std::size_t kMaxBatches = 6;

  private:
    using Batch = std::vector<PendingFile>;
    struct Written {};

    void flush() {
        if (batch_.empty()) return;
        Batch full;
        {
            MutexLock lock(spare_m_);
            if (!spare_batches_.empty()) {
                full = std::move(spare_batches_.back());
                spare_batches_.pop_back();
            }
        }
        full.reserve(kBatchFiles);
        std::swap(full, batch_);
        pool_->submit(std::move(full));
    }

    // On a writer: the batch's files (closed) and the batch itself, for reuse.
    void give_back(Batch& batch) {
        MutexLock lock(spare_m_);
        for (PendingFile& f : batch)
            if (returned_.size() < kSpareFiles && f.content.capacity() <= kMaxFileBytes)
                returned_.push_back(std::move(f));
        batch.clear();
        if (spare_batches_.size() < kMaxBatches + 1) spare_batches_.push_back(std::move(batch));
    }

    // Files are only made when none is spare, so the buffers kept for reuse
    // are those of files that were under way at once: about 8 MiB at most.
    static constexpr std::size_t kSpareFiles = (kMaxBatches + 2) * kBatchFiles;

    Batch batch_;                     // files not handed over yet, in archive order
    std::vector<PendingFile> ready_;  // the extracting thread's spare files
    Mutex spare_m_;
    std::vector<PendingFile> returned_ VDR_GUARDED_BY(spare_m_);  // written, for reuse
    std::vector<Batch> spare_batches_ VDR_GUARDED_BY(spare_m_);
    std::optional<OrderedPool<Batch, Written>> pool_;  // last: stopped first
};

class MemberExtractor {
  public:
    MemberExtractor(const std::string& root, unsigned writer_threads)
        : root_(abs_normalize(root)), tree_(root_), modes_(root_), writers_(writer_threads) {}

    // Unpacks one member; true for a regular file (a user file).
    bool extract(TarReader& tar, archive_entry* e, const std::string& name);
    // Folder permissions and times, deepest first. Failures are ignored.
    void finish() noexcept;
    [[nodiscard]] std::size_t folders_kept() const noexcept { return folders_.size(); }
    [[nodiscard]] std::uint64_t walk_steps() const noexcept { return tree_.steps(); }
    // Raises the first failure of the file writers, without waiting.
    void check_writers() { writers_.check(); }
    // Waits for every file handed to the writers; raises the first failure.
    void finish_writers() { writers_.finish(); }

  private:
    std::vector<std::string> parts_inside(const std::string& name);
    // Fills a file just opened for a member (errno tells why when fd is empty);
    // `perm_set`: it was created with the member's permissions.
    void write_regular(TarReader& tar, archive_entry* e, UniqueFd fd, const std::string& name,
                       bool perm_set = false);
    // The same for a new file: small ones go to the writers.
    void fill_new_file(TarReader& tar, archive_entry* e, UniqueFd fd, const std::string& name,
                       bool perm_set);
    void make_directory(archive_entry* e, int dirfd, const std::vector<std::string>& parts,
                        const std::optional<struct stat>& st, const std::string& name);
    void make_hardlink(archive_entry* e, int dirfd, const std::string& leaf,
                       const std::optional<struct stat>& st, const std::string& name);
    void make_node(archive_entry* e, Kind kind, int dirfd, const std::string& leaf,
                   const std::string& name);
    void apply_attrs_at(archive_entry* e, int dirfd, const std::string& leaf) noexcept;
    // Removes what stands at `leaf` so that a member can take its name. A
    // folder is never removed (the restore fails).
    void replace_entry(int dirfd, const std::string& leaf, const std::string& name);

    struct FolderAttrs {
        std::string path;  // below the root, "/" between the parts
        mode_t mode;
        std::optional<std::array<timespec, 2>> times;
    };

    std::string root_;
    StagingTree tree_;
    CreationModes modes_;
    Owners owners_;
    FileWriters writers_;
    // One entry per distinct folder, in the order first met; a folder named
    // again takes the later member's attributes.
    std::vector<FolderAttrs> folders_;
    std::unordered_map<std::string, std::size_t> folder_index_;
};

std::vector<std::string> MemberExtractor::parts_inside(const std::string& name) {
    check_member_name(name);
    std::string joined = _safe_join(root_, name);
    if (joined.size() >= PATH_MAX)
        throw_errno("chemin trop long: " + name.substr(0, 120) + (name.size() > 120 ? "..." : ""),
                    ENAMETOOLONG);
    return split_parts(std::string_view(joined).substr(root_.size()));
}

bool MemberExtractor::extract(TarReader& tar, archive_entry* e, const std::string& name) {
    const std::vector<std::string> parts = parts_inside(name);
    const Kind kind = kind_of(e, TarReader::hardlink_target(e));
    if (parts.empty()) {
        // The root itself: keeps its own (owner-only) permissions.
        if (kind == Kind::Directory) return false;
        throw ValueError(kUnsafeMember);
    }
    const int dirfd = tree_.holder(parts);
    const std::string& leaf = parts.back();
    if (kind == Kind::Regular) {
        // The usual case, a name not taken yet, costs no status call: the
        // exclusive create fails on anything that stands there, links included.
        const mode_t perm = entry_perm(e);
        const bool exact = modes_.exact(perm);
        UniqueFd fresh(::openat(dirfd, leaf.c_str(), kNewFileFlags | O_EXCL, exact ? perm : 0600));
        if (fresh) {
            fill_new_file(tar, e, std::move(fresh), name, exact);
            return true;
        }
        // The name is taken, maybe by a file still being written: it is
        // written and closed before this member replaces or refills it.
        writers_.drain();
    }
    auto st = stat_at(dirfd, leaf);
    // An existing link at the member's own path may not lead outside; it is
    // replaced by the member, never written through.
    if (st && S_ISLNK(st->st_mode) && kind != Kind::Symlink) tree_.require_inside(parts);

    switch (kind) {
        case Kind::Regular:
            if (st && S_ISDIR(st->st_mode)) throw_errno("ecriture de " + name, EISDIR);
            if (st && !S_ISREG(st->st_mode)) replace_entry(dirfd, leaf, name);
            write_regular(tar, e,
                          UniqueFd(::openat(dirfd, leaf.c_str(), kNewFileFlags | O_TRUNC, 0600)),
                          name);
            return true;
        case Kind::Directory:
            make_directory(e, dirfd, parts, st, name);
            return false;
        case Kind::Symlink: {
            if (st) replace_entry(dirfd, leaf, name);
            const std::string target = TarReader::symlink_target(e);
            tree_.invalidate();
            if (::symlinkat(target.c_str(), dirfd, leaf.c_str()) != 0)
                throw_errno("creation du lien " + name, errno);
            if (owners_.active())
                (void)::fchownat(dirfd, leaf.c_str(), owners_.uid(e), owners_.gid(e),
                                 AT_SYMLINK_NOFOLLOW);
            return false;
        }
        case Kind::Hardlink:
            make_hardlink(e, dirfd, leaf, st, name);
            return false;
        case Kind::Fifo:
        case Kind::Device:
            if (st) replace_entry(dirfd, leaf, name);
            make_node(e, kind, dirfd, leaf, name);
            return false;
    }
    return false;
}

void MemberExtractor::replace_entry(int dirfd, const std::string& leaf, const std::string& name) {
    // A walk that went through this entry (a link) is no longer valid.
    tree_.invalidate();
    if (::unlinkat(dirfd, leaf.c_str(), 0) != 0 && errno != ENOENT)
        throw_errno("remplacement de " + name, errno);
}

void MemberExtractor::write_regular(TarReader& tar, archive_entry* e, UniqueFd fd,
                                    const std::string& name, bool perm_set) {
    if (!fd) throw_errno("ecriture de " + name, errno);
    const void* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    std::int64_t end = 0;
    while (tar.data_block(&data, &size, &offset)) {
        if (size == 0) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        write_all_at(fd.get(), std::span<const std::uint8_t>(bytes, size),
                     static_cast<std::uint64_t>(offset), name);
        end = std::max(end, offset + static_cast<std::int64_t>(size));
    }
    // A sparse file may end in a hole.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
        ::ftruncate(fd.get(), static_cast<off_t>(archive_entry_size(e))) != 0)
        throw_errno("ecriture de " + name, errno);
    if (owners_.active()) (void)::fchown(fd.get(), owners_.uid(e), owners_.gid(e));
    if (!perm_set) (void)::fchmod(fd.get(), entry_perm(e));
    if (auto t = entry_times(e)) (void)::futimens(fd.get(), t->data());
    if (::close(fd.release()) != 0 && errno != EINTR) throw_errno("ecriture de " + name, errno);
}

void MemberExtractor::fill_new_file(TarReader& tar, archive_entry* e, UniqueFd fd,
                                    const std::string& name, bool perm_set) {
    const std::uint64_t size =
        archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
    if (!archive_entry_size_is_set(e) || archive_entry_sparse_count(e) > 0 ||
        !writers_.takes(size)) {
        write_regular(tar, e, std::move(fd), name, perm_set);
        return;
    }
    PendingFile f = writers_.fresh_file();
    f.fd = std::move(fd);
    f.name = name;
    f.size = size;
    f.content.reserve(static_cast<std::size_t>(size));
    const void* data = nullptr;
    std::size_t n = 0;
    std::int64_t offset = 0;
    while (tar.data_block(&data, &n, &offset)) {
        if (n == 0) continue;
        const auto at = static_cast<std::size_t>(offset);
        if (offset < 0 || at + n > FileWriters::kMaxFileBytes)
            throw ArchiveError("contenu de membre tar invalide: " + name);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (at == f.content.size()) {  // the usual case: one block after the other
            f.content.insert(f.content.end(), bytes, bytes + n);
            continue;
        }
        if (f.content.size() < at + n) f.content.resize(at + n);
        std::memcpy(f.content.data() + at, bytes, n);
    }
    f.perm = entry_perm(e);
    f.perm_set = perm_set;
    f.times = entry_times(e);
    if (owners_.active()) f.owner.emplace(owners_.uid(e), owners_.gid(e));
    writers_.submit(std::move(f));
}

void MemberExtractor::make_directory(archive_entry* e, int dirfd,
                                     const std::vector<std::string>& parts,
                                     const std::optional<struct stat>& st,
                                     const std::string& name) {
    const std::string& leaf = parts.back();
    bool exists = st && S_ISDIR(st->st_mode);
    if (st && !exists) replace_entry(dirfd, leaf, name);
    if (!exists && ::mkdirat(dirfd, leaf.c_str(), 0777) != 0 && errno != EEXIST)
        throw_errno("creation du dossier " + name, errno);
    if (owners_.active())
        (void)::fchownat(dirfd, leaf.c_str(), owners_.uid(e), owners_.gid(e), AT_SYMLINK_NOFOLLOW);
    std::string path;
    for (const auto& p : parts) {
        if (!path.empty()) path += '/';
        path += p;
    }
    FolderAttrs attrs{path, entry_perm(e), entry_times(e)};
    auto [it, fresh] = folder_index_.try_emplace(std::move(path), folders_.size());
    if (fresh)
        folders_.push_back(std::move(attrs));
    else
        folders_[it->second] = std::move(attrs);
}

void MemberExtractor::make_hardlink(archive_entry* e, int dirfd, const std::string& leaf,
                                    const std::optional<struct stat>& st, const std::string& name) {
    const std::string target_name = TarReader::hardlink_target(e);
    const std::vector<std::string> target = parts_inside(target_name);
    if (target.empty()) throw ValueError(kUnsafeMember);
    tree_.require_inside(target);
    UniqueFd target_dir = tree_.open_existing_dir(std::span(target).first(target.size() - 1));
    auto tst = stat_at(target_dir.get(), target.back());
    if (!tst) throw_errno("lien physique " + name + " vers " + target_name, ENOENT);
    if (st) {
        if (st->st_dev == tst->st_dev && st->st_ino == tst->st_ino) return;  // already that file
        replace_entry(dirfd, leaf, name);
    }
    // Flags 0: a link at the target is linked itself, never followed.
    if (::linkat(target_dir.get(), target.back().c_str(), dirfd, leaf.c_str(), 0) != 0)
        throw_errno("lien physique " + name + " vers " + target_name, errno);
    // The file keeps the attributes it was unpacked with.
}

void MemberExtractor::make_node(archive_entry* e, Kind kind, int dirfd, const std::string& leaf,
                                const std::string& name) {
    if (kind == Kind::Fifo) {
        if (::mkfifoat(dirfd, leaf.c_str(), 0600) != 0) throw_errno("creation de " + name, errno);
    } else {
        // Device nodes need the superuser; without it the restore fails.
        if (::geteuid() != 0) throw_errno("creation du peripherique " + name, EPERM);
        const mode_t type = archive_entry_filetype(e) == AE_IFBLK ? S_IFBLK : S_IFCHR;
        const dev_t dev = makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
        if (::mknodat(dirfd, leaf.c_str(), type | 0600, dev) != 0)
            throw_errno("creation du peripherique " + name, errno);
    }
    apply_attrs_at(e, dirfd, leaf);
}

void MemberExtractor::apply_attrs_at(archive_entry* e, int dirfd,
                                     const std::string& leaf) noexcept {
    const char* n = leaf.c_str();
    if (owners_.active())
        (void)::fchownat(dirfd, n, owners_.uid(e), owners_.gid(e), AT_SYMLINK_NOFOLLOW);
    if (::fchmodat(dirfd, n, entry_perm(e), AT_SYMLINK_NOFOLLOW) != 0 &&
        (errno == ENOTSUP || errno == EOPNOTSUPP))
        (void)::fchmodat(dirfd, n, entry_perm(e), 0);  // entry just made here: not a link
    if (auto t = entry_times(e)) (void)::utimensat(dirfd, n, t->data(), AT_SYMLINK_NOFOLLOW);
}

void MemberExtractor::finish() noexcept {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        try {
            UniqueFd fd = tree_.open_existing_dir(split_parts(it->path));
            (void)::fchmod(fd.get(), it->mode);
            if (it->times) (void)::futimens(fd.get(), it->times->data());
        } catch (...) {
            // A folder replaced since keeps what it has.
        }
    }
    folders_.clear();
    folder_index_.clear();
}

// Sees every byte that reaches the tar reader and follows the archive's
// structure, to judge the stream's end: only an end-of-archive marker read in
// its place ends it, whatever the content before a cut.
class EndTrackingStream final : public InputStream {
  public:
    explicit EndTrackingStream(InputStream& in) : in_(in) {}
    std::size_t read(std::span<std::uint8_t> buf) override {
        std::size_t n = in_.read(buf);
        walker_.feed(buf.first(n));
        return n;
    }
    std::span<const std::uint8_t> read_view(std::size_t max,
                                            std::vector<std::uint8_t>& scratch) override {
        const std::span<const std::uint8_t> got = in_.read_view(max, scratch);
        walker_.feed(got);
        return got;
    }
    [[nodiscard]] std::uint64_t position() const override { return in_.position(); }
    [[nodiscard]] const TarStructureWalker& walker() const noexcept { return walker_; }

  private:
    InputStream& in_;
    TarStructureWalker walker_;
};

// The member loop of extract_tar_stream.
ExtractStats extract_members(EndTrackingStream& in, MemberExtractor& extractor,
                             const ExtractHooks& hooks) {
    ExtractStats stats;
    {
        TarReader tar(in);
        while (archive_entry* e = tar.next()) {
            ++stats.members;
            std::string name = TarReader::pathname(e);
            if (archive_entry_filetype(e) == AE_IFDIR)  // folders are named without the final "/"
                while (name.size() > 1 && name.back() == '/') name.pop_back();
            if (hooks.before_member) hooks.before_member(stats.members, stats.user_files, name);
            if (hooks.select && !hooks.select(name, TarReader::hardlink_target(e),
                                              archive_entry_filetype(e) == AE_IFDIR)) {
                ++stats.skipped;
            } else if (!hooks.refused) {
                if (extractor.extract(tar, e, name)) ++stats.user_files;
            } else {
                bool user_file = false;
                try {
                    user_file = extractor.extract(tar, e, name);
                } catch (const ValueError& refusal) {
                    // The checks raise before the member's own entry is made.
                    if (!is_member_refusal(refusal.what())) throw;
                    ++stats.refused;
                    hooks.refused(name, refusal.what());
                }
                if (user_file) ++stats.user_files;
            }
            if (hooks.after_member) hooks.after_member(stats.members, stats.user_files);
            extractor.check_writers();
        }
    }
    // The zero fill after the marker, and whatever a cut stream still holds.
    std::vector<std::uint8_t> rest(1 << 16);
    while (in.read(rest) > 0) {
    }
    if (!in.walker().ended()) throw ArchiveError(kTruncatedArchive);
    extractor.finish_writers();
    stats.folders_kept = extractor.folders_kept();
    extractor.finish();
    stats.walk_steps = extractor.walk_steps();
    stats.stream_bytes = in.walker().position();
    return stats;
}

}  // namespace
}  // namespace internal

ExtractStats extract_tar_stream(InputStream& plaintext, const std::string& staging_dir,
                                const ExtractHooks& hooks, unsigned file_writers) {
    using namespace internal;
    EndTrackingStream in(plaintext);
    MemberExtractor extractor(staging_dir, file_writers);
    try {
        return extract_members(in, extractor, hooks);
    } catch (...) {
        // The files handed over before this failure are written (or fail)
        // first: a writer's failure came first in the archive, so it is the
        // one reported, as it would be on one thread.
        extractor.finish_writers();
        throw;
    }
}

}  // namespace vdr
