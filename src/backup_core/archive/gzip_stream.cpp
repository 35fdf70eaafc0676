/*
 * Compresses a byte stream to gzip through a libarchive write handle whose output ArchiveOnSink
 * passes to the given sink. The constructor opens the handle and starts its single entry, write()
 * feeds that entry's data, and close() ends the stream. The caller must call close(): destroying
 * an unclosed object drops what is still buffered.
 */
#include "backup_core/archive/gzip_stream.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "backup_core/platform/errors.hpp"

namespace vdr::internal {
namespace {

// libarchive's "raw" format passes one entry's bytes through its filters
// untouched, which makes its gzip filter usable on any byte stream.
struct archive* new_gzip_handle() {
    struct archive* a = archive_write_new();
    if (a == nullptr) return nullptr;
    if (archive_write_set_format_raw(a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
        archive_write_set_filter_option(a, "gzip", "compression-level", "9") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a, 65536) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) {
        archive_write_free(a);
        return nullptr;
    }
    return a;
}

}  // namespace

GzipOutputStream::GzipOutputStream(OutputStream& sink) : archive_(new_gzip_handle(), sink) {
    archive_.open();
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               &archive_entry_free);
    if (!e) throw ArchiveError("libarchive: out of memory");
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_copy_pathname(e.get(), "data");
    if (archive_write_header(archive_.get(), e.get()) < ARCHIVE_WARN) archive_.fail("gzip open");
}

void GzipOutputStream::write(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        la_ssize_t w = archive_write_data(archive_.get(), p, n);
        // Zero counts as a failure too, or the loop would never end.
        if (w <= 0) archive_.fail("gzip");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void GzipOutputStream::close() {
    // The default record of 1 makes the zero fill (1 - 0) % 1 = 0, so nothing follows the trailer.
    archive_.close();
}

}  // namespace vdr::internal
