// The crypto parameters a stream container's header carries, decoded.
#pragma once

#include <optional>

#include "backup_core/container_header.hpp"
#include "backup_core/crypto.hpp"

namespace vdr::internal {

struct StreamParams {
    Bytes salt;
    Bytes nonce_prefix;  // 8 bytes
};

// "salt_b64" and "nonce_prefix_b64" decoded; absent when either is missing,
// not text, not base64, or when the nonce prefix is not 8 bytes long.
[[nodiscard]] std::optional<StreamParams> decode_stream_params(const HeaderRecord& header) noexcept;

}  // namespace vdr::internal
