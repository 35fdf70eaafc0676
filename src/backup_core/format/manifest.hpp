// The clear header of a container: the manifest of the collected files and
// the header text of each container format.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/path_list.hpp"
#include "backup_core/platform/seen_file.hpp"

namespace vdr::internal {

// What the status calls found of a list of files. The list itself is not
// copied: a file's entry is its name below `base`, from the list, with its
// size and time.
struct Manifest {
    std::string base;  // the folder the entries' names are relative to
    // One per listed file, in list order: what its status call found, for
    // the archive writer; mode 0 when it failed, and then the file has no
    // entry.
    std::vector<SeenFile> seen;
    std::vector<std::int64_t> mtimes;  // one per listed file: whole seconds, fraction dropped
    std::size_t files_count = 0;       // files with an entry
    std::int64_t plain_size = 0;       // their sizes

    [[nodiscard]] bool has_entry(std::size_t i) const noexcept { return seen[i].mode != 0; }
};

// Name of a file inside the archive: its path below `base`, taken literally.
[[nodiscard]] std::string archive_name(std::string_view base, std::string_view file);
// The same as a view into `file`.
[[nodiscard]] std::string_view archive_name_view(std::string_view base,
                                                 std::string_view file) noexcept;

// One status call (following links) per file of `files`.
[[nodiscard]] Manifest build_manifest(std::string_view base, const PathList& files);

// What both headers hold besides their format's own fields.
struct HeaderFields {  // NOLINT(bugprone-exception-escape): Json's moves are noexcept
    std::string backup_id;
    std::string created_at;  // local, "YYYY-MM-DDTHH:MM:SS"
    Json timestamps;         // _vdr_timestamp_metadata()
    std::string source;      // absolute source path
    std::int64_t iterations = DEFAULT_ITERATIONS;
    Bytes salt;
};

// Receives a header's text piece by piece, in order. A manifest can hold a
// million names: the text is never held whole on the way to the container.
using HeaderTextSink = std::function<void(std::string_view piece)>;

// Header text of a stream container (`nonce_prefix` is 8 bytes), whose
// manifest has one entry per file of `files` with an entry in `manifest`.
void write_stream_header(const HeaderFields& h, ByteView nonce_prefix, const PathList& files,
                         const Manifest& manifest, const HeaderTextSink& sink);
[[nodiscard]] std::uint64_t stream_header_size(const HeaderFields& h, ByteView nonce_prefix,
                                               const PathList& files, const Manifest& manifest);
[[nodiscard]] std::string stream_header_text(const HeaderFields& h, ByteView nonce_prefix,
                                             const PathList& files, const Manifest& manifest);

// Header text of a legacy container; `iv` is 12 bytes.
void write_legacy_header(const HeaderFields& h, ByteView iv, bool compress, const PathList& files,
                         const Manifest& manifest, const HeaderTextSink& sink);
[[nodiscard]] std::uint64_t legacy_header_size(const HeaderFields& h, ByteView iv, bool compress,
                                               const PathList& files, const Manifest& manifest);
[[nodiscard]] std::string legacy_header_text(const HeaderFields& h, ByteView iv, bool compress,
                                             const PathList& files, const Manifest& manifest);

// A header longer than readers accept makes a container that cannot be read
// back: raises LimitError with a French message for the person.
void check_header_size(std::uint64_t header_len, std::uint64_t limit = MAX_HEADER_LEN);

}  // namespace vdr::internal
