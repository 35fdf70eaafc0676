/*
 * Lets libarchive pull a tar stream block by block through a C callback that leads back into the
 * reader. The callback receives the reader's own address, so the object has to stay where it is
 * while the archive is open. A C++ exception must not cross libarchive's C frames: pull() parks it
 * in pending_, and the constructor, next() and data_block() raise it through fail(). TarEndTracker
 * is separate from all this and only counts bytes and the zeros that end them.
 */
#include "backup_core/archive/tar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "backup_core/platform/errors.hpp"

namespace vdr::internal {

namespace {

la_ssize_t tar_read_callback(archive*, void* self, const void** buffer) {
    return static_cast<la_ssize_t>(static_cast<TarReader*>(self)->pull(buffer));
}

std::string entry_text(const char* utf8, const char* raw) {
    if (utf8 != nullptr) return utf8;
    if (raw != nullptr) return raw;
    return {};
}

bool is_ascii(const char* s) noexcept {
    for (; *s != '\0'; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80) return false;
    return true;
}

}  // namespace

void TarReader::ArchiveFree::operator()(archive* a) const noexcept {
    archive_read_free(a);
}

TarReader::TarReader(InputStream& in, std::size_t block_size)
    : in_(in), block_size_(block_size < 10240 ? 10240 : block_size), a_(archive_read_new()) {
    if (!a_) throw ArchiveError("archive_read_new a echoue");
    // Tar family only, no decompression filter: the archive must be a plain tar stream.
    // An empty stream is accepted here and judged by the caller.
    if (archive_read_support_format_tar(a_.get()) != ARCHIVE_OK ||
        archive_read_support_format_empty(a_.get()) != ARCHIVE_OK ||
        archive_read_support_filter_none(a_.get()) != ARCHIVE_OK)
        fail("configuration du lecteur tar");
    // pull() can already run inside this call, before the constructor has ended. a_ is declared
    // last, so block_ and pending_ exist by then, and a throw from here still frees the handle.
    if (archive_read_open(a_.get(), this, nullptr, tar_read_callback, nullptr) != ARCHIVE_OK)
        fail("ouverture du flux tar");
}

TarReader::~TarReader() = default;

long long TarReader::pull(const void** buffer) noexcept {
    try {
        // A view of size 0 is how libarchive learns of the end of the stream.
        const std::span<const std::uint8_t> got = in_.read_view(block_size_, block_);
        *buffer = got.data();
        return static_cast<long long>(got.size());
    } catch (...) {
        pending_ = std::current_exception();
        archive_set_error(a_.get(), EIO, "lecture du flux interrompue");
        return -1;
    }
}

void TarReader::fail(const char* what) {
    if (pending_) {
        // Emptied before rethrowing, so that the same failure is not raised a second time by a
        // later call.
        std::exception_ptr e = std::exchange(pending_, nullptr);
        std::rethrow_exception(e);
    }
    const char* msg = a_ ? archive_error_string(a_.get()) : nullptr;
    throw ArchiveError(std::string(what) + ": " + (msg ? msg : "erreur inconnue"));
}

archive_entry* TarReader::next() {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_.get(), &e);
    // Looked at before rc, so that a stream failure wins over whatever status libarchive made of
    // it.
    if (pending_) fail("lecture d'un en-tete tar");
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail("lecture d'un en-tete tar");
    return e;
}

bool TarReader::data_block(const void** data, std::size_t* size, std::int64_t* offset) {
    la_int64_t off = 0;
    int rc = archive_read_data_block(a_.get(), data, size, &off);
    if (pending_) fail("lecture du contenu d'un membre tar");
    if (rc == ARCHIVE_EOF) return false;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) fail("lecture du contenu d'un membre tar");
    *offset = off;
    return true;
}

void TarEndTracker::feed(std::span<const std::uint8_t> data) noexcept {
    total_ += data.size();
    // Only the zero run at the very end matters: scan back from the end.
    std::size_t i = data.size();
    while (i > 0 && data[i - 1] == 0) --i;
    // A piece made only of zeros lengthens the run of the earlier pieces; any other byte restarts
    // it. Two pieces of 512 zeros give 1024, then a piece ending in "x" and three zeros gives 3.
    if (i == 0)
        trailing_zeros_ += data.size();
    else
        trailing_zeros_ = data.size() - i;
}

std::string TarReader::pathname(archive_entry* e) {
    // A name in plain ASCII reads the same in every encoding: no conversion.
    if (const char* raw = archive_entry_pathname(e); raw != nullptr && is_ascii(raw)) return raw;
    const char* u = archive_entry_pathname_utf8(e);
    return entry_text(u, u ? nullptr : archive_entry_pathname(e));
}

std::string TarReader::symlink_target(archive_entry* e) {
    const char* u = archive_entry_symlink_utf8(e);
    return entry_text(u, u ? nullptr : archive_entry_symlink(e));
}

std::string TarReader::hardlink_target(archive_entry* e) {
    const char* u = archive_entry_hardlink_utf8(e);
    return entry_text(u, u ? nullptr : archive_entry_hardlink(e));
}

}  // namespace vdr::internal
