// Placeholder: destination guard not built yet.
#include "backup_core/guard.hpp"

#include "backup_core/errors.hpp"

namespace vdr {
MountCommandRunner set_mount_command_runner(MountCommandRunner) { return {}; }
std::string _guard_external_storage(std::optional<std::string_view>) {
    throw StorageGuardError("Backup blocked: guard not available");
}
bool _vdr_is_volume_mounted(std::string_view) noexcept { return false; }
}  // namespace vdr
