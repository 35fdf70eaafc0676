/*
 * Puts files into one sequential tar stream in two ways: a regular file's header is laid out here
 * as raw blocks when format_regular_header yields some, and other members go through libarchive.
 * raw_left_ tells which way is current, so write_data can route the content, and end_raw_member
 * has to run before each new header and before the end blocks. add_file finds the kind of the
 * file, writes its header and, for a regular file, has copy_content send the data. Once a header
 * is out, its declared size must be filled, with zeros if need be. Inodes with several names are
 * remembered, so later names become hard links.
 */
#include "backup_core/archive/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "backup_core/archive/tar_header.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {
namespace {

struct EntryDeleter {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

EntryPtr new_entry() {
    EntryPtr e(archive_entry_new());
    if (!e) throw ArchiveError("libarchive: out of memory");
    return e;
}

// Null on failure, after freeing the half-configured handle, so a handle with only some of its
// options set never gets out.
struct archive* new_pax_handle() {
    struct archive* a = archive_write_new();
    if (a == nullptr) return nullptr;
    // Names and owners go out as their raw bytes, whatever the process locale:
    // file names need not be valid in any character set. Nothing is buffered
    // (plain members are laid out here, between libarchive's), and the last
    // record is filled here too.
    if (archive_write_set_format_pax(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK) {
        archive_write_free(a);
        return nullptr;
    }
    return a;
}

// Target of a symbolic link, whatever its length.
bool read_link(int dirfd, const char* name, std::string& target) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
        if (n < 0) return false;
        // readlinkat cuts a long target silently, so a full buffer may hold a truncated one. A
        // 256-byte target fills the first buffer and is read again with 512; only a result shorter
        // than the buffer is known to be whole.
        if (static_cast<std::size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buf.size() >= (1u << 20)) return false;
        buf.resize(buf.size() * 2);
    }
}

// The size starts at 0 because links, folders and devices carry no content; write_regular_header
// sets the real one afterwards. The mask on the mode keeps the set-id and sticky bits and drops
// the file type, which callers set themselves.
void set_common(archive_entry* e, const std::string& name, const struct stat& st) {
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_perm(e, st.st_mode & 07777);
    archive_entry_set_uid(e, st.st_uid);
    archive_entry_set_gid(e, st.st_gid);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    archive_entry_set_size(e, 0);
}

}  // namespace

TarWriter::TarWriter(OutputStream& sink)
    : archive_(new_pax_handle(), sink), buffer_(new std::uint8_t[TAR_READ_BLOCK]) {
    archive_.open();
}

TarWriter::~TarWriter() = default;

void TarWriter::close() {
    // A last member still short of content throws here, before end blocks could make the stream
    // look finished.
    if (!archive_.closed()) end_raw_member();
    archive_.close(TAR_RECORD_SIZE);
}

bool TarWriter::write_header(archive_entry* entry) {
    if (archive_.closed()) throw ArchiveError("archive already closed");
    end_raw_member();
    int r = archive_write_header(archive_.get(), entry);
    if (r == ARCHIVE_FAILED) return false;  // this member refused, the stream intact
    // A warning still counts as a written header. Anything worse, other than the refusal above,
    // ends the whole stream.
    if (r < ARCHIVE_WARN) archive_.fail("archive member header");
    return true;
}

void TarWriter::write_data(const std::uint8_t* data, std::size_t n) {
    if (raw_left_ >= 0) {  // a member laid out here: its content, then its padding
        // Checked before anything is written: a reader would take bytes past the declared size for
        // padding or the next header.
        if (static_cast<std::uint64_t>(raw_left_) < n) throw std::logic_error("member overrun");
        archive_.write_raw(std::span<const std::uint8_t>(data, n));
        raw_left_ -= static_cast<std::int64_t>(n);
        // The padding leaves together with the last content byte, and is then cleared so that a
        // later empty write cannot repeat it.
        if (raw_left_ == 0 && raw_padding_ > 0) {
            static constexpr std::uint8_t kZeros[kTarBlock] = {};
            archive_.write_raw(std::span<const std::uint8_t>(kZeros, raw_padding_));
            raw_padding_ = 0;
        }
        return;
    }
    while (n > 0) {
        la_ssize_t w = archive_write_data(archive_.get(), data, n);
        // libarchive may take fewer bytes than offered, hence the loop. No progress while bytes
        // remain is a failure, which also keeps the loop from spinning.
        if (w <= 0) archive_.fail("archive member data");
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Never reads past `size`, so a file that grew after its header is cut at the declared size. If
// 2.5 MiB are declared and the file now ends at 1.5 MiB, the reads stop there, 1 MiB of zeros
// follows and the result is false.
bool TarWriter::copy_content(int fd, std::int64_t size) {
    std::uint8_t* buf = buffer_.get();
    std::int64_t left = size;
    bool complete = true;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, TAR_READ_BLOCK));
        ssize_t got = ::read(fd, buf, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {  // shrank since its header was written, or a read failed
            complete = false;
            break;
        }
        write_data(buf, static_cast<std::size_t>(got));
        left -= got;
        if (on_content_progress) on_content_progress(size - left);
    }
    // The member's size is already in the stream: keep the stream readable.
    write_zeros(left);
    return complete;
}

