// GHASH arithmetic of AES-GCM: multiplication in GF(2^128) with GCM's bit
// order, powers, and a plain GHASH over bytes. The frame cipher uses it to
// fold a container's header into every frame's tag without hashing the header
// again for each frame.
//
// A field element is held as two 64-bit words loaded big-endian from the
// 16-byte block: the most significant bit of `hi` is the coefficient of x^0,
// the least significant bit of `lo` that of x^127.
//
// Every operation here runs in time independent of the values it handles
// (no branch and no table index on them); only exponents and lengths, which
// are public, steer control flow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vdr::internal {

struct Gf128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;

    [[nodiscard]] static Gf128 load(const std::uint8_t block[16]) noexcept;
    void store(std::uint8_t block[16]) const noexcept;

    friend Gf128 operator^(Gf128 a, Gf128 b) noexcept { return {a.hi ^ b.hi, a.lo ^ b.lo}; }
    Gf128& operator^=(Gf128 b) noexcept {
        hi ^= b.hi;
        lo ^= b.lo;
        return *this;
    }
    friend bool operator==(Gf128 a, Gf128 b) noexcept { return a.hi == b.hi && a.lo == b.lo; }
};

// Wipes an element that holds key material.
void wipe(Gf128& v) noexcept;

// a·b, bit by bit with masks; works everywhere.
[[nodiscard]] Gf128 gf_mul_portable(Gf128 a, Gf128 b) noexcept;

// a·b with carry-less multiplication; only when gf_clmul_available().
[[nodiscard]] Gf128 gf_mul_clmul(Gf128 a, Gf128 b) noexcept;
// True when this build has the carry-less path and the processor runs it.
[[nodiscard]] bool gf_clmul_available() noexcept;
// True when gf_mul_clmul was compiled with carry-less instructions (x86-64);
// otherwise it is the portable multiply.
[[nodiscard]] bool gf_clmul_compiled() noexcept;

// a·b with the fastest path of this processor.
[[nodiscard]] Gf128 gf_mul(Gf128 a, Gf128 b) noexcept;

// h^e (h^0 = 1, the element whose only coefficient is x^0).
[[nodiscard]] Gf128 gf_pow(Gf128 h, std::uint64_t e) noexcept;

// GHASH state update: for each 16-byte block B of data (the last one padded
// with zeros), y = (y ^ B)·h.
[[nodiscard]] Gf128 ghash_update(Gf128 y, Gf128 h, const std::uint8_t* data,
                                 std::size_t len) noexcept;

}  // namespace vdr::internal
