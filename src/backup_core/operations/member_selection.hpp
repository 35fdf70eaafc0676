// The members a selective restore brings back: each item names a path as the
// container's manifest lists it (relative to the backup's root, "/" between
// names), or an anchored pattern over such paths (path_pattern.hpp); a folder
// brings everything below it. The folders leading to a selected member are
// created as its parents, as in a full restore.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/operations/api.hpp"
#include "backup_core/operations/path_pattern.hpp"

namespace vdr {
class BackupCore;
}

namespace vdr::internal {

struct OperationScope;

class MemberSelection {
  public:
    explicit MemberSelection(const std::vector<std::string>& items);

    // Whether the member named `name` is brought back: the name itself, or a
    // folder holding it, matches an item.
    [[nodiscard]] bool selects(std::string_view name, bool is_folder) const;
    // The items that select no path of `paths`, in the order given.
    [[nodiscard]] std::vector<std::string> unmatched(const std::vector<std::string>& paths) const;

  private:
    [[nodiscard]] static bool selects_with(const PathPattern& p, std::string_view name,
                                           bool is_folder);
    std::vector<PathPattern> items_;
};

// Checks the items of `include` against the manifest of the container before
// anything is written and installs the selection in `scope`. Returns the
// failure pair when an item matches nothing (recorded as IncludeNotFound,
// French message naming the items); absent when the restore may go on
// (including when the container cannot be read: the restore then says why).
[[nodiscard]] std::optional<Result> prepare_selection(BackupCore& core,
                                                      std::string_view backup_path,
                                                      const std::vector<std::string>& include,
                                                      OperationScope& scope);

}  // namespace vdr::internal
