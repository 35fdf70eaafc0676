#include "backup_core/operations/exclusion.hpp"

#include <algorithm>

#include "backup_core/format/constants.hpp"
#include "backup_core/operations/operation_scope.hpp"

namespace vdr::internal {

namespace {

std::string_view last_name(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

ExclusionRules::ExclusionRules(bool default_rules, const std::vector<std::string>& patterns)
    : default_rules_(default_rules) {
    for (const auto& p : patterns) {
        PathPattern pattern(p);
        if (!pattern.empty()) patterns_.push_back(std::move(pattern));
    }
}

bool ExclusionRules::excludes_folder(std::string_view rel) const {
    if (rel.empty()) return false;
    if (default_rules_ && std::find(EXCLUDED_DIRS.begin(), EXCLUDED_DIRS.end(), last_name(rel)) !=
                              EXCLUDED_DIRS.end())
        return true;
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const PathPattern& p) { return p.matches(rel, true); });
}

bool ExclusionRules::excludes_file(std::string_view rel) const {
    if (rel.empty()) return false;
    return std::any_of(patterns_.begin(), patterns_.end(),
                       [&](const PathPattern& p) { return p.matches(rel, false); });
}

bool ExclusionRules::excludes_path(std::string_view rel) const {
    if (excludes_file(rel)) return true;
    for (auto slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
        const std::string_view folder = rel.substr(0, slash);
        if (std::any_of(patterns_.begin(), patterns_.end(),
                        [&](const PathPattern& p) { return p.matches(folder, true); }))
            return true;
    }
    return false;
}

const ExclusionRules& current_exclusions() noexcept {
    static const ExclusionRules defaults;
    const OperationScope* op = current_operation();
    return op != nullptr && op->exclusions ? *op->exclusions : defaults;
}

}  // namespace vdr::internal
