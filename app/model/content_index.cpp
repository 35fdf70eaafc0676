/*
 * Turns a flat list of slash-separated paths into a vector of nodes linked by index. One pass
 * makes a file node for each entry and the folders not met before, a second adds counts and bytes
 * up to the parents, and a third sorts each group of siblings and numbers its rows. The links are
 * indices, not pointers, because the vector may move its nodes as it grows.
 */
#include "model/content_index.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace vdr::ui {

std::int64_t saturating_add(std::int64_t total, std::int64_t n) {
    if (n <= 0) return total;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Compares with max - n before adding, since signed overflow is undefined; n is positive here,
    // so the subtraction cannot overflow.
    return total > max - n ? max : total + n;
}

std::shared_ptr<const ContentIndex> ContentIndex::build(std::vector<ContentEntry> entries) {
    auto index = std::make_shared<ContentIndex>();
    std::vector<ContentNode>& nodes = index->nodes;
    nodes.reserve(entries.size() + entries.size() / 8 + 1);
    std::unordered_map<std::string, std::int32_t> folders;
    const auto add = [&](std::int32_t parent, ContentNode node) {
        const auto id = static_cast<std::int32_t>(nodes.size());
        node.parent = parent;
        nodes.push_back(std::move(node));
        if (parent < 0)
            index->roots.push_back(id);
        else
            nodes[static_cast<std::size_t>(parent)].children.push_back(id);
        return id;
    };
    // The folder of the entry before: a listing sorted by path names the same
    // folder many times in a row.
    std::string last_folder;
    std::int32_t last_parent = -1;
    bool have_last = false;
    for (ContentEntry& entry : entries) {
        const std::string_view path = entry.path;
        const std::size_t cut = path.rfind('/');
        const std::string_view folder_path =
            cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
        std::int32_t parent = -1;
        if (have_last && folder_path == last_folder) {
            parent = last_parent;
        } else {
            std::size_t start = 0;
            // Walks the path one slash at a time: "a/b/c.txt" looks up "a", then "a/b", making
            // those not yet known, and leaves parent on "a/b".
            for (;;) {
                const std::size_t slash = path.find('/', start);
                if (slash == std::string_view::npos) break;
                std::string prefix(path.substr(0, slash));
                auto it = folders.find(prefix);
                if (it == folders.end()) {
                    ContentNode folder;
                    folder.name = std::string(path.substr(start, slash - start));
                    folder.path = prefix;
                    folder.folder = true;
                    it = folders.emplace(std::move(prefix), add(parent, std::move(folder))).first;
                }
                parent = it->second;
                start = slash + 1;
            }
            last_folder.assign(folder_path);
            last_parent = parent;
            have_last = true;
        }
        ContentNode file;
        file.name = std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
        file.size = entry.size;
        file.mtime = entry.mtime;
        file.files = 1;
        // A negative size stays in `size` but counts as 0 in the totals.
        file.bytes = std::max<std::int64_t>(entry.size, 0);
        // Moved last: path and folder_path are views into this string, and the name has been
        // copied out of it by now.
        file.path = std::move(entry.path);
        (void)add(parent, std::move(file));
        ++index->total_files;
    }
    // A parent is always made before its children: from the last node back, each
    // hands its figures to its parent.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const ContentNode& n = nodes[i];
        if (n.parent < 0) continue;
        ContentNode& p = nodes[static_cast<std::size_t>(n.parent)];
        p.files += n.files;
        p.bytes = saturating_add(p.bytes, n.bytes);
    }
    // Folders come before files, then paths decide. The stable sort leaves entries with the same
    // path in listing order, and rows are numbered only once the order is final.
    const auto order = [&nodes](std::vector<std::int32_t>& ids) {
        const auto before = [&nodes](std::int32_t a, std::int32_t b) {
            const ContentNode& na = nodes[static_cast<std::size_t>(a)];
            const ContentNode& nb = nodes[static_cast<std::size_t>(b)];
            if (na.folder != nb.folder) return na.folder;
            return na.path < nb.path;
        };
        if (!std::is_sorted(ids.begin(), ids.end(), before))
            std::stable_sort(ids.begin(), ids.end(), before);
        for (std::size_t r = 0; r < ids.size(); ++r)
            nodes[static_cast<std::size_t>(ids[r])].row = static_cast<std::int32_t>(r);
    };
    order(index->roots);
    for (ContentNode& n : nodes) {
        if (n.folder) order(n.children);
    }
    return index;
}

}  // namespace vdr::ui
