/*
 * Builds a legacy container in fixed steps: the constructor checks the header size, write_archive
 * fills a temporary tar, prepare draws the salt and IV and derives the key, and seal_into writes
 * the result. The header fields are shared by reference with the caller and must stay unchanged
 * between prepare and seal_into. Each prepare serves one seal_into, because sealing other data
 * under the same key and IV would break GCM.
 */
#include "backup_core/legacy/legacy_create.hpp"

#include <ctime>
#include <optional>
#include <stdexcept>

#include "backup_core/archive/gzip_stream.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/format/shared_helpers.hpp"

namespace vdr::legacy {
namespace {

constexpr std::size_t kEncryptPiece = 1048576;

ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Checks the header's size with stand-ins of the fixed-width fields, before
// the temporary archive exists; the suffix of that archive's name.
std::string_view checked_archive_suffix(internal::HeaderFields& fields,
                                        const internal::PathList& files,
                                        const internal::Manifest& manifest, bool compress) {
    // A zero-filled salt has the same base64 length as the random one drawn later, so the size
    // measured here already holds.
    fields.salt = Bytes(SALT_LEN);
    fields.created_at = local_iso_seconds(std::time(nullptr));
    fields.timestamps = _vdr_timestamp_metadata();
    internal::check_header_size(
        internal::legacy_header_size(fields, Bytes(GCM_IV_LEN), compress, files, manifest),
        MAX_TREE_HEADER_LEN);
    return compress ? ".tar.gz" : ".tar";
}

}  // namespace

// The size check runs while the argument of archive_ is evaluated, so a refused header throws
// before that member is constructed.
ContainerWriter::ContainerWriter(internal::HeaderFields& fields, const internal::PathList& files,
                                 const internal::Manifest& manifest, bool compress)
    : fields_(fields),
      files_(files),
      manifest_(manifest),
      compress_(compress),
      archive_(checked_archive_suffix(fields, files, manifest, compress)) {}

void ContainerWriter::write_archive(const std::function<void(internal::TarWriter&)>& write_members,
                                    const std::function<void(const std::string&)>& created) {
    if (created) created(archive_.path());
    std::optional<internal::GzipOutputStream> gzip;
    if (compress_) gzip.emplace(archive_);
    OutputStream& sink = compress_ ? static_cast<OutputStream&>(*gzip) : archive_;
    // Both branches name objects of this function or of the writer: no temporary.
    // cppcheck-suppress danglingTempReference
    internal::TarWriter tar(sink);
    write_members(tar);
    // Closing the tar can still send bytes into gzip, so gzip is closed after it.
    tar.close();
    if (gzip) gzip->close();
}

void ContainerWriter::prepare(std::string_view password, std::int64_t iterations) {
    // The salt is stored in the header fields before the key is derived, so the header names the
    // salt that was really used.
    fields_.salt = random_bytes(SALT_LEN);
    iv_ = random_bytes(GCM_IV_LEN);
    key_ = _derive_key(password, fields_.salt, iterations);
    fields_.created_at = local_iso_seconds(std::time(nullptr));
    fields_.timestamps = _vdr_timestamp_metadata();
    header_len_ = internal::legacy_header_size(fields_, iv_, compress_, files_, manifest_);
    internal::check_header_size(header_len_, MAX_TREE_HEADER_LEN);
}

void ContainerWriter::seal_into(File& out) {
    out.write(container_prefix(MAGIC8, VERSION, static_cast<std::uint32_t>(header_len_)));
    // The header is written and authenticated a piece at a time, never held whole.
    AesGcmStream cipher(key_.view(), iv_, true);
    std::uint64_t written = 0;
    internal::write_legacy_header(fields_, iv_, compress_, files_, manifest_,
                                  [&](std::string_view piece) {
                                      if (piece.empty()) return;
                                      out.write(as_bytes(piece));
                                      // GCM takes all authenticated data before the first
                                      // encrypted byte, so the whole header passes through here
                                      // before the loop below.
                                      cipher.aad(as_bytes(piece));
                                      written += piece.size();
                                  });
    // The prefix already states the header length; a different one would make readers look for the
    // ciphertext at the wrong offset.
    if (written != header_len_) throw std::logic_error("header length changed");
    // Writing left the position at the archive's end.
    archive_.rewind();
    SecureBytes plain(kEncryptPiece);
    Bytes sealed(kEncryptPiece);
    for (;;) {
        const std::size_t n = archive_.read(plain.span());
        if (n == 0) break;
        // GCM output is as long as its input, so a short last piece needs no padding.
        cipher.update(ByteView(plain.data(), n), std::span<std::uint8_t>(sealed.data(), n));
        out.write(ByteView(sealed.data(), n));
    }
    out.write(cipher.finish());
}

}  // namespace vdr::legacy