// Reuses buffer_, so whatever it held must already be written. Clearing it once is enough because
// write_data only reads from it: 2.5 MiB go out as 1, 1 and 0.5 MiB of the same zeros.
void TarWriter::write_zeros(std::int64_t count) {
    if (count <= 0) return;
    std::uint8_t* buf = buffer_.get();
    std::memset(buf, 0, static_cast<std::size_t>(std::min<std::int64_t>(count, TAR_READ_BLOCK)));
    while (count > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, TAR_READ_BLOCK));
        write_data(buf, n);
        count -= static_cast<std::int64_t>(n);
    }
}

AddOutcome TarWriter::add_read_file(const std::string& name, const struct stat& status,
                                    std::span<const std::uint8_t> content, bool complete,
                                    std::optional<std::int64_t> size_after) {
    // Cleared first, so that an early return cannot leave the previous member's size behind.
    last_content_size_.reset();
    if (!write_regular_header(name, status)) return AddOutcome::Unreadable;
    const auto size = static_cast<std::int64_t>(status.st_size);
    // The header's size decides. With size 1000, 1200 bytes of content are cut to 1000; 700 bytes
    // are followed by 300 zeros and give Padded, even when `complete` is true.
    const auto kept = std::min<std::int64_t>(static_cast<std::int64_t>(content.size()), size);
    write_data(content.data(), static_cast<std::size_t>(kept));
    write_zeros(size - kept);
    if (status.st_nlink > 1)
        stored_inodes_.emplace(std::make_pair(status.st_dev, status.st_ino), name);
    last_content_size_ = size_after;
    return complete && kept == size ? AddOutcome::Stored : AddOutcome::Padded;
}

