// Source collection: a folder, a single file or a wildcard pattern becomes a
// base folder and a flat list of files, plus the list of empty folders.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "backup_core/format/constants.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/exclusion.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr {
namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

struct Listing {
    std::vector<std::string> dirs;    // folders, links to folders included
    std::vector<std::string> others;  // everything else
    std::vector<bool> dir_is_link;
};

// Lists one folder in the platform's order; false when it cannot be listed.
// A link to a folder goes with the folders, or with the other entries when
// `links_are_entries` (a walk stores it as a link, as it does a link to a file).
bool list_dir(const std::string& dir, Listing& out, bool links_are_entries = false) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // The entry's type from the listing saves two status calls per file;
        // links and file systems that do not report types are asked.
        bool is_link = false;
        bool dir_like = false;
        if (e->d_type == DT_DIR) {
            dir_like = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            std::string full = join_path(dir, name);
            struct stat st {};
            is_link = ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            dir_like = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir_like && !(is_link && links_are_entries)) {
            out.dirs.push_back(std::move(name));
            out.dir_is_link.push_back(is_link);
        } else {
            out.others.push_back(std::move(name));
        }
    }
    return true;
}

// `path` below `root`, "/" between names.
std::string relative_to(const std::string& root, const std::string& path) {
    if (path.size() <= root.size()) return {};
    return path.substr(root == "/" ? 1 : root.size() + 1);
}

