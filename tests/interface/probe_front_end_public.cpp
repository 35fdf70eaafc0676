// Compiles: a front end with every public header, and the facade shows it
// the operations but none of the engine's own members.
#include <concepts>
#include <optional>
#include <string_view>

#include "veldran/api.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/cancellation.hpp"
#include "veldran/contents.hpp"
#include "veldran/engine_defaults.hpp"
#include "veldran/front_end.hpp"
#include "veldran/manifest_table.hpp"
#include "veldran/operation_progress.hpp"

namespace {

template <class T>
concept runs_operations = requires(T& core, std::string_view text) {
    { core.create_backup_ex(text, text, text) } -> std::same_as<vdr::BackupReport>;
    { core.restore_backup_ex(text, text, text) } -> std::same_as<vdr::RestoreReport>;
    { core.verify_backup_ex(text, text) } -> std::same_as<vdr::VerifyReport>;
};
template <class T>
concept shows_engine_members = requires(T& core) {
    core._collect_files(std::nullopt);
}
|| requires(T& core) {
    core.manager;
}
|| requires(T& core) {
    core.last_verify_error;
}
|| requires(T& core) {
    core.log;
};

static_assert(runs_operations<vdr::BackupCore>);
static_assert(!shows_engine_members<vdr::BackupCore>);

}  // namespace