// An empty name is cached too, so a uid without an account, or whose lookup failed, is not looked
// up again; the member then carries only the number. The returned reference survives later
// insertions, since unordered_map does not move its elements.
const std::string& TarWriter::user_name(uid_t uid) {
    auto it = user_names_.find(uid);
    if (it != user_names_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    for (;;) {
        struct passwd pw {};
        struct passwd* res = nullptr;
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        // ERANGE means the entry did not fit: the buffer doubles from 16 KiB up to a last try at 1
        // MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // pw_name points into buf, so it is copied before the buffer goes away.
        if (rc == 0 && res != nullptr && res->pw_name != nullptr) name = res->pw_name;
        break;
    }
    return user_names_.emplace(uid, std::move(name)).first->second;
}

// Same scheme as user_name. A group entry includes its member list, so a large group can need the
// bigger buffers.
const std::string& TarWriter::group_name(gid_t gid) {
    auto it = group_names_.find(gid);
    if (it != group_names_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    for (;;) {
        struct group gr {};
        struct group* res = nullptr;
        int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && res != nullptr && res->gr_name != nullptr) name = res->gr_name;
        break;
    }
    return group_names_.emplace(gid, std::move(name)).first->second;
}

void TarWriter::fill_owner(archive_entry* entry, uid_t uid, gid_t gid) {
    const std::string& u = user_name(uid);
    const std::string& g = group_name(gid);
    if (!u.empty()) archive_entry_copy_uname(entry, u.c_str());
    if (!g.empty()) archive_entry_copy_gname(entry, g.c_str());
}

bool TarWriter::add_directory(const std::string& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    EntryPtr e = new_entry();
    set_common(e.get(), name, st);
    archive_entry_set_filetype(e.get(), AE_IFDIR);
    fill_owner(e.get(), st.st_uid, st.st_gid);
    return write_header(e.get());
}

// The checks use the open handle, not the path, so the file verified is the file read even if the
// name is replaced afterwards. `status` may also be filled for a rejected file; it counts only
// with a non-empty result.
UniqueFd open_expected_regular(const ParentDirCache::Located& at, dev_t dev, ino_t ino,
                               struct stat& status) {
    UniqueFd fd(
        ::openat(at.dirfd, at.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
               status.st_dev != dev || status.st_ino != ino))
        fd.reset();
    return fd;
}

void TarWriter::end_raw_member() {
    if (raw_left_ > 0) throw std::logic_error("member shorter than its header says");
    // Hands write_data back to libarchive until another raw header is written.
    raw_left_ = -1;
}

bool TarWriter::write_regular_header(const std::string& name, const struct stat& status) {
    if (archive_.closed()) throw ArchiveError("archive already closed");
    end_raw_member();
    RegularMemberFields fields;
    fields.name = name;
    fields.mode = status.st_mode & 07777;
    fields.uid = status.st_uid;
    fields.gid = status.st_gid;
    fields.size = status.st_size;
    fields.mtime = status.st_mtim.tv_sec;
    fields.mtime_nsec = status.st_mtim.tv_nsec;
    fields.uname = user_name(status.st_uid);
    fields.gname = group_name(status.st_gid);
    // With 0 the libarchive entry below is used instead; raw_left_ is already -1 by then, so the
    // content follows the same route.
    if (const std::size_t n = format_regular_header(fields, header_blocks_); n != 0) {
        // libarchive's last member ends (its padding) before this one starts.
        if (archive_write_finish_entry(archive_.get()) != ARCHIVE_OK)
            archive_.fail("archive member end");
        archive_.write_raw(std::span<const std::uint8_t>(header_blocks_.data(), n));
        // write_data counts down from here. For 1000 bytes, 1000 % 512 is 488 and the padding 24;
        // for 1024 the outer modulo turns 512 into 0.
        raw_left_ = status.st_size;
        raw_padding_ =
            static_cast<std::size_t>((kTarBlock - status.st_size % kTarBlock) % kTarBlock);
        return true;
    }
    EntryPtr e = new_entry();
    set_common(e.get(), name, status);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_size(e.get(), status.st_size);
    fill_owner(e.get(), status.st_uid, status.st_gid);
    return write_header(e.get());
}

std::optional<AddOutcome> TarWriter::add_opened_regular(const ParentDirCache::Located& at,
                                                        const std::string& name, dev_t dev,
                                                        ino_t ino, bool first_look) {
    // Opened before its header is written, so that a file that cannot be
    // read leaves no member at all.
    struct stat fst {};
    UniqueFd fd = open_expected_regular(at, dev, ino, fst);
    if (!fd) return std::nullopt;
    // A second name has appeared, and the content may already be stored under it. Only add_file
    // checks that, so this returns before any header is written.
    if (first_look && fst.st_nlink > 1) return std::nullopt;
#ifdef POSIX_FADV_SEQUENTIAL
    // Worth a call only when the content spans several reads.
    if (fst.st_size > static_cast<off_t>(TAR_READ_BLOCK))
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    if (!write_regular_header(name, fst)) return AddOutcome::Unreadable;
    const bool complete = copy_content(fd.get(), fst.st_size);
    // emplace keeps the first name recorded for an inode, so later links keep pointing at the same
    // member.
    if (fst.st_nlink > 1) stored_inodes_.emplace(std::make_pair(dev, ino), name);
    struct stat after {};
    // Taken after the copy, so a difference from the header's size shows that the file changed
    // meanwhile. If fstat fails, the value stays absent, as add_file reset it.
    if (::fstat(fd.get(), &after) == 0) last_content_size_ = after.st_size;
    return complete ? AddOutcome::Stored : AddOutcome::Padded;
}

AddOutcome TarWriter::add_file(const std::string& path, const std::string& name,
                               const SeenFile& seen) {
    last_content_size_.reset();
    const auto at = dirs_.locate(path);
    // Several names would need the stored_inodes_ lookup first, so only a single-name file takes
    // this way.
    if (S_ISREG(seen.mode) && seen.nlink == 1) {
        if (auto outcome = add_opened_regular(at, name, seen.dev, seen.ino, true)) return *outcome;
    }
    struct stat st {};
    if (::fstatat(at.dirfd, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return AddOutcome::Unreadable;

    EntryPtr e = new_entry();
    if (S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1) {
            auto it = stored_inodes_.find(std::make_pair(st.st_dev, st.st_ino));
            // The same name offered again would become a link to itself, so its content is stored
            // once more instead. A link member keeps the size 0 from set_common and no data
            // follows it.
            if (it != stored_inodes_.end() && it->second != name) {
                set_common(e.get(), name, st);
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_copy_hardlink(e.get(), it->second.c_str());
                fill_owner(e.get(), st.st_uid, st.st_gid);
                return write_header(e.get()) ? AddOutcome::Stored : AddOutcome::Unreadable;
            }
        }
        // The inode is the one just seen: a file swapped between the status call and the open ends
        // as Unreadable, without another try.
        return add_opened_regular(at, name, st.st_dev, st.st_ino, false)
            .value_or(AddOutcome::Unreadable);
    }

    set_common(e.get(), name, st);
    fill_owner(e.get(), st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        // Read before the header is written, so a link that cannot be read leaves no member.
        if (!read_link(at.dirfd, at.name, target)) return AddOutcome::Unreadable;
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_copy_symlink(e.get(), target.c_str());
    } else if (S_ISFIFO(st.st_mode)) {
        archive_entry_set_filetype(e.get(), AE_IFIFO);
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        archive_entry_set_filetype(e.get(), S_ISCHR(st.st_mode) ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdev(e.get(), st.st_rdev);
    } else if (S_ISDIR(st.st_mode)) {
        // Became a folder since it was listed: its own member, not its content.
        archive_entry_set_filetype(e.get(), AE_IFDIR);
    } else {
        return AddOutcome::NotStored;  // sockets, and kinds tar cannot carry
    }
    return write_header(e.get()) ? AddOutcome::Stored : AddOutcome::Unreadable;
}

}  // namespace vdr::internal
