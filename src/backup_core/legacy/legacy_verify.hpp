// The check of a legacy container's one AES-256-GCM tag over the whole
// ciphertext, streamed in 1 MiB pieces, with the diagnostics around it.
#pragma once

#include <cstdint>
#include <string>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/container_header.hpp"

namespace vdr::legacy {

enum class TagCheck {
    Authentic,     // the tag matches, with the header as associated data or without
    Mismatch,      // it matches neither way
    NoCiphertext,  // the file holds no ciphertext between its header and its tag
};

// Checks the container at `path` (absolute), whose header was read as
// `header`, under `key` derived from `salt` with `iterations`. Failures to
// read the file are raised.
[[nodiscard]] TagCheck check_tag(const std::string& path, const HeaderRecord& header,
                                 const Bytes& salt, const Bytes& iv, std::int64_t iterations,
                                 const SecureBytes& key);

}  // namespace vdr::legacy
