// Sizes fixed by the cipher: AES-256-GCM keys, nonces and tags, and the frame
// layout the frame cipher is built for. format/constants.hpp re-exports them
// beside the container's own constants.
#pragma once

#include <cstddef>

namespace vdr {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t GCM_IV_LEN = 12;
inline constexpr std::size_t GCM_TAG_LEN = 16;
// A frame's nonce: this many bytes of prefix, then the frame index on 4 bytes.
inline constexpr std::size_t NONCE_PREFIX_LEN = 8;
// Plaintext bytes of a full frame; every frame but the last has this size.
inline constexpr std::size_t FULL_FRAME_PLAIN_LEN = 4194304;

}  // namespace vdr
