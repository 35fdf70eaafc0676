/*
 * Decides which members of a container a selective restore brings back, and refuses the restore
 * when an item selects none of them. The constructor sorts the items into two indexes, one of
 * plain paths and one of patterns keyed by their leading literal folders. A single walk over a
 * member's path prefixes consults both; the yes-or-no query stops that walk at its first hit,
 * while the search for unmatched items lets it run on. Before a restore, the manifest is read, the
 * selection is built and checked, and only then is it stored in the operation's scope.
 */
#include "backup_core/operations/member_selection.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::internal {

namespace {

// A pattern part that only an equal name matches.
bool literal_part(std::string_view part) {
    return part != "**" && part.find_first_of("*?[]\\") == std::string_view::npos;
}

// Joins the first count parts: {"docs", "2024", "*.txt"} with 2 gives "docs/2024". A count of 0
// gives "", the key of patterns that begin with a wildcard.
std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

MemberSelection::MemberSelection(const std::vector<std::string>& items,
                                 const std::vector<std::string>& manifest) {
    // Every path of the manifest and every folder leading to one, as stored.
    std::unordered_set<std::string_view> literal;
    // The set holds views into the manifest's strings, so it must not outlive them; it is local to
    // the constructor for that reason.
    literal.reserve(manifest.size() * 2);
    for (const auto& path : manifest) {
        literal.insert(path);
        // "a/b/c.txt" adds "a" and "a/b" here. A slash at position 0 is skipped, since it would
        // add an empty name.
        for (auto slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            if (slash > 0) literal.insert(std::string_view(path).substr(0, slash));
    }
    // Items that select nothing are kept as well, so that an item's index means the same in
    // texts_, exact_, patterns_ and the hit table of unmatched.
    texts_ = items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        if (!item.empty() && literal.contains(item)) {
            // Lookups use names with "/" between folders, so an item stored as "a\b" is filed
            // under "a/b". Several items can share one key, hence the list.
            exact_[backslash_to_slash(item)].push_back({i, false});
            continue;
        }
        PathPattern pattern(item, /*anchored=*/true, /*trimmed=*/false);
        // The item stays in texts_, so unmatched will report it.
        if (pattern.empty()) continue;  // selects nothing
        const std::vector<std::string>& parts = pattern.parts();
        std::size_t lead = 0;
        while (lead < parts.size() && literal_part(parts[lead])) ++lead;
        // Without wildcards a map lookup is enough, but the folders-only condition must be carried
        // along for the lookup to check.
        if (lead == parts.size()) {
            exact_[join_parts(parts, lead)].push_back({i, pattern.folders_only()});
            continue;
        }
        // The index is taken before the push, so it names the entry added next. The key must also
        // be built first, because parts refers into pattern, which the next line moves away.
        by_prefix_[join_parts(parts, lead)].push_back(patterns_.size());
        patterns_.push_back({i, std::move(pattern), lead});
    }
}

template <class Hit>
void MemberSelection::each_selecting(std::string_view name, bool is_folder, Hit&& hit) const {
    const std::vector<std::string> parts = split_rel(name);
    if (parts.empty()) return;
    const std::size_t k = parts.size();
    // The member, or a folder holding it, looked up by path.
    std::string prefix;
    std::vector<std::string> prefixes;  // prefixes[j]: the first j parts
    prefixes.reserve(k + 1);
    // The empty prefix at index 0 lets the pattern search below find patterns without a literal
    // lead.
    prefixes.emplace_back();
    for (std::size_t j = 1; j <= k; ++j) {
        if (j > 1) prefix += '/';
        prefix += parts[j - 1];
        prefixes.push_back(prefix);
        if (const auto it = exact_.find(prefix); it != exact_.end()) {
            for (const Exact& e : it->second) {
                // A prefix shorter than the full name is necessarily a folder; the full name is
                // one only if the caller says so.
                const bool as_folder = j < k || is_folder;
                if ((!e.folders_only || as_folder) && hit(e.item)) return;
            }
        }
    }
    // Patterns that begin with the member's first m names, for every m.
    for (std::size_t m = 0; m <= k && !patterns_.empty(); ++m) {
        const auto it = by_prefix_.find(prefixes[m]);
        if (it == by_prefix_.end()) continue;
        for (const std::size_t index : it->second) {
            const Pattern& p = patterns_[index];
            // Prefixes shorter than m lack the pattern's literal lead and cannot match; the empty
            // prefix is skipped too.
            for (std::size_t j = std::max<std::size_t>(m, 1); j <= k; ++j) {
                const bool as_folder = j < k || is_folder;
                if (p.pattern.matches(prefixes[j], as_folder)) {
                    if (hit(p.item)) return;
                    break;
                }
            }
        }
    }
}

bool MemberSelection::selects(std::string_view name, bool is_folder) const {
    bool found = false;
    // The assignment yields true, which ends the walk at the first hit.
    each_selecting(name, is_folder, [&](std::size_t) { return found = true; });
    return found;
}

std::vector<std::string> MemberSelection::unmatched(const std::vector<std::string>& names) const {
    std::vector<bool> hit(texts_.size(), false);
    std::size_t left = texts_.size();
    for (const auto& name : names) {
        if (left == 0) break;
        // Names are passed as files, yet a folders-only item can still match through a parent
        // folder. The callback returns false because one member may satisfy several items.
        each_selecting(name, false, [&](std::size_t item) {
            // An item can be reported more than once, and left must fall only once for it, or the
            // early exit above would come too soon.
            if (!hit[item]) {
                hit[item] = true;
                --left;
            }
            return false;
        });
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts_.size(); ++i)
        if (!hit[i]) out.push_back(texts_[i]);
    return out;
}

namespace {

// The manifest's paths as stored; absent when the file is not a readable
// stream container.
std::optional<std::vector<std::string>> manifest_paths_of(BackupImpl& core,
                                                          std::string_view backup_path) {
    const auto header =
        core._read_container_header(abs_normalize(backup_path), HeaderContent::Table);
    if (!header || !header->is_stream()) return std::nullopt;
    std::vector<std::string> paths;
    paths.reserve(header->manifest.size());
    for (std::size_t i = 0; i < header->manifest.size(); ++i)
        paths.emplace_back(header->manifest.path(i));
    return paths;
}

// The member names of those paths.
std::vector<std::string> member_names(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const auto& p : paths) names.push_back(backslash_to_slash(p));
    return names;
}

}  // namespace

