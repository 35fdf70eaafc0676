// The clear prefix and JSON header shared by both container formats.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/platform/large_buffer.hpp"
#include "veldran/manifest_table.hpp"

namespace vdr {

using Json = nlohmann::ordered_json;

// What the header reader returns: the header's members as stored, plus the raw
// bytes and the prefix fields.
struct HeaderRecord {  // NOLINT(bugprone-exception-escape): Json's moves are noexcept
    Json fields;       // the JSON object
    // Header bytes exactly as read. Held in its own mapping: headers run to
    // hundreds of megabytes, and fresh small pages cost a fault each.
    internal::LargeBytes header_raw;
    int magic_len = 8;  // 8 or 9
    std::uint32_t header_len = 0;
    std::uint32_t container_ver = 0;
    // With HeaderContent::Table: the manifest, while "fields" has none.
    ManifestTable manifest;

    // Offset of the first byte after the header.
    [[nodiscard]] std::uint64_t payload_offset() const noexcept {
        return static_cast<std::uint64_t>(magic_len) + 2 + 4 + header_len;
    }
    [[nodiscard]] bool is_stream() const;
};

// How much of the header's JSON to keep. The manifest can hold millions of
// entries; the readers that only decrypt need none of them, and skipping them
// saves building the tree (the text is still checked as a whole). Whole
// builds the manifest as a JSON tree (several hundred bytes per entry), so it
// refuses headers longer than MAX_TREE_HEADER_LEN; Table keeps it in a
// ManifestTable (about 32 bytes per entry beyond its path) and, like
// WithoutManifest, reads headers up to MAX_HEADER_LEN.
enum class HeaderContent { Whole, WithoutManifest, Table };

// Reads a container's prefix and header; absent when the file is not a
// readable container. Never throws. "fields" holds the members readers know
// (others are passed over, so parsing is linear in the header's size), and
// of each manifest entry its "path", "size" and "mtime"; entries that are not
// objects or hold none of the three are left out. Strings escaped with lone
// surrogates \udc80-\udcff read back as those bytes. Nesting deeper than 64
// levels makes the header unreadable. With WithoutManifest, "fields" has no
// "manifest" member; everything else is the same.
[[nodiscard]] std::optional<HeaderRecord> read_container_header(
    const std::string& path, HeaderContent content = HeaderContent::Whole) noexcept;

// Same, over bytes already in memory (fuzzing, tests).
[[nodiscard]] std::optional<HeaderRecord> parse_container_header(
    ByteView bytes, HeaderContent content = HeaderContent::Whole) noexcept;

// One-line JSON with ", " and ": " separators, raw UTF-8, JSON escapes only where
// required. Names that are not valid UTF-8 are written with U+FFFD in their place.
[[nodiscard]] std::string serialize_header(const Json& header);

// Appends `name` as a JSON string: well-formed UTF-8 written raw, each byte of
// anything else as the escape of its lone surrogate (0xFF as "\udcff", the
// form Python's surrogateescape reads). The header reader turns such escapes
// back into the bytes, so a manifest names the very file the archive holds.
void append_json_name(std::string& out, std::string_view name);

// Magic, 2-byte version and 4-byte length, big-endian.
[[nodiscard]] Bytes container_prefix(std::string_view magic, std::uint16_t version,
                                     std::uint32_t header_len);

// A header value as a whole number, as the readers need it: numbers are
// truncated, decimal text is parsed, absent gives the default; anything else
// raises ValueError.
[[nodiscard]] std::int64_t header_whole_number(const Json& fields, const char* key,
                                               std::int64_t default_value);

}  // namespace vdr
