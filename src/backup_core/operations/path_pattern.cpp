/*
 * Compiles a path pattern into a list of components once, then compares relative paths with it
 * name by name. The constructor settles whether the pattern applies to the last name only or to
 * the whole path from the root, and both queries branch on that. Whole paths go through one
 * recursive matcher, which serves exact matches and, with its prefix flag, the folders that lead
 * to a match.
 */
#include "backup_core/operations/path_pattern.hpp"

#include <fnmatch.h>

namespace vdr::internal {

namespace {

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// parts[pi..] against names[ni..]; "**" takes zero or more names. With
// `prefix`, running out of names before the parts counts as a match (the
// names lead to a match).
bool match_from(const std::vector<std::string>& parts, std::size_t pi,
                const std::vector<std::string>& names, std::size_t ni, bool prefix) {
    while (pi < parts.size()) {
        if (ni == names.size()) {
            // Only "**" left: it takes zero levels.
            while (pi < parts.size() && parts[pi] == "**") ++pi;
            return pi == parts.size() || prefix;
        }
        if (parts[pi] == "**") {
            // Zero levels, or one more (not a hidden folder) and "**" again.
            if (match_from(parts, pi + 1, names, ni, prefix)) return true;
            if (names[ni].front() == '.') return false;
            ++ni;
            continue;
        }
        if (!name_matches_component(parts[pi], names[ni])) return false;
        ++pi;
        ++ni;
    }
    return ni == names.size();
}

}  // namespace

std::vector<std::string> split_rel(std::string_view rel) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : rel) {
        if (c == '/') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool name_matches_component(std::string_view component, std::string_view name) {
    if (component == name) return true;  // a name with brackets, taken as written
    if (!name.empty() && name.front() == '.' && (component.empty() || component.front() != '.'))
        return false;
    // fnmatch needs null-terminated text, which a string_view does not promise. With flags 0 its
    // "*" would also match a leading ".", hence the test above.
    const std::string c(component);
    const std::string n(name);
    return ::fnmatch(c.c_str(), n.c_str(), 0) == 0;
}

PathPattern::PathPattern(std::string_view raw, bool anchored, bool trimmed)
    : text_(trimmed ? trim(raw) : std::string(raw)) {
    std::string_view t = text_;
    while (t.starts_with("./")) t.remove_prefix(2);
    while (t.starts_with("/")) t.remove_prefix(1);
    folders_only_ = t.ends_with("/");
    while (t.ends_with("/")) t.remove_suffix(1);
    // Decided after the outer slashes are gone, so "/src" and "src/" are both name patterns, while
    // "a/src" is tied to the root.
    name_only_ = !anchored && t.find('/') == std::string_view::npos;
    for (auto& p : split_rel(t))
        if (p != ".") parts_.push_back(std::move(p));
}

bool PathPattern::matches(std::string_view rel, bool is_folder) const {
    if (parts_.empty() || (folders_only_ && !is_folder)) return false;
    const std::vector<std::string> names = split_rel(rel);
    if (names.empty()) return false;
    if (name_only_)
        return parts_.front() == "**" || name_matches_component(parts_.front(), names.back());
    return match_from(parts_, 0, names, 0, false);
}

bool PathPattern::may_match_below(std::string_view rel) const {
    if (parts_.empty()) return false;
    // A name pattern can match at any depth, so no folder can be ruled out.
    if (name_only_) return true;
    // For "a/b/c", the folder "a/b" runs out of names first and gives true; "a/x" fails on "x".
    return match_from(parts_, 0, split_rel(rel), 0, true);
}

}  // namespace vdr::internal
