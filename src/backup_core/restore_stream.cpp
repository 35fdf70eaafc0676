// Placeholder: streaming restore not built yet.
#include "backup_core/backup_core.hpp"

namespace vdr {
Result BackupCore::_restore_backup_v2_streaming(std::string_view, std::string_view, std::string_view,
                                                const ProgressCallback&) {
    return {false, "error"};
}
std::vector<std::string> BackupCore::check_restore_collisions(std::string_view, std::string_view) {
    return {};
}
}  // namespace vdr
