// Placeholder: legacy verification not built yet.
#include "backup_core/backup_core.hpp"

namespace vdr {
Result BackupCore::verify_backup_detailed(std::string_view, std::string_view) {
    last_verify_error = "exception";
    return {false, "exception"};
}
}  // namespace vdr
