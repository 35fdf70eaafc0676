// A container's content as a tree of folders and files, built once from the manifest's
// flat list (off the user-interface thread): each folder knows its children (folders
// first, then files, each by name), how many files and bytes it holds. The window's
// content tree shows it through a model and keeps the check boxes beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veldran/contents.hpp"

namespace vdr::ui {

// a + n, at most the largest 64-bit figure (n < 0 counts as 0).
[[nodiscard]] std::int64_t saturating_add(std::int64_t total, std::int64_t n);

struct ContentNode {
    std::string path;  // the member's path as stored (a folder: the prefix)
    std::string name;  // its last component
    std::int32_t parent = -1;
    std::int32_t row = 0;  // its place among its parent's children
    bool folder = false;
    std::int64_t size = 0;  // a file's size as stored (may be negative: unknown)
    std::int64_t mtime = 0;
    std::vector<std::int32_t> children;  // folders first, then files, each by name
    std::uint64_t files = 0;             // files at or below (a file: 1)
    std::int64_t bytes = 0;              // their sizes, saturating
};

struct ContentIndex {
    std::vector<ContentNode> nodes;
    std::vector<std::int32_t> roots;  // sorted as children are
    std::uint64_t total_files = 0;

    // Linear in the entries (plus the sorting of each folder's children). A folder and
    // a file may carry the same path in a crafted manifest: both are kept.
    [[nodiscard]] static std::shared_ptr<const ContentIndex> build(
        std::vector<ContentEntry> entries);
};

}  // namespace vdr::ui
