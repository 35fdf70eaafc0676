// The legacy writer's steps inside a backup: collection, members, and the
// container put in place and recorded like a stream container.
#include <chrono>
#include <optional>

#include "backup_core/legacy/legacy_create.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/create_common.hpp"

namespace vdr {

// Builds the archive first, then prepares the writer with the password, and only then seals into
// the destination's temporary file. Exceptions from any step end in creation_failure, so callers
// get a Result rather than a throw.
Result BackupImpl::_create_backup_legacy(std::string_view source_path, const std::string& dest,
                                         std::string_view password, std::int64_t iterations,
                                         bool compress,
                                         std::chrono::steady_clock::time_point start) {
    // Cleared before the first check, so a refused password doesn't leave the previous backup's
    // list behind.
    last_unarchived_files.clear();
    Result failed{false, "error"};  // not const: returned by move
    // Declared outside the try so that the handler can still read fields.source, which is empty if
    // the failure came before begin_creation set it.
    internal::HeaderFields fields;
    try {
        if (!internal::begin_creation(password, dest, source_path, iterations, fields))
            return failed;

        const auto prepared = internal::prepare_source(*this, source_path, fields.source);
        if (!prepared) return failed;
        const CollectedSource& src = prepared->collected;
        const internal::Manifest& manifest = prepared->manifest;

        legacy::ContainerWriter writer(fields, src.files, manifest, compress);
        writer.write_archive(
            [&](internal::TarWriter& tar) {
                // Reuses the empty folders found during collection when there are any results to
                // reuse; an absent value, unlike an empty list, triggers a separate walk.
                internal::write_backup_members(
                    tar, src.base_dir,
                    src.empty_dirs ? *src.empty_dirs : _collect_empty_dirs(src.base_dir), src.files,
                    manifest, last_unarchived_files,
                    [](std::int64_t, const std::string&, const std::string&, internal::AddOutcome,
                       std::int64_t) {});
            },
            [](const std::string& path) { internal::notify_creation_step("temp_archive", path); });
        writer.prepare(password, iterations);

        // Taken only once the archive is written and prepared, so an earlier failure never claims
        // the temporary name.
        internal::ExclusiveTempFile tmp = internal::create_container_temp(dest);
        writer.seal_into(tmp.file());

        internal::finish_creation(*this, tmp, dest, fields, manifest, ALGO_LEGACY, start);
        return {true, "ok"};
    } catch (...) {
        return internal::creation_failure(*this, fields.source);
    }
}

}  // namespace vdr
