// Sequential tar reader over an InputStream (libarchive with a custom read
// callback). Only uncompressed tar streams are accepted, in any of the usual
// member formats (ustar, pax, GNU, v7).
//
// A failure raised by the stream inside libarchive's read callback (for
// instance an AuthenticationError of the decrypting reader) is kept aside and
// raised again, unchanged, by whichever call of this class made libarchive
// read; it is never turned into a tar error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backup_core/platform/file_io.hpp"

struct archive;
struct archive_entry;

namespace vdr::internal {

// Bytes asked of the stream per callback. Member contents come back in
// blocks of at most this size, which are written to disk as they are.
inline constexpr std::size_t kTarReadBlock = std::size_t{1} << 20;

class TarReader {
  public:
    // Opens the archive; libarchive reads the first block here.
    explicit TarReader(InputStream& in, std::size_t block_size = kTarReadBlock);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // The next member, or nullptr at the end-of-archive marker (or where the
    // stream ends between two members). The entry lives until the next call.
    [[nodiscard]] archive_entry* next();

    // One block of the current member's content. False at the member's end.
    [[nodiscard]] bool data_block(const void** data, std::size_t* size, std::int64_t* offset);

    // The entry's name, link targets: UTF-8 when libarchive can give it, else
    // the bytes as stored. Empty when absent.
    [[nodiscard]] static std::string pathname(archive_entry* e);
    [[nodiscard]] static std::string symlink_target(archive_entry* e);
    [[nodiscard]] static std::string hardlink_target(archive_entry* e);

    // libarchive's read callback lands here: the next block of the stream,
    // its length, 0 at the end, -1 after keeping a failure aside.
    [[nodiscard]] long long pull(const void** buffer) noexcept;

  private:
    // Raises what the callback kept aside, else an ArchiveError for `rc`.
    [[noreturn]] void fail(const char* what);

    InputStream& in_;
    std::size_t block_size_;
    std::vector<std::uint8_t> block_;  // for streams that cannot lend their bytes
    std::exception_ptr pending_;
    struct ArchiveFree {
        void operator()(archive* a) const noexcept;
    };
    std::unique_ptr<archive, ArchiveFree> a_;
};

// Watches the end of a tar stream. A complete stream is a whole number of
// 512-byte blocks and ends with the end-of-archive marker (two zero blocks)
// and its zero fill; a stream cut anywhere else (for instance a container cut
// between two frames) does not.
class TarEndTracker {
  public:
    void feed(std::span<const std::uint8_t> data) noexcept;
    // The same as feeding `size` bytes whose last `zeros_at_end` are zero.
    void feed_counts(std::uint64_t size, std::uint64_t zeros_at_end) noexcept {
        total_ += size;
        trailing_zeros_ = zeros_at_end >= size ? trailing_zeros_ + size : zeros_at_end;
    }
    [[nodiscard]] bool complete() const noexcept {
        return total_ > 0 && total_ % 512 == 0 && trailing_zeros_ >= 1024;
    }
    [[nodiscard]] std::uint64_t total() const noexcept { return total_; }

  private:
    std::uint64_t total_ = 0;
    std::uint64_t trailing_zeros_ = 0;
};

// Message of the failure raised for a stream that ends without its marker.
inline constexpr const char* kTruncatedArchive = "archive tronquee: fin d'archive tar absente";

}  // namespace vdr::internal
