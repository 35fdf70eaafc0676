// Streaming backup creation: the collected files go once, as a pax tar
// stream, through the chunk writer into "{destination}.tmp", which is renamed
// over the destination when complete.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <utility>

#include "backup_core/archive/tar_writer.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/create_common.hpp"
#include "backup_core/operations/create_progress.hpp"
#include "backup_core/operations/guard.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {

using internal::AddOutcome;

Result BackupImpl::_create_backup_v2_streaming(std::string_view source_path,
                                               std::string_view output_path,
                                               std::string_view password, std::int64_t iterations,
                                               bool /*compress: the stream is never compressed*/,
                                               const ProgressCallback& progress_callback) {
    const auto start = std::chrono::steady_clock::now();
    const std::string dest = _guard_external_storage(output_path);  // a refusal is raised
    last_unarchived_files.clear();
    Result failed{false, "error"};  // not const: returned by move
    internal::HeaderFields fields;
    try {
        if (!internal::begin_creation(password, dest, source_path, iterations, fields))
            return failed;
        fields.salt = random_bytes(SALT_LEN);
        // The key is derived on another core while the source is listed and
        // measured; leaving early waits for it (the future's destructor).
        auto derived = std::async(std::launch::async, [password, salt = fields.salt, iterations] {
            return _derive_key(password, salt, iterations);
        });

        const auto prepared = internal::prepare_source(*this, source_path, fields.source);
        if (!prepared) return failed;
        const CollectedSource& src = prepared->collected;
        const internal::Manifest& manifest = prepared->manifest;

        const SecureBytes key = derived.get();
        const Bytes nonce_prefix = random_bytes(NONCE_PREFIX_LEN);
        fields.created_at = local_iso_seconds(std::time(nullptr));
        fields.timestamps = _vdr_timestamp_metadata();
        // The header goes into the file as it is written, and into the
        // frames' associated data: with a million names it is the largest
        // thing a backup would otherwise hold.
        const std::uint64_t header_len =
            internal::stream_header_size(fields, nonce_prefix, src.files, manifest);
        internal::check_header_size(header_len);

        internal::ExclusiveTempFile tmp = internal::create_container_temp(dest);
        File& out = tmp.file();
        out.start_writeback_as_written();  // the sync before the rename then has little to wait for
        out.write(
            container_prefix(MAGIC_V2, STREAM_VERSION, static_cast<std::uint32_t>(header_len)));
        FrameHeaderHash header(key.view());
        internal::write_stream_header(
            fields, nonce_prefix, src.files, manifest, [&](std::string_view piece) {
                const ByteView bytes(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                     piece.size());
                out.write(bytes);
                header.update(bytes);
            });
        if (header.size() != header_len) throw std::logic_error("header length changed");

        FrameCipher cipher(key.view(), std::move(header), nonce_prefix);
        internal::VDREncryptedChunkWriter chunks(out, cipher, VDR_V2_CHUNK_SIZE,
                                                 /*pipelined=*/true);
        internal::TarWriter tar(chunks);
        const auto files_total = static_cast<std::int64_t>(manifest.files_count);
        internal::BackupProgress progress(manifest.plain_size, files_total, progress_callback);
        internal::OperationScope* const op = internal::current_operation();
        console_line("[BACKUP_V2] START");
        progress.start();
        tar.on_content_progress = [&progress](std::int64_t copied) { progress.in_file(copied); };

        internal::write_backup_members(
            tar, src.base_dir, src.empty_dirs ? *src.empty_dirs : _collect_empty_dirs(src.base_dir),
            src.files, manifest, last_unarchived_files,
            [&](std::int64_t position, const std::string& /*path*/, const std::string& name,
                AddOutcome outcome, std::int64_t size_now) {
                if (outcome == AddOutcome::Padded)
                    console_line(
                        "[BACKUP_V2] WARNING fichier modifie pendant la sauvegarde (complete par "
                        "des zeros): " +
                        name);
                progress.file_done(size_now, position, name);
                if (op != nullptr) {
                    ++op->facts.files_written;
                    op->facts.bytes_written +=
                        static_cast<std::uint64_t>(std::max<std::int64_t>(size_now, 0));
                }
            });
        tar.close();
        chunks.close();
        progress.finish();
        console_line("[BACKUP_V2] SUCCESS");
        internal::print_unarchived_warning(last_unarchived_files);

        internal::finish_creation(*this, tmp, dest, fields, manifest, ALGO_STREAM, start);
        return {true, "ok"};
    } catch (...) {
        return internal::creation_failure(*this, fields.source);
    }
}

}  // namespace vdr
