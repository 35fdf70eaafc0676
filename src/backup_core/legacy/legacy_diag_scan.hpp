// Byte scans and value formatting used by the legacy verification diagnostics:
// printable-byte ratios, guesses of where a ciphertext begins, and the text
// forms the diagnostic lines print (hex, quoted literals, flags, ratios).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "backup_core/crypto/crypto.hpp"

namespace vdr::legacy_diag {

// Whole-file reads of the diagnostics stop at this size: a larger container
// gets the group's read-failure line instead of being loaded into memory
// (the additional-data probe holds the file, the candidate and its plaintext,
// so about three times this much at its peak).
inline constexpr std::uint64_t kMaxWholeRead = std::uint64_t{128} * 1024 * 1024;

// How far back from its end position the JSON-end search looks.
inline constexpr std::size_t kJsonEndScanSpan = 67108864;  // 64 MiB

// 9, 10, 13 and 32..126.
[[nodiscard]] constexpr bool is_printable(std::uint8_t b) noexcept {
    return b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126);
}

// Share of bytes that are not printable; 0 for an empty window.
[[nodiscard]] double nonprint_ratio(ByteView window) noexcept;

struct JsonEndHit {
    std::size_t offset = 0;    // first byte after the matched pattern
    std::string_view pattern;  // the pattern's bytes ("}\\n" and the like)
    double ratio = 0;          // non-printable ratio of the window after it
};

// Backward search, from end-2 down to the scan start + 1, for a JSON end
// written with a literal backslash escape ("}\n", "]\n", "}\r\n", "]\r\n"),
// followed by at least 512 bytes that look encrypted.
[[nodiscard]] std::optional<JsonEndHit> json_end_search(ByteView data, std::size_t end);

// Scan start of the JSON-end search for an end position.
[[nodiscard]] constexpr std::size_t json_end_scan_start(std::size_t end) noexcept {
    return end > kJsonEndScanSpan ? end - kJsonEndScanSpan : 0;
}

// First 4096-byte window (step 256, within the first 8 MiB) whose ratio
// reaches 0.55 while the 4096 bytes before its offset stayed under 0.2.
[[nodiscard]] std::optional<std::size_t> rise_search(ByteView data, std::size_t end);

struct BoundaryGuess {
    std::size_t offset = 0;
    double ratio = 0;
};

// First 1024-byte window (step 64, within the first 512 KiB) whose ratio
// reaches 0.2.
[[nodiscard]] std::optional<BoundaryGuess> boundary_guess(ByteView data, std::size_t end);

// Offset of the first / last occurrence of needle, -1 when absent. An empty
// needle is found at 0 (first) and at the end (last).
[[nodiscard]] std::int64_t find_pos(ByteView hay, ByteView needle);
[[nodiscard]] std::int64_t rfind_pos(ByteView hay, ByteView needle);

// True when the last 16 bytes of data equal the tag.
[[nodiscard]] bool tag_at_end(ByteView data, ByteView tag);

// ---- value forms ----
[[nodiscard]] std::string hex(ByteView b);
[[nodiscard]] ByteView head16(ByteView b) noexcept;
[[nodiscard]] ByteView tail16(ByteView b) noexcept;
[[nodiscard]] std::string flag(bool b);      // "True" / "False"
[[nodiscard]] std::string ratio3(double r);  // three decimals
// Printable ASCII (32..126) as is, every other byte as ".".
[[nodiscard]] std::string ascii_dots(ByteView b);
// A text as a quoted literal with special characters escaped ('a\nb').
[[nodiscard]] std::string quoted_text(std::string_view s);
// A byte string as a quoted byte literal (b'}\\n').
[[nodiscard]] std::string quoted_bytes(ByteView b);
// An error as its kind and its quoted description: IoError('...').
[[nodiscard]] std::string describe_error(const std::exception& e);

// The whole file; LimitError above `cap` bytes, IoError when unreadable.
[[nodiscard]] Bytes read_whole_file(const std::string& path, std::uint64_t cap = kMaxWholeRead);

}  // namespace vdr::legacy_diag
