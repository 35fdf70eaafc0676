// The members a selective restore brings back: each item names a path as the
// container's manifest lists it (relative to the backup's root, "/" between
// names), or an anchored pattern over such paths (path_pattern.hpp); a folder
// brings everything below it. The folders leading to a selected member are
// created as its parents, as in a full restore.
//
// An item that is, byte for byte, a path of the manifest or a folder holding
// one is taken literally, brackets, backslashes, blanks and all; only the
// others are patterns (never trimmed). Matching is linear in the number of
// members and items: literal items and patterns without wildcards are looked
// up by path, the other patterns are sorted by the literal folders they
// begin with, so that each member meets only the patterns that can match it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup_core/operations/path_pattern.hpp"
#include "veldran/api.hpp"

namespace vdr {
class BackupImpl;
}

namespace vdr::internal {

struct OperationScope;

class MemberSelection {
  public:
    // `manifest`: the container's manifest paths as stored (before any "\"
    // becomes "/").
    MemberSelection(const std::vector<std::string>& items,
                    const std::vector<std::string>& manifest);

    // Whether the member named `name` is brought back: the name itself, or a
    // folder holding it, matches an item.
    [[nodiscard]] bool selects(std::string_view name, bool is_folder) const;
    // The items that select no member of `names` (member names, "/" between
    // folders), in the order given.
    [[nodiscard]] std::vector<std::string> unmatched(const std::vector<std::string>& names) const;

  private:
    struct Exact {
        std::size_t item;
        bool folders_only;
    };
    struct Pattern {
        std::size_t item;
        PathPattern pattern;
        std::size_t literal_parts;  // leading parts without wildcards
    };
    // Calls `hit(item)` for each item selecting `name` (possibly several
    // times for one item) until it returns true.
    template <class Hit>
    void each_selecting(std::string_view name, bool is_folder, Hit&& hit) const;

    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::vector<Exact>> exact_;  // by path
    std::vector<Pattern> patterns_;
    // Leading literal folders ("" for none) -> indexes into patterns_.
    std::unordered_map<std::string, std::vector<std::size_t>> by_prefix_;
};

// Checks the items of `include` against the manifest of the container before
// anything is written and installs the selection in `scope`. Returns the
// failure pair when an item matches nothing (recorded as IncludeNotFound,
// French message naming the items); absent when the restore may go on
// (including when the container cannot be read: the restore then says why).
[[nodiscard]] std::optional<Result> prepare_selection(BackupImpl& core,
                                                      std::string_view backup_path,
                                                      const std::vector<std::string>& include,
                                                      OperationScope& scope);

}  // namespace vdr::internal
