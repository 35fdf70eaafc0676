// Diagnostics of the legacy verifier, printed only when VDR_DEBUG_HDR is on.
// They help to find out why a legacy container does not authenticate: the
// raw bytes at the start of the file, guesses of where the ciphertext might
// begin, a trial of several choices of associated data and, after a failed
// check, dumps of the file's layout and of the values in use.
//
// Every group reads the switch when it starts and does nothing when it is off.
// Groups only read and print: each catches its own failures, so none of them
// can change the verification's result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup_core/crypto/crypto.hpp"

namespace vdr::legacy_diag {

// What the verifier knows when a group runs. Groups 4 and 5 set and trim the
// ciphertext candidate that groups 6b and 11 use.
struct DiagState {
    std::string path;                // normalised path being verified
    std::int64_t iterations = 0;     // as read from the header
    std::optional<Bytes> salt;       // decoded "salt_b64"
    std::optional<Bytes> iv;         // decoded "iv_b64"
    std::optional<Bytes> tag;        // last 16 bytes of the file, once read
    ByteView key;                    // derived key, empty before derivation
    std::optional<Bytes> candidate;  // ciphertext candidate (group 4)
};

// Groups, in the order the verifier runs them.
void entry() noexcept;                               // 1: the verifier was entered
void path_forms(std::string_view given) noexcept;    // 2: forms of the path, existence
void head_bytes(const std::string& path) noexcept;   // 3: first 16 bytes decoded
void payload_guess(DiagState& s) noexcept;           // 4: ciphertext candidate
void tag_strip(DiagState& s) noexcept;               // 5: candidate without its tag
void probe_start_dump(const DiagState& s) noexcept;  // 6a: file dump
void aad_probe(const DiagState& s) noexcept;         // 6b: associated-data trials
void failure_dump(const DiagState& s) noexcept;      // 7: file dump after a failed check
void json_end_dump(const DiagState& s) noexcept;     // 8: where the JSON might end
void boundary_dump(const DiagState& s) noexcept;     // 9: where the ciphertext might begin
void layout_finder(const DiagState& s) noexcept;     // 10: candidate layouts
void fields_dump(const DiagState& s) noexcept;       // 11: values in use

}  // namespace vdr::legacy_diag
