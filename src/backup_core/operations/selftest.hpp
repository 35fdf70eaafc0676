// Crypto self-test: known-answer tests of the primitives the containers rest
// on, a comparison of the fast header-authentication path with the plain
// library path, a look at the random source, and a small backup / verify /
// restore round trip in a private temporary folder. Runs in well under a
// second and touches nothing of the user's (history file included).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "veldran/front_end.hpp"

namespace vdr {

// SelfTestCheck and run_self_test are part of the front ends' surface
// (front_end.hpp); the checks they are made of are declared here.

namespace selftest {

// A published AES-256-GCM known answer (hex texts).
struct GcmVector {
    std::string_view label;
    std::string_view key, iv, aad, plaintext, ciphertext, tag;
};

// A published PBKDF2-HMAC-SHA256 known answer.
struct Pbkdf2Vector {
    std::string_view label;
    std::string_view password, salt;
    std::uint32_t iterations;
    std::string_view derived_hex;
};

// McGrew-Viega GCM test cases 14 and 16 (AES-256).
[[nodiscard]] std::span<const GcmVector> published_gcm_vectors();
// RFC 7914, section 11 (P="passwd", S="salt", c=1, dkLen=64).
[[nodiscard]] const Pbkdf2Vector& published_pbkdf2_vector();

// Bytes against an expected hex text; false on any difference or bad hex.
[[nodiscard]] bool matches_hex(ByteView computed, std::string_view expected_hex) noexcept;

// Seals and opens each vector, and checks that an altered tag is refused.
[[nodiscard]] SelfTestCheck check_gcm_vectors(std::span<const GcmVector> vectors);
[[nodiscard]] SelfTestCheck check_pbkdf2_vector(const Pbkdf2Vector& v);
[[nodiscard]] SelfTestCheck check_fast_header_auth();
[[nodiscard]] SelfTestCheck check_random_source();
[[nodiscard]] SelfTestCheck check_round_trip();

}  // namespace selftest
}  // namespace vdr
