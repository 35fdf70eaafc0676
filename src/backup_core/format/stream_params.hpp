// The crypto parameters a stream container's header carries, decoded.
#pragma once

#include <optional>
#include <string_view>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/container_header.hpp"

namespace vdr::internal {

struct StreamParams {
    Bytes salt;
    Bytes nonce_prefix;  // 8 bytes
};

// "salt_b64" and "nonce_prefix_b64" decoded; absent when either is missing,
// not text, not base64, or when the nonce prefix is not 8 bytes long.
[[nodiscard]] std::optional<StreamParams> decode_stream_params(const HeaderRecord& header) noexcept;

// A container's header by a path as a caller gave it: made absolute, absent
// when missing or unreadable. BackupImpl::_read_container_header reads it
// whole.
[[nodiscard]] std::optional<HeaderRecord> read_header_at(std::string_view backup_path,
                                                         HeaderContent content) noexcept;

// The header as the operations that decrypt need it: without the manifest's entries.
[[nodiscard]] inline std::optional<HeaderRecord> read_header_for_decryption(
    std::string_view backup_path) noexcept {
    return read_header_at(backup_path, HeaderContent::WithoutManifest);
}

}  // namespace vdr::internal
