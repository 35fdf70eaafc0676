// Container format constants. The byte layout of both formats is described
// in docs/FORMAT.md; this header is its single mirror in code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup_core/crypto/sizes.hpp"
#include "veldran/engine_defaults.hpp"

namespace vdr {

inline constexpr std::string_view MAGIC_V2 = "ORXBK2S1";                // stream container
inline constexpr std::string_view MAGIC8 = "ORXBKUP1";                  // legacy container
inline constexpr std::string_view MAGIC9 = "ORXBKUP10";                 // legacy, 9-byte variant
inline constexpr std::uint16_t VERSION = 1;                             // legacy container version
inline constexpr std::uint16_t STREAM_VERSION = 2;                      // stream container version
inline constexpr std::size_t VDR_V2_CHUNK_SIZE = FULL_FRAME_PLAIN_LEN;  // plaintext bytes per frame
inline constexpr std::size_t VDR_V2_MAX_FRAME = VDR_V2_CHUNK_SIZE + GCM_TAG_LEN;
inline constexpr std::size_t SALT_LEN = 16;
// Longest header whose manifest is read into a JSON tree (HeaderContent::Whole).
inline constexpr std::uint32_t MAX_TREE_HEADER_LEN = 50000000;
inline constexpr std::size_t PREFIX_LEN_V2 = 8 + 2 + 4;  // magic, version, header length

inline constexpr std::string_view HEADER_FORMAT_STREAM = "stream_v2";
inline constexpr std::string_view ALGO_STREAM = "AES-256-GCM-CHUNKED";
inline constexpr std::string_view ALGO_LEGACY = "AES-256-GCM";
inline constexpr std::string_view KDF_NAME = "PBKDF2HMAC-SHA256";

}  // namespace vdr
