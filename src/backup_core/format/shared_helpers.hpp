// Helpers both container formats share: key derivation, base64, the header's
// time stamps and identifier, and the diagnostics switch.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/container_header.hpp"

namespace vdr {

// Key derivation with the fallback to 300000 for unusable counts.
[[nodiscard]] SecureBytes _derive_key(std::string_view password, ByteView salt,
                                      std::int64_t iterations);
[[nodiscard]] SecureBytes _derive_key(std::string_view password, ByteView salt,
                                      const Json& iterations);
[[nodiscard]] std::string _b64e(ByteView data);
[[nodiscard]] Bytes _b64d(std::string_view text);
// Diagnostics switch: VDR_DEBUG_HDR exactly "1", "true", "TRUE", "yes" or "YES".
[[nodiscard]] bool vdr_debug_enabled() noexcept;
void _vdr_dbg(std::string_view msg) noexcept;
// "created_at_local", "created_at_utc", "created_at_epoch" for the current instant.
[[nodiscard]] Json _vdr_timestamp_metadata();
// Local time "YYYY-MM-DDTHH:MM:SS".
[[nodiscard]] std::string local_iso_seconds(std::time_t t);
// First 16 characters of a random version 4 UUID.
[[nodiscard]] std::string new_backup_id();
[[nodiscard]] bool _has_wildcards(std::string_view p) noexcept;

}  // namespace vdr
