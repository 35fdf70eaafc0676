// Test support: writes legacy single-shot containers (magic, version, header
// length, JSON header, AES-256-GCM ciphertext, 16-byte tag) from a given
// plaintext, with knobs for the variants the verifier must handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/container_header.hpp"
#include "support/temp_dir.hpp"

namespace vdr::test {

struct LegacyContainerSpec {
    std::string password = "correct horse battery staple";
    std::string plaintext = pseudo_random(5000, 7);  // looks like a compressed archive
    bool bind_header = true;                         // header bytes as associated data
    bool nine_byte_magic = false;                    // "ORXBKUP10" instead of "ORXBKUP1"
    std::uint16_t version = 1;
    std::int64_t iterations = 1000;  // small for speed
    std::string source = "/Users/alice/Documents";
    std::vector<std::string> manifest_paths = {"notes/a.txt", "notes/b.txt"};
    // Fixed salt and nonce make the whole file deterministic; fresh random ones otherwise.
    std::optional<Bytes> salt;
    std::optional<Bytes> iv;
    // Last change to the header object before it is serialized.
    std::function<void(Json&)> edit_header;
};

struct LegacyContainer {
    Bytes bytes;  // the whole file
    std::size_t header_offset = 0;
    std::size_t header_len = 0;
    std::size_t ciphertext_offset = 0;
    std::size_t ciphertext_len = 0;
    Bytes salt;
    Bytes iv;
    Bytes tag;
};

[[nodiscard]] LegacyContainer build_legacy_container(const LegacyContainerSpec& spec);

// Builds the container and writes it to `path`.
LegacyContainer write_legacy_container(const std::string& path, const LegacyContainerSpec& spec);

}  // namespace vdr::test
