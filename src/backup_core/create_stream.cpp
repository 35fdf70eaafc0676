// Placeholder: streaming creation not built yet.
#include "backup_core/backup_core.hpp"

namespace vdr {
Result BackupCore::_create_backup_v2_streaming(std::string_view, std::string_view, std::string_view,
                                               std::int64_t, bool, const ProgressCallback&) {
    return {false, "error"};
}
}  // namespace vdr
