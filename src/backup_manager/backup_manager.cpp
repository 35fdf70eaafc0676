// Placeholder until the history store lands; keeps the engine linkable.
#include "backup_manager/backup_manager.hpp"

namespace vdr {

BackupManager::BackupManager(std::string file) : db_file(std::move(file)), backups(nlohmann::ordered_json::object()) {}
bool BackupManager::save_database() { return false; }
bool BackupManager::add_backup(nlohmann::ordered_json) { return false; }
std::optional<nlohmann::ordered_json> BackupManager::get_backup(const std::string&) const { return std::nullopt; }
std::vector<nlohmann::ordered_json> BackupManager::list_backups() const { return {}; }
nlohmann::ordered_json BackupManager::get_stats() const { return nlohmann::ordered_json::object(); }
int BackupManager::clear_old_backups(double) { return 0; }
std::string dump_history_json(const nlohmann::ordered_json& value) { return value.dump(2); }

}  // namespace vdr
