#include "backup_core/operations/member_selection.hpp"

#include <algorithm>
#include <memory>

#include "backup_core/operations/backup_core.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::internal {

MemberSelection::MemberSelection(const std::vector<std::string>& items) {
    for (const auto& item : items) items_.emplace_back(item, /*anchored=*/true);
}

bool MemberSelection::selects_with(const PathPattern& p, std::string_view name, bool is_folder) {
    if (p.empty()) return false;
    if (p.matches(name, is_folder)) return true;
    // A folder holding the member.
    for (auto slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1))
        if (slash > 0 && p.matches(name.substr(0, slash), true)) return true;
    return false;
}

bool MemberSelection::selects(std::string_view name, bool is_folder) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const PathPattern& p) { return selects_with(p, name, is_folder); });
}

std::vector<std::string> MemberSelection::unmatched(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    for (const auto& item : items_) {
        const bool found = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return selects_with(item, p, false);
        });
        if (!found) out.push_back(item.text());
    }
    return out;
}

namespace {

// The manifest's paths; absent when the file is not a readable stream container.
std::optional<std::vector<std::string>> manifest_paths_of(BackupCore& core,
                                                          std::string_view backup_path) {
    const auto header =
        core._read_container_header(abs_normalize(backup_path), HeaderContent::Table);
    if (!header || !header->is_stream()) return std::nullopt;
    std::vector<std::string> paths;
    paths.reserve(header->manifest.size());
    for (std::size_t i = 0; i < header->manifest.size(); ++i)
        paths.push_back(backslash_to_slash(std::string(header->manifest.path(i))));
    return paths;
}

}  // namespace

std::optional<Result> prepare_selection(BackupCore& core, std::string_view backup_path,
                                        const std::vector<std::string>& include,
                                        OperationScope& scope) {
    if (include.empty()) return std::nullopt;
    auto selection = std::make_shared<const MemberSelection>(include);
    const auto paths = manifest_paths_of(core, backup_path);
    if (!paths) return std::nullopt;  // the restore reports it
    const std::vector<std::string> missing = selection->unmatched(*paths);
    if (!missing.empty()) {
        std::string names;
        for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
        note_failure(ErrorCode::IncludeNotFound,
                     (missing.size() == 1 ? "Aucun élément de la sauvegarde ne correspond à : "
                                          : "Aucun élément de la sauvegarde ne correspond à ces "
                                            "sélections : ") +
                         names,
                     "selection introuvable dans la sauvegarde: " + names);
        console_line("ERROR Echec restauration: selection introuvable dans la sauvegarde: " +
                     names);
        return Result{false, "error"};
    }
    scope.selection = std::move(selection);
    return std::nullopt;
}

}  // namespace vdr::internal

namespace vdr {

std::vector<std::string> BackupCore::unmatched_restore_selection(
    std::string_view backup_path, const std::vector<std::string>& include) {
    try {
        if (include.empty()) return {};
        const auto paths = internal::manifest_paths_of(*this, backup_path);
        if (!paths) return {};
        return internal::MemberSelection(include).unmatched(*paths);
    } catch (...) {
        return {};
    }
}

}  // namespace vdr
