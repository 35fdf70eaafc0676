// Legacy single-shot writer: the whole source becomes one (gzip-compressed)
// tar archive in a private temporary file, which is then encrypted as one
// AES-256-GCM message behind the clear header.
#include <chrono>
#include <ctime>
#include <optional>

#include "backup_core/archive/gzip_stream.hpp"
#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/archive/temp_archive.hpp"
#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/backup_core.hpp"
#include "backup_core/operations/create_common.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_manager/backup_manager.hpp"

namespace vdr {
namespace {

constexpr std::size_t kEncryptPiece = 1048576;

ByteView as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result BackupCore::_create_backup_legacy(std::string_view source_path, const std::string& dest,
                                         std::string_view password, std::int64_t iterations,
                                         bool compress,
                                         std::chrono::steady_clock::time_point start) {
    last_unarchived_files.clear();
    Result failed{false, "error"};  // not const: returned by move
    internal::HeaderFields fields;
    try {
        if (!internal::begin_creation(password, dest, source_path, iterations, fields))
            return failed;

        const auto prepared = internal::prepare_source(*this, source_path, fields.source);
        if (!prepared) return failed;
        const CollectedSource& src = prepared->collected;
        const internal::Manifest& manifest = prepared->manifest;

        // Refuse a header that no reader would accept before writing anything:
        // every field but the manifest has a fixed width.
        fields.salt = Bytes(SALT_LEN);
        fields.created_at = local_iso_seconds(std::time(nullptr));
        fields.timestamps = _vdr_timestamp_metadata();
        internal::check_header_size(
            internal::legacy_header_text(fields, Bytes(GCM_IV_LEN), compress, manifest).size());

        internal::TempArchive archive(compress ? ".tar.gz" : ".tar");
        internal::notify_creation_step("temp_archive", archive.path());
        {
            std::optional<internal::GzipOutputStream> gzip;
            if (compress) gzip.emplace(archive);
            OutputStream& sink = compress ? static_cast<OutputStream&>(*gzip) : archive;
            internal::TarWriter tar(sink);
            internal::write_backup_members(
                tar, src.base_dir, _collect_empty_dirs(src.base_dir), src.files, manifest,
                last_unarchived_files,
                [](std::int64_t, const std::string&, const std::string&, internal::AddOutcome,
                   std::int64_t) {});
            tar.close();
            if (gzip) gzip->close();
        }

        fields.salt = random_bytes(SALT_LEN);
        const Bytes iv = random_bytes(GCM_IV_LEN);
        const SecureBytes key = _derive_key(password, fields.salt, iterations);
        fields.created_at = local_iso_seconds(std::time(nullptr));
        fields.timestamps = _vdr_timestamp_metadata();
        const std::string header = internal::legacy_header_text(fields, iv, compress, manifest);
        internal::check_header_size(header.size());

        internal::ExclusiveTempFile tmp = internal::create_container_temp(dest);
        File& out = tmp.file();
        out.write(container_prefix(MAGIC8, VERSION, static_cast<std::uint32_t>(header.size())));
        out.write(as_bytes(header));
        AesGcmStream cipher(key.view(), iv, true);
        cipher.aad(as_bytes(header));
        archive.rewind();
        SecureBytes plain(kEncryptPiece);
        Bytes sealed(kEncryptPiece);
        for (;;) {
            const std::size_t n = archive.read(plain.span());
            if (n == 0) break;
            cipher.update(ByteView(plain.data(), n), std::span<std::uint8_t>(sealed.data(), n));
            out.write(ByteView(sealed.data(), n));
        }
        out.write(cipher.finish());

        internal::finish_creation(*this, tmp, dest, fields, manifest, ALGO_LEGACY, start);
        return {true, "ok"};
    } catch (...) {
        return internal::creation_failure(*this, fields.source);
    }
}

}  // namespace vdr
