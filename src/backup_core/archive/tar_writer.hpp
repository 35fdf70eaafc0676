// Writes a POSIX.1-2001 (pax) tar stream, member by member, into any
// OutputStream: 512-byte blocks, two zero blocks at the end, the whole stream
// filled with zeros to a multiple of 10240 bytes. Both container writers put
// every member through this one class.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "backup_core/archive/archive_sink.hpp"
#include "backup_core/archive/tar_header.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/parent_dir_cache.hpp"
#include "backup_core/platform/seen_file.hpp"
#include "backup_core/platform/unique_fd.hpp"

struct archive_entry;

namespace vdr::internal {

inline constexpr std::size_t TAR_RECORD_SIZE = 10240;
inline constexpr std::size_t TAR_READ_BLOCK = 1 << 20;  // file contents are read 1 MiB at a time

// What became of one file offered to the archive.
enum class AddOutcome {
    Stored,      // a member with the file's whole content (or a link, FIFO, device)
    Padded,      // the member's content was cut short (file shrank or a read failed)
                 // and filled with zero bytes up to its declared size
    Unreadable,  // no member: the file could not be read (vanished, no permission,
                 // replaced while being opened)
    NotStored,   // no member by design: a socket
};

// Opens `at` for reading when it is still the regular file (dev, ino); its
// status goes to `status`. Empty when it does not open or is something else.
// A FIFO swapped in meanwhile cannot block the open (O_NONBLOCK, which
// changes nothing for a regular file) and is then refused by the inode check.
[[nodiscard]] UniqueFd open_expected_regular(const ParentDirCache::Located& at, dev_t dev,
                                             ino_t ino, struct stat& status);

class TarWriter {
  public:
    explicit TarWriter(OutputStream& sink);
    ~TarWriter();
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    // A folder member from the folder's own status (not following a link).
    // False when the folder cannot be read; nothing is written then.
    [[nodiscard]] bool add_directory(const std::string& path, const std::string& name);

    // One member for `path` under `name`, its kind taken from the file without
    // following links. Per-file problems come back as an outcome; a failure of
    // the stream itself (the sink, libarchive) is thrown, and the archive is
    // unusable after it.
    // `seen`, when given, spares the status call of a file that was a
    // regular file with one name a moment ago: it is opened straight away, and
    // anything else found there (a link, another file) takes the general way.
    [[nodiscard]] AddOutcome add_file(const std::string& path, const std::string& name,
                                      const SeenFile& seen = {});

    // A member for a regular file whose content was read ahead (see
    // FilePrefetcher): `status` from its open handle, `content` what could be
    // read of it. Zero-filled to its size when `complete` is false.
    [[nodiscard]] AddOutcome add_read_file(const std::string& name, const struct stat& status,
                                           std::span<const std::uint8_t> content, bool complete,
                                           std::optional<std::int64_t> size_after);

    // The size of the regular file just stored with its content, read from
    // its open handle once the content was copied; absent after any other
    // kind of member or outcome.
    [[nodiscard]] std::optional<std::int64_t> last_content_size() const noexcept {
        return last_content_size_;
    }

    // End blocks and record fill, then flushes to the sink. Idempotent.
    void close();

    // Told, after each block of a file copied from its handle, how many bytes of the
    // current member's content are in the stream so far: the progress inside a large
    // file. Empty: nobody is told.
    std::function<void(std::int64_t copied)> on_content_progress;

  private:
    // False when libarchive refuses this one member; throws when the stream fails.
    [[nodiscard]] bool write_header(archive_entry* entry);
    void write_data(const std::uint8_t* data, std::size_t n);
    // A regular file's member through a handle opened here, when the handle
    // finds the file (dev, ino); absent, with nothing written, when it does
    // not open or finds another file. With `first_look`, a file that turns out
    // to have several names is left to the general way too.
    [[nodiscard]] std::optional<AddOutcome> add_opened_regular(const ParentDirCache::Located& at,
                                                               const std::string& name, dev_t dev,
                                                               ino_t ino, bool first_look);
    // The header of a regular member with content, from its open handle's status.
    [[nodiscard]] bool write_regular_header(const std::string& name, const struct stat& status);
    // Checks that the member laid out here, if any, got all its content.
    void end_raw_member();
    // Writes `count` zero bytes of member data.
    void write_zeros(std::int64_t count);
    // Copies `size` bytes of an open regular file; zero-fills what cannot be read.
    [[nodiscard]] bool copy_content(int fd, std::int64_t size);
    void fill_owner(archive_entry* entry, uid_t uid, gid_t gid);
    [[nodiscard]] const std::string& user_name(uid_t uid);
    [[nodiscard]] const std::string& group_name(gid_t gid);

    ArchiveOnSink archive_;
    // The member laid out here rather than by libarchive: content still to
    // come (-1: libarchive's member or none), then its padding.
    std::int64_t raw_left_ = -1;
    std::size_t raw_padding_ = 0;
    RegularHeaderBlocks header_blocks_{};
    std::unique_ptr<std::uint8_t[]> buffer_;
    // (device, inode) of regular files stored with their content -> member name.
    std::map<std::pair<dev_t, ino_t>, std::string> stored_inodes_;
    std::unordered_map<uid_t, std::string> user_names_;
    std::unordered_map<gid_t, std::string> group_names_;
    ParentDirCache dirs_;
    std::optional<std::int64_t> last_content_size_;
};

}  // namespace vdr::internal