// Top-down walk without following links to folders, leaving out what the
// exclusion rules name (the folders are reported). A link to a folder is an
// entry like any other, never walked. A folder that cannot be listed is
// reported and passed over.
// visit(dir, remaining_subdirs, others) is called for each listed folder.
// `report` says whether this walk is the collection of the files, whose
// exclusions and unreadable folders the backup's report lists.
void walk(const std::string& root, const std::string& dir,
          const std::function<void(const std::string&, const Listing&)>& visit, bool report) {
    Listing l;
    if (!list_dir(dir, l, /*links_are_entries=*/true)) {
        if (report) internal::note_unreadable_folder(dir);
        return;
    }
    const internal::ExclusionRules& rules = internal::current_exclusions();
    Listing kept;
    internal::throw_if_cancelled();
    for (std::size_t i = 0; i < l.dirs.size(); ++i) {
        const std::string sub = join_path(dir, l.dirs[i]);
        if (rules.excludes_folder(relative_to(root, sub))) {
            if (report) internal::note_excluded_folder(sub);
            continue;
        }
        kept.dirs.push_back(l.dirs[i]);
        kept.dir_is_link.push_back(l.dir_is_link[i]);
    }
    for (auto& name : l.others)
        if (!rules.excludes_file(relative_to(root, join_path(dir, name))))
            kept.others.push_back(std::move(name));
    visit(dir, kept);
    for (const auto& sub : kept.dirs) walk(root, join_path(dir, sub), visit, report);
}

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_components(const std::string& p) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : p) {
        if (c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

bool name_matches(const std::string& pattern, const std::string& name) {
    // Hidden names only match a component that itself begins with ".".
    if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Sub-folders of dir, recursively, pre-order, not through links; hidden
// folders are skipped as "**" does not match them.
void recursive_dirs(const std::string& dir, std::vector<std::string>& out) {
    Listing l;
    if (!list_dir(dir, l)) return;
    for (std::size_t i = 0; i < l.dirs.size(); ++i) {
        if (l.dirs[i][0] == '.') continue;
        std::string sub = join_path(dir, l.dirs[i]);
        out.push_back(sub);
        if (!l.dir_is_link[i]) recursive_dirs(sub, out);
    }
}

// Shell-style expansion, component by component, with "**" as any depth.
std::vector<std::string> expand_pattern(const std::string& pattern) {
    std::vector<std::string> comps = split_components(pattern);
    std::vector<std::string> current;
    current.push_back(pattern.size() > 0 && pattern[0] == '/' ? "/" : abs_normalize("."));
    for (std::size_t ci = 0; ci < comps.size(); ++ci) {
        const std::string& comp = comps[ci];
        const bool last = ci + 1 == comps.size();
        std::vector<std::string> next;
        if (comp == "**") {
            for (const auto& base : current) {
                next.push_back(base);  // zero levels
                recursive_dirs(base, next);
            }
            if (last) {
                // "**" at the end names everything below: files of every level.
                std::vector<std::string> files;
                for (const auto& d : next) {
                    Listing l;
                    if (!list_dir(d, l)) continue;
                    for (const auto& f : l.others)
                        if (f[0] != '.') files.push_back(join_path(d, f));
                }
                return files;
            }
        } else if (!_has_wildcards(comp)) {
            for (const auto& base : current) {
                std::string p = join_path(base, comp);
                if (comp == "." || comp == "..") {
                    next.push_back(p);
                    continue;
                }
                if (path_exists(p, false)) next.push_back(p);
            }
        } else {
            for (const auto& base : current) {
                std::unique_ptr<DIR, DirCloser> d(::opendir(base.c_str()));
                if (!d) continue;
                while (dirent* e = ::readdir(d.get())) {
                    std::string name = e->d_name;
                    if (name == "." || name == "..") continue;
                    if (!name_matches(comp, name)) continue;
                    std::string p = join_path(base, name);
                    if (!last && !is_directory(p)) continue;
                    next.push_back(p);
                }
            }
        }
        // Drop duplicates while keeping order ("**" can reach a folder twice through links).
        std::set<std::string> seen;
        std::vector<std::string> unique;
        for (auto& p : next)
            if (seen.insert(p).second) unique.push_back(std::move(p));
        current = std::move(unique);
        if (current.empty()) break;
    }
    return current;
}

std::string common_folder(const std::vector<std::string>& paths) {
    std::vector<std::string> common = split_components(paths.front());
    for (std::size_t i = 1; i < paths.size(); ++i) {
        std::vector<std::string> c = split_components(paths[i]);
        std::size_t n = 0;
        while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
        common.resize(n);
    }
    std::string out;
    for (const auto& c : common) out += "/" + c;
    return out.empty() ? "/" : out;
}

}  // namespace

CollectedSource BackupImpl::_collect_files(std::optional<std::string_view> source_path) {
    std::string raw = source_path ? trim(*source_path) : std::string();
    if (raw.empty()) throw NotFoundError("Source vide (aucun chemin fourni).");

    // A name that exists as written is that name, brackets and all: only a
    // path that names nothing is expanded as a pattern.
    if (_has_wildcards(raw) && !path_exists(abs_normalize(raw), false)) {
        std::vector<std::string> files;
        for (const auto& m : expand_pattern(raw))
            if (is_regular_file(m)) files.push_back(abs_normalize(m));
        if (files.empty()) throw NotFoundError("Aucun fichier ne correspond au motif: " + raw);
        std::string base = common_folder(files);
        if (is_regular_file(base)) base = parent_dir(base);
        // The user's exclusions apply to the matches too, relative to the base.
        const internal::ExclusionRules& rules = internal::current_exclusions();
        // Only the folders whose files were really left out are reported.
        std::erase_if(files, [&](const std::string& f) {
            const std::optional<std::string> folder = rules.excluding_folder(relative_to(base, f));
            if (!folder) return false;
            if (!folder->empty()) internal::note_excluded_folder(join_path(base, *folder));
            return true;
        });
        if (files.empty()) throw NotFoundError("Aucun fichier ne correspond au motif: " + raw);
        return {base, internal::PathList(files), std::nullopt};
    }

    std::string abs_source = abs_normalize(raw);
    if (is_regular_file(abs_source)) {
        CollectedSource single{parent_dir(abs_source), {}, std::nullopt};
        single.files.push_back(abs_source);
        return single;
    }
    if (!is_directory(abs_source)) throw NotFoundError("Source non trouvee: " + abs_source);

    CollectedSource out{abs_source, {}, std::vector<std::string>{}};
    walk(
        abs_source, abs_source,
        [&](const std::string& dir, const Listing& l) {
            for (const auto& name : l.others) out.files.push_back(join_path(dir, name));
            if (dir != abs_source && l.dirs.empty() && l.others.empty())
                out.empty_dirs->push_back(relative_to(abs_source, dir));
        },
        /*report=*/true);
    std::sort(out.empty_dirs->begin(), out.empty_dirs->end());
    if (out.files.empty())
        throw NotFoundError("Dossier source vide (aucun fichier a sauvegarder): " + abs_source);
    return out;
}

std::vector<std::string> BackupImpl::_collect_empty_dirs(std::string_view base_dir) {
    try {
        std::string base = abs_normalize(base_dir);
        if (!is_directory(base)) return {};
        std::set<std::string> found;
        walk(
            base, base,
            [&](const std::string& dir, const Listing& l) {
                if (dir == base || !l.dirs.empty() || !l.others.empty()) return;
                found.insert(dir.substr(base == "/" ? 1 : base.size() + 1));
            },
            /*report=*/false);
        return {found.begin(), found.end()};
    } catch (...) {
        return {};
    }
}

}  // namespace vdr
