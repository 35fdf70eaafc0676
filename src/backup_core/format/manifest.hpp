// The clear header of a container: the manifest of the collected files and
// the header text of each container format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/seen_file.hpp"

namespace vdr::internal {

struct ManifestEntry {
    std::string path;  // relative to the base folder, "/" separators
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds, fraction dropped
};

struct Manifest {
    std::vector<ManifestEntry> entries;
    std::int64_t plain_size = 0;
    // One per collected file, in list order (not one per entry): what its
    // status call found, for the archive writer; empty when unreadable.
    std::vector<SeenFile> seen;
};

// Name of a file inside the archive: its path below `base`, taken literally.
[[nodiscard]] std::string archive_name(std::string_view base, std::string_view file);

// One entry per file whose status (following links) can be read, in list order.
[[nodiscard]] Manifest build_manifest(std::string_view base, const std::vector<std::string>& files);

// What both headers hold besides their format's own fields.
struct HeaderFields {  // NOLINT(bugprone-exception-escape): Json's moves are noexcept
    std::string backup_id;
    std::string created_at;  // local, "YYYY-MM-DDTHH:MM:SS"
    Json timestamps;         // _vdr_timestamp_metadata()
    std::string source;      // absolute source path
    std::int64_t iterations = DEFAULT_ITERATIONS;
    Bytes salt;
};

// Header text of a stream container; `nonce_prefix` is 8 bytes.
[[nodiscard]] std::string stream_header_text(const HeaderFields& h, ByteView nonce_prefix,
                                             const Manifest& manifest);
// Header text of a legacy container; `iv` is 12 bytes.
[[nodiscard]] std::string legacy_header_text(const HeaderFields& h, ByteView iv, bool compress,
                                             const Manifest& manifest);

// A header longer than readers accept makes a container that cannot be read
// back: raises LimitError with a French message for the person.
void check_header_size(std::size_t header_len, std::size_t limit = MAX_HEADER_LEN);

}  // namespace vdr::internal
