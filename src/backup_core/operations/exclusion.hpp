// What a backup leaves out of a folder source: the default rules (folders
// named like EXCLUDED_DIRS, at any depth below the source) unless turned off,
// and the user's patterns (path_pattern.hpp), which match a path relative to
// the source folder, or with no "/" a name at any depth, files and folders
// alike. The source folder itself is never left out.
//
// The rules remember which of the user's patterns left something out, so
// that a pattern written as an absolute path or climbing with "..", which
// paths relative to the source rarely match, can be reported when it matched
// nothing. One operation uses them at a time.
#pragma once

#include <cstdint>
#include <optional>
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
    // The same, saying why: the outermost folder of `rel` that the patterns
    // leave out, or an empty text when only the file itself is; absent when
    // the file is kept.
    [[nodiscard]] std::optional<std::string> excluding_folder(std::string_view rel) const;

    // The user's patterns, as given, that are absolute or begin with ".."
    // and have left nothing out so far.
    [[nodiscard]] std::vector<std::string> unmatched_outside_patterns() const;

    [[nodiscard]] bool default_rules() const noexcept { return default_rules_; }

  private:
    // Whether any pattern matches; every matching pattern is remembered.
    [[nodiscard]] bool any_matches(std::string_view rel, bool is_folder) const;

    bool default_rules_ = true;
    std::vector<PathPattern> patterns_;
    std::vector<std::string> texts_;             // as given, one per pattern
    mutable std::vector<std::uint8_t> matched_;  // one per pattern
};

// The rules of the running operation; the default rules alone when none was given.
[[nodiscard]] const ExclusionRules& current_exclusions() noexcept;

}  // namespace vdr::internal
