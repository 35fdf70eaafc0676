// A manifest made of given entries, for the header writers' tests: each path
// is the entry's name as it is (the base folder is empty).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backup_core/format/manifest.hpp"
#include "backup_core/platform/path_list.hpp"

namespace vdr::test {

struct ManifestRow {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
};

struct ManifestOf {
    internal::PathList files;
    internal::Manifest manifest;
};

inline ManifestOf manifest_of(const std::vector<ManifestRow>& rows) {
    ManifestOf out;
    for (const auto& r : rows) {
        out.files.push_back(r.path);
        out.manifest.seen.push_back({1, out.manifest.seen.size() + 1, S_IFREG | 0644, 1, r.size});
        out.manifest.mtimes.push_back(r.mtime);
        ++out.manifest.files_count;
        out.manifest.plain_size += r.size;
    }
    return out;
}

}  // namespace vdr::test