std::optional<Result> prepare_selection(BackupImpl& core, std::string_view backup_path,
                                        const std::vector<std::string>& include,
                                        OperationScope& scope) {
    if (include.empty()) return std::nullopt;
    const auto paths = manifest_paths_of(core, backup_path);
    if (!paths) return std::nullopt;  // the restore reports it
    auto selection = std::make_shared<const MemberSelection>(include, *paths);
    const std::vector<std::string> missing = selection->unmatched(member_names(*paths));
    // One item without a match refuses the whole restore, even if the others select something.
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
    // Installed only once the items have been checked, so a refused restore leaves the scope's
    // selection as it was.
    scope.selection = std::move(selection);
    return std::nullopt;
}

}  // namespace vdr::internal

namespace vdr {

// An empty list does not prove that the items match: it is also returned when the container cannot
// be read as a stream or an exception occurs.
std::vector<std::string> BackupImpl::unmatched_restore_selection(
    std::string_view backup_path, const std::vector<std::string>& include) {
    try {
        if (include.empty()) return {};
        const auto paths = internal::manifest_paths_of(*this, backup_path);
        if (!paths) return {};
        return internal::MemberSelection(include, *paths).unmatched(internal::member_names(*paths));
    } catch (...) {
        return {};
    }
}

}  // namespace vdr
