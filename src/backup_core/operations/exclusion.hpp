// What a backup leaves out of a folder source: the default rules (folders
// named like EXCLUDED_DIRS, at any depth below the source) unless turned off,
// and the user's patterns (path_pattern.hpp), which match a path relative to
// the source folder, or with no "/" a name at any depth, files and folders
// alike. The source folder itself is never left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup_core/operations/path_pattern.hpp"

namespace vdr::internal {

class ExclusionRules {
  public:
    ExclusionRules() = default;
    ExclusionRules(bool default_rules, const std::vector<std::string>& patterns);

    // `rel` is relative to the source folder, "/" between names.
    [[nodiscard]] bool excludes_folder(std::string_view rel) const;
    [[nodiscard]] bool excludes_file(std::string_view rel) const;
    // A file, or one of the folders leading to it, by the user's patterns
    // alone (for the files a pattern source matched).
    [[nodiscard]] bool excludes_path(std::string_view rel) const;

    [[nodiscard]] bool default_rules() const noexcept { return default_rules_; }

  private:
    bool default_rules_ = true;
    std::vector<PathPattern> patterns_;
};

// The rules of the running operation; the default rules alone when none was given.
[[nodiscard]] const ExclusionRules& current_exclusions() noexcept;

}  // namespace vdr::internal
