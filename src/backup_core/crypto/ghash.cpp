#include "backup_core/crypto/ghash.hpp"

#include <cstring>

#include "backup_core/crypto/crypto.hpp"

namespace vdr::internal {
namespace {

constexpr std::uint64_t kReduce = 0xE100000000000000ULL;  // x^128 = 1 + x + x^2 + x^7, reflected
constexpr Gf128 kOne{std::uint64_t{1} << 63, 0};

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void store_be64(std::uint64_t v, std::uint8_t* p) noexcept {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

bool detect_clmul() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (!gf_clmul_compiled()) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

}  // namespace

Gf128 Gf128::load(const std::uint8_t block[16]) noexcept {
    return {load_be64(block), load_be64(block + 8)};
}

void Gf128::store(std::uint8_t block[16]) const noexcept {
    store_be64(hi, block);
    store_be64(lo, block + 8);
}

void wipe(Gf128& v) noexcept {
    secure_wipe(&v, sizeof v);
}

// Right-to-left over the bits of a (x^0 first): z accumulates v = b·x^i;
// multiplying v by x is a right shift with the reduction folded in when the
// x^127 coefficient falls off. Masks instead of branches.
Gf128 gf_mul_portable(Gf128 a, Gf128 b) noexcept {
    Gf128 z{};
    Gf128 v = b;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t word = i < 64 ? a.hi : a.lo;
        const std::uint64_t take = 0 - ((word >> (63 - (i & 63))) & 1U);
        z.hi ^= v.hi & take;
        z.lo ^= v.lo & take;
        const std::uint64_t carry = 0 - (v.lo & 1U);
        v.lo = (v.lo >> 1) | (v.hi << 63);
        v.hi = (v.hi >> 1) ^ (kReduce & carry);
    }
    wipe(v);
    return z;
}

bool gf_clmul_available() noexcept {
    static const bool available = detect_clmul();
    return available;
}

Gf128 gf_mul(Gf128 a, Gf128 b) noexcept {
    return gf_clmul_available() ? gf_mul_clmul(a, b) : gf_mul_portable(a, b);
}

Gf128 gf_pow(Gf128 h, std::uint64_t e) noexcept {
    // Left to right over the exponent's bits; the exponent is public.
    Gf128 r = kOne;
    int bit = 63;
    while (bit >= 0 && ((e >> bit) & 1U) == 0) --bit;
    for (; bit >= 0; --bit) {
        r = gf_mul(r, r);
        if ((e >> bit) & 1U) r = gf_mul(r, h);
    }
    return r;
}

Gf128 ghash_update(Gf128 y, Gf128 h, const std::uint8_t* data, std::size_t len) noexcept {
    std::size_t off = 0;
    for (; off + 16 <= len; off += 16) y = gf_mul(y ^ Gf128::load(data + off), h);
    if (off < len) {
        std::uint8_t last[16] = {};
        std::memcpy(last, data + off, len - off);
        y = gf_mul(y ^ Gf128::load(last), h);
        secure_wipe(last, sizeof last);
    }
    return y;
}

}  // namespace vdr::internal
