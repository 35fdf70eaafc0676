/*
 * Lists folder contents as plain strings that tests can compare; a folder that cannot be opened
 * yields an empty list rather than an exception.
 */
#include "support/tree_listing.hpp"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace vdr::test {

std::vector<std::string> list_tree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto st = it->symlink_status(ec);
        char kind = 'o';
        if (fs::is_symlink(st))
            kind = 'l';
        else if (fs::is_directory(st))
            kind = 'd';
        else if (fs::is_regular_file(st))
            kind = 'f';
        else if (fs::is_fifo(st))
            kind = 'p';
        // The kind letter leads, so sorting groups by kind: with root /t, the file /t/b/c becomes
        // "f b/c" and comes after "d b".
        out.push_back(std::string(1, kind) + " " + it->path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> staging_folders(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        // With position 0, rfind can match only at the start, making this a prefix test.
        if (name.rfind(".veldran_restore_staging_", 0) == 0) out.push_back(name);
    }
    return out;
}

}  // namespace vdr::test
