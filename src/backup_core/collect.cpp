// Placeholder: source collection not built yet.
#include "backup_core/backup_core.hpp"
#include "backup_core/errors.hpp"

namespace vdr {
CollectedSource BackupCore::_collect_files(std::optional<std::string_view>) {
    throw NotFoundError("Source vide (aucun chemin fourni).");
}
std::vector<std::string> BackupCore::_collect_empty_dirs(std::string_view) { return {}; }
}  // namespace vdr
