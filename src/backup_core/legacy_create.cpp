// Placeholder: legacy writer not built yet.
#include "backup_core/backup_core.hpp"

namespace vdr {
Result BackupCore::_create_backup_legacy(std::string_view, const std::string&, std::string_view,
                                         std::int64_t, bool, std::chrono::steady_clock::time_point) {
    return {false, "error"};
}
}  // namespace vdr
