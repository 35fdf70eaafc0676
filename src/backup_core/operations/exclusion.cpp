/*
 * Decides whether a path relative to the source is left out, by matching it against the user's
 * patterns and, for folders, the default names. Each question goes through any_matches(), which
 * also marks the patterns that matched; unmatched_outside_patterns() reads those marks, so it is
 * meaningful only once the source has been walked. The rules in force come from the running
 * operation through current_exclusions().
 */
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

// Written as a path outside the source: absolute, or climbing first.
bool points_outside(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    text.remove_prefix(first);
    return text.starts_with("/") || text == ".." || text.starts_with("../");
}

}  // namespace

// An empty pattern is dropped from both lists, so that patterns_, texts_ and matched_ share one
// index.
ExclusionRules::ExclusionRules(bool default_rules, const std::vector<std::string>& patterns)
    : default_rules_(default_rules) {
    for (const auto& p : patterns) {
        PathPattern pattern(p);
        if (pattern.empty()) continue;
        patterns_.push_back(std::move(pattern));
        texts_.push_back(p);
    }
    matched_.assign(patterns_.size(), 0);
}

bool ExclusionRules::any_matches(std::string_view rel, bool is_folder) const {
    bool any = false;
    // No early return on a match: later patterns that match too must be marked, or they would be
    // reported as unused.
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (patterns_[i].matches(rel, is_folder)) {
            matched_[i] = 1;
            any = true;
        }
    }
    return any;
}

bool ExclusionRules::excludes_folder(std::string_view rel) const {
    if (rel.empty()) return false;
    // Asked before the default names, so that a pattern naming a folder they already exclude still
    // counts as matched.
    const bool by_pattern = any_matches(rel, true);
    if (default_rules_ && std::find(EXCLUDED_DIRS.begin(), EXCLUDED_DIRS.end(), last_name(rel)) !=
                              EXCLUDED_DIRS.end())
        return true;
    return by_pattern;
}

bool ExclusionRules::excludes_file(std::string_view rel) const {
    if (rel.empty()) return false;
    return any_matches(rel, false);
}

std::optional<std::string> ExclusionRules::excluding_folder(std::string_view rel) const {
    // Tries each leading folder, outermost first: for "a/b/c.txt" it tests "a", then "a/b", and
    // the whole path as a file last.
    for (auto slash = rel.find('/'); slash != std::string_view::npos;
         slash = rel.find('/', slash + 1)) {
        const std::string_view folder = rel.substr(0, slash);
        if (!folder.empty() && any_matches(folder, true)) return std::string(folder);
    }
    if (excludes_file(rel)) return std::string();
    return std::nullopt;
}

bool ExclusionRules::excludes_path(std::string_view rel) const {
    return excluding_folder(rel).has_value();
}

std::vector<std::string> ExclusionRules::unmatched_outside_patterns() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts_.size(); ++i)
        if (matched_[i] == 0 && points_outside(texts_[i])) out.push_back(texts_[i]);
    return out;
}

const ExclusionRules& current_exclusions() noexcept {
    // Holds no patterns, so asking it marks nothing.
    static const ExclusionRules defaults;
    const OperationScope* op = current_operation();
    return op != nullptr && op->exclusions ? *op->exclusions : defaults;
}

}  // namespace vdr::internal
