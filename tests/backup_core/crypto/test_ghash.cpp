/*
 * Checks the multiplication in GF(2^128) that AES-GCM's hash rests on, working outwards from the
 * portable routine. That routine is first tied to a known AES-GCM value and to the laws of a
 * field, and then serves as the yardstick for the carry-less version, for gf_mul and for gf_pow.
 * At the end ghash_update is chained over header, ciphertext and lengths, and the tag built from
 * it must equal the one AesGcm produces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/ghash.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

using internal::Gf128;

// Reads the first 32 hex digits, two to a byte, with the leading pair going to b[0].
Gf128 from_hex(const std::string& hex) {
    std::uint8_t b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return Gf128::load(b);
}

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Returns n + 5 elements, the random ones first, so random_elements(1, 17)[0] is a random value
// and not an edge pattern.
std::vector<Gf128> random_elements(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Gf128> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({rng(), rng()});
    // Edge patterns: zero, one, all ones, single top and bottom bits.
    v.push_back({0, 0});
    // In GCM's bit order the top bit of the first byte is the coefficient of 1, so this element is
    // the field's one, and {0, 1} further down is x^127.
    v.push_back({std::uint64_t{1} << 63, 0});
    v.push_back({~std::uint64_t{0}, ~std::uint64_t{0}});
    v.push_back({0, 1});
    v.push_back({1, std::uint64_t{1} << 63});
    return v;
}

TEST(Ghash, LoadStoreIsBigEndianPerHalf) {
    std::uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    Gf128 v = Gf128::load(b);
    EXPECT_EQ(v.hi, 0x0102030405060708ULL);
    EXPECT_EQ(v.lo, 0x090a0b0c0d0e0f10ULL);
    std::uint8_t back[16];
    v.store(back);
    EXPECT_EQ(std::memcmp(b, back, 16), 0);
}

TEST(Ghash, PortableMultiplyMatchesPublishedVector) {
    // AES-GCM test case 2 (zero key, one zero block): H = AES_0(0), C1·H = X1.
    const Gf128 h = from_hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    const Gf128 c = from_hex("0388dace60b6a392f328c2b971b2fe78");
    EXPECT_EQ(internal::gf_mul_portable(c, h), from_hex("5e2ec746917062882c85b0685353deb7"));
}

TEST(Ghash, PortableMultiplyIsAFieldProduct) {
    const Gf128 one{std::uint64_t{1} << 63, 0};
    auto v = random_elements(40, 7);
    // Each triple is three neighbours in the list, so the edge patterns meet each other as well as
    // random values: 45 elements give 43 triples.
    for (std::size_t i = 0; i + 2 < v.size(); ++i) {
        const Gf128 a = v[i], b = v[i + 1], c = v[i + 2];
        EXPECT_EQ(internal::gf_mul_portable(a, one), a);
        EXPECT_EQ(internal::gf_mul_portable(a, Gf128{}), Gf128{});
        EXPECT_EQ(internal::gf_mul_portable(a, b), internal::gf_mul_portable(b, a));
        // Addition in this field is XOR, which is why the distributive law is written with ^.
        EXPECT_EQ(internal::gf_mul_portable(a, b ^ c),
                  internal::gf_mul_portable(a, b) ^ internal::gf_mul_portable(a, c));
        EXPECT_EQ(internal::gf_mul_portable(internal::gf_mul_portable(a, b), c),
                  internal::gf_mul_portable(a, internal::gf_mul_portable(b, c)));
    }
}

TEST(Ghash, CarrylessMultiplyMatchesPortable) {
    auto v = random_elements(2000, 11);
    // gf_mul_clmul may only be called where the processor has the instructions, so this test must
    // return before reaching it elsewhere.
    if (!internal::gf_clmul_available()) {
        // Without the instructions, the multiplication in use is the portable one.
        for (std::size_t i = 0; i + 1 < v.size(); ++i)
            ASSERT_EQ(internal::gf_mul(v[i], v[i + 1]), internal::gf_mul_portable(v[i], v[i + 1]));
        return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Pairs each element with itself, its neighbour, a scattered partner and its mirror image:
        // with 2005 elements, i = 2 meets 2, 3, 17 and 2002.
        for (std::size_t j : {i, (i + 1) % v.size(), (i * 7 + 3) % v.size(), v.size() - 1 - i}) {
            ASSERT_EQ(internal::gf_mul_clmul(v[i], v[j]), internal::gf_mul_portable(v[i], v[j]))
                << "i=" << i << " j=" << j;
        }
    }
}

TEST(Ghash, DispatchedMultiplyMatchesPortable) {
    auto v = random_elements(200, 13);
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
        EXPECT_EQ(internal::gf_mul(v[i], v[i + 1]), internal::gf_mul_portable(v[i], v[i + 1]));
}

TEST(Ghash, PowerMatchesRepeatedProducts) {
    const Gf128 h = random_elements(1, 17)[0];
    const Gf128 one{std::uint64_t{1} << 63, 0};
    Gf128 acc = one;
    // At the top of each round acc is h^e, starting from h^0 = 1, and it grows by portable
    // products only, a route independent of gf_pow.
    for (std::uint64_t e = 0; e <= 40; ++e) {
        EXPECT_EQ(internal::gf_pow(h, e), acc) << "e=" << e;
        acc = internal::gf_mul_portable(acc, h);
    }
    // h^(a+b) = h^a·h^b for the exponents a frame uses.
    for (std::uint64_t a : {262145ULL, 262144ULL, 4097ULL, (1ULL << 40) + 5}) {
        // Exponents near 2^40 are out of reach of repeated products, so the law of exponents is
        // used to tie them to each other.
        for (std::uint64_t b : {1ULL, 2ULL, 1000ULL}) {
            EXPECT_EQ(internal::gf_pow(h, a + b),
                      internal::gf_mul(internal::gf_pow(h, a), internal::gf_pow(h, b)));
        }
    }
}

// The GHASH built here, with OpenSSL's block cipher around it, gives
// OpenSSL's AES-GCM tags: the bit order and the reduction agree.
TEST(Ghash, GhashRebuildsOpenSslTags) {
    const Bytes key = bytes_of(test::pseudo_random(32, 3));
    const Bytes nonce = bytes_of(test::pseudo_random(12, 4));
    const std::uint8_t zero[16] = {};
    std::uint8_t hb[16], j0[16], ek_j0[16];
    // GCM's hash key is the encryption of the all-zero block.
    aes256_encrypt_block(key, zero, hb);
    std::memcpy(j0, nonce.data(), 12);
    // With a 12-byte nonce, GCM's first counter block is the nonce followed by the 32-bit
    // big-endian number 1; its encryption masks the hash at the end.
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    aes256_encrypt_block(key, j0, ek_j0);
    const Gf128 h = Gf128::load(hb);
    AesGcm gcm(key);
    for (std::size_t aad_len : {0u, 1u, 15u, 16u, 17u, 33u, 1000u}) {
        for (std::size_t pt_len : {0u, 1u, 16u, 31u, 257u}) {
            SCOPED_TRACE("aad=" + std::to_string(aad_len) + " pt=" + std::to_string(pt_len));
            const Bytes aad = bytes_of(test::pseudo_random(aad_len, 5));
            const Bytes pt = bytes_of(test::pseudo_random(pt_len, 6));
            Bytes out(pt_len + 16);
            gcm.seal(nonce, aad, pt, out);
            // Each call has to fill its own last partial block with zeros: 17 bytes of header must
            // count as 32 before the ciphertext begins, or the tags would differ.
            Gf128 y = internal::ghash_update(Gf128{}, h, aad.data(), aad.size());
            y = internal::ghash_update(y, h, out.data(), pt_len);
            std::uint8_t len_block[16];
            // The closing block holds both lengths in bits, header first: 33 and 31 bytes become
            // 264 and 248.
            Gf128{std::uint64_t{aad_len} * 8, std::uint64_t{pt_len} * 8}.store(len_block);
            y = internal::ghash_update(y, h, len_block, 16);
            std::uint8_t tag[16];
            (y ^ Gf128::load(ek_j0)).store(tag);
            EXPECT_EQ(Bytes(tag, tag + 16), Bytes(out.end() - 16, out.end()));
        }
    }
}

}  // namespace
}  // namespace vdr
