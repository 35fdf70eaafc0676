// The engine's defaults and limits that front ends name: the PBKDF2 iterations
// of a new backup, the longest container header and the folders the default
// exclusion rules leave out. format/constants.hpp, the format's constants,
// includes them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vdr {

inline constexpr std::int64_t DEFAULT_ITERATIONS = 300000;

// Longest clear header read or written: 5 000 000 entries with 60-byte paths
// take about 550 000 000 bytes. Reading one costs time linear in its length
// and memory proportional to what is kept.
inline constexpr std::uint32_t MAX_HEADER_LEN = 700000000;

inline constexpr std::array<std::string_view, 8> EXCLUDED_DIRS = {
    ".git", ".venv", ".DS_Store", "dist", "venv", "build", "__pycache__", "node_modules"};

}  // namespace vdr
