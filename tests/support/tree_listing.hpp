// Test support: what a folder holds, to compare before and after an operation.
#pragma once

#include <string>
#include <vector>

namespace vdr::test {

// Every entry under `root`, as "<kind> <relative path>" (kind: d, f, l, p, o),
// sorted; links are listed, not followed.
[[nodiscard]] std::vector<std::string> list_tree(const std::string& root);

// Names directly in `dir` that begin with ".veldran_restore_staging_".
[[nodiscard]] std::vector<std::string> staging_folders(const std::string& dir);

}  // namespace vdr::test
