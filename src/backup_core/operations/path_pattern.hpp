// Patterns over paths relative to a root ("/" between names), in the
// language of backup sources: "*" any run of characters within one name,
// "?" one character, "[...]" one character of a set, and a component "**"
// any number of folder levels (zero included). A name that begins with "."
// is matched only by a component that itself begins with "." ("**" never
// enters such a folder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vdr::internal {

class PathPattern {
  public:
    // Leading "./" and "/" are dropped; a final "/" restricts the pattern to
    // folders. A pattern without "/" is a name pattern, anchored otherwise;
    // with `anchored`, every pattern is anchored at the root. Blanks around
    // the text are dropped unless `trimmed` is false.
    explicit PathPattern(std::string_view text, bool anchored = false, bool trimmed = true);

    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // The pattern names nothing (empty once trimmed).
    [[nodiscard]] bool empty() const noexcept { return parts_.empty(); }
    [[nodiscard]] bool folders_only() const noexcept { return folders_only_; }
    // No "/" inside: compared with the last name of a path, at any depth.
    [[nodiscard]] bool is_name_pattern() const noexcept { return name_only_; }
    // The names of the pattern, "/" removed ("**" for any depth).
    [[nodiscard]] const std::vector<std::string>& parts() const noexcept { return parts_; }

    // Whether the pattern matches `rel` (relative, "/" between names). A
    // name pattern is compared with the last name of `rel`.
    [[nodiscard]] bool matches(std::string_view rel, bool is_folder) const;
    // Anchored patterns: whether `rel` is a match itself or a folder holding
    // one (the folders leading to a match).
    [[nodiscard]] bool may_match_below(std::string_view rel) const;

  private:
    std::string text_;
    std::vector<std::string> parts_;
    bool folders_only_ = false;
    bool name_only_ = false;
};

// One name against one pattern component, with the rule for hidden names. A
// component equal to the name always matches it ("Photos [2020]").
[[nodiscard]] bool name_matches_component(std::string_view component, std::string_view name);

// "a/b/c" -> {"a", "b", "c"}; empty names dropped.
[[nodiscard]] std::vector<std::string> split_rel(std::string_view rel);

}  // namespace vdr::internal
