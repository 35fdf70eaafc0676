// Placeholder: streaming verification not built yet.
#include "backup_core/backup_core.hpp"

namespace vdr {
Result BackupCore::_verify_backup_v2_streaming(std::string_view, std::string_view) {
    last_verify_error = "exception";
    return {false, "exception"};
}
AuthDiagnosis BackupCore::diagnose_authentication(std::string_view, std::string_view) { return {}; }
}  // namespace vdr
