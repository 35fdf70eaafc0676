// The public BackupCore hands every call to the engine behind it.
#include <utility>

#include "backup_core/operations/backup_impl.hpp"
#include "veldran/backup_core.hpp"

namespace vdr {

// A null manager may be passed on: the engine's constructor replaces it with a default one.
BackupCore::BackupCore(std::shared_ptr<BackupManager> manager)
    : impl_(std::make_unique<BackupImpl>(std::move(manager))) {}

// Defined where BackupImpl is a complete type, which destroying the unique_ptr made above
// requires.
BackupCore::~BackupCore() = default;

// Unlike the report-returning variants below, this call lets exceptions through: a refusal by the
// storage guard reaches the caller as raised.
Result BackupCore::create_backup(std::string_view source_path, std::string_view output_path,
                                 std::string_view password, std::int64_t iterations, bool compress,
                                 const ProgressCallback& progress_callback) {
    return impl_->create_backup(source_path, output_path, password, iterations, compress,
                                progress_callback);
}

BackupReport BackupCore::create_backup_ex(std::string_view source_path,
                                          std::string_view output_path, std::string_view password,
                                          const BackupOptions& options) {
    return impl_->create_backup_ex(source_path, output_path, password, options);
}

// Exceptions from the restore itself come back inside the report, so callers should test
// report.result.ok instead of relying on a catch.
RestoreReport BackupCore::restore_backup_ex(std::string_view backup_path,
                                            std::string_view output_dir, std::string_view password,
                                            const RestoreOptions& options) {
    return impl_->restore_backup_ex(backup_path, output_dir, password, options);
}

VerifyReport BackupCore::verify_backup_ex(std::string_view backup_path, std::string_view password,
                                          const VerifyOptions& options) {
    return impl_->verify_backup_ex(backup_path, password, options);
}

// Takes the same items as RestoreOptions::include, so a front end can point out mistyped ones
// before asking for a password.
std::vector<std::string> BackupCore::unmatched_restore_selection(
    std::string_view backup_path, const std::vector<std::string>& include) {
    return impl_->unmatched_restore_selection(backup_path, include);
}

}  // namespace vdr
