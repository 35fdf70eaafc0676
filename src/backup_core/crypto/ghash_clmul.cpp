// Carry-less multiplication for GHASH. This file alone is compiled with
// -mpclmul -msse4.1 on x86-64; it calls nothing inline from other headers so
// that no instruction of those sets leaks into code shared with the rest of
// the program, and it runs only after gf_clmul_available() said yes.
#include "backup_core/crypto/ghash.hpp"

#if defined(__x86_64__) && defined(__PCLMUL__) && defined(__SSE4_1__)
#include <smmintrin.h>
#include <wmmintrin.h>

namespace vdr::internal {

bool gf_clmul_compiled() noexcept {
    return true;
}

// Operands as 128-bit integers whose bit 127 is the coefficient of x^0 (the
// blocks with their bytes reversed). The 256-bit carry-less product is shifted
// left by one bit, because the bit order is reflected, then reduced modulo
// x^128 + x^7 + x^2 + x + 1.
Gf128 gf_mul_clmul(Gf128 a, Gf128 b) noexcept {
    const __m128i x = _mm_set_epi64x(static_cast<long long>(a.hi), static_cast<long long>(a.lo));
    const __m128i y = _mm_set_epi64x(static_cast<long long>(b.hi), static_cast<long long>(b.lo));

    // Karatsuba is not worth it for one product: four partial products.
    __m128i lo = _mm_clmulepi64_si128(x, y, 0x00);
    __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(x, y, 0x10), _mm_clmulepi64_si128(x, y, 0x01));
    __m128i hi = _mm_clmulepi64_si128(x, y, 0x11);
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

    // [hi:lo] <<= 1
    __m128i lo_carry = _mm_srli_epi32(lo, 31);
    __m128i hi_carry = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i cross = _mm_srli_si128(lo_carry, 12);
    hi_carry = _mm_slli_si128(hi_carry, 4);
    lo_carry = _mm_slli_si128(lo_carry, 4);
    lo = _mm_or_si128(lo, lo_carry);
    hi = _mm_or_si128(hi, _mm_or_si128(hi_carry, cross));

    // Reduction, first phase.
    __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                              _mm_slli_epi32(lo, 25));
    const __m128i t_hi = _mm_srli_si128(t, 4);
    t = _mm_slli_si128(t, 12);
    lo = _mm_xor_si128(lo, t);
    // Second phase.
    __m128i u = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)),
                              _mm_srli_epi32(lo, 7));
    u = _mm_xor_si128(u, t_hi);
    lo = _mm_xor_si128(lo, u);
    const __m128i r = _mm_xor_si128(hi, lo);

    return {static_cast<std::uint64_t>(_mm_extract_epi64(r, 1)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(r))};
}

}  // namespace vdr::internal

#else

namespace vdr::internal {

bool gf_clmul_compiled() noexcept {
    return false;
}

Gf128 gf_mul_clmul(Gf128 a, Gf128 b) noexcept {
    return gf_mul_portable(a, b);
}

}  // namespace vdr::internal

#endif
