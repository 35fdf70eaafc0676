// PBKDF2-HMAC-SHA256 with the HMAC pad states computed once.
//
// OpenSSL's PBKDF2 copies a whole HMAC context (allocations, wipes) for each
// of the 2 × iterations hashes, which doubles the cost of a derivation. Here
// the two hash states after the key pads are kept, and every iteration starts
// from plain copies of them: the hashing itself is still OpenSSL's SHA-256.
// The result is checked against OpenSSL's own derivation in the tests and in
// the self-test.

// The structure-level SHA-256 calls are the only ones that let a hash state be
// copied without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/errors.hpp"

namespace vdr {

namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;          // 64
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;  // 32

// Every secret held while deriving, wiped however the derivation ends.
struct Pbkdf2State {
    SHA256_CTX inner{};  // after the key XOR ipad block
    SHA256_CTX outer{};  // after the key XOR opad block
    SHA256_CTX work{};
    std::uint8_t pad[kBlock]{};
    std::uint8_t u[kDigest]{};
    std::uint8_t t[kDigest]{};

    Pbkdf2State() = default;
    Pbkdf2State(const Pbkdf2State&) = delete;
    Pbkdf2State& operator=(const Pbkdf2State&) = delete;
    ~Pbkdf2State() { secure_wipe(this, sizeof *this); }

    void check(int rc) {
        if (rc != 1) throw CryptoError("PBKDF2: SHA-256");
    }

    void keyed(std::string_view password) {
        std::uint8_t key[kBlock]{};
        if (password.size() > kBlock) {
            check(SHA256_Init(&work));
            check(SHA256_Update(&work, password.data(), password.size()));
            check(SHA256_Final(key, &work));
        } else if (!password.empty()) {
            std::memcpy(key, password.data(), password.size());
        }
        for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
        check(SHA256_Init(&inner));
        check(SHA256_Update(&inner, pad, kBlock));
        for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
        check(SHA256_Init(&outer));
        check(SHA256_Update(&outer, pad, kBlock));
        secure_wipe(key, sizeof key);
    }

    // u = HMAC(key, u), the message being the 32 bytes of u.
    void hmac_of_u() {
        work = inner;
        check(SHA256_Update(&work, u, kDigest));
        check(SHA256_Final(u, &work));
        work = outer;
        check(SHA256_Update(&work, u, kDigest));
        check(SHA256_Final(u, &work));
    }
};

}  // namespace

SecureBytes pbkdf2_sha256(std::string_view password, ByteView salt, std::uint64_t iterations,
                          std::size_t out_len) {
    if (iterations == 0 || iterations > 0x7fffffffU)
        throw CryptoError("nombre d'iterations PBKDF2 invalide");
    if (out_len == 0 || out_len > 0x7fffffffU) throw CryptoError("longueur de cle PBKDF2 invalide");
    SecureBytes key(out_len);
    auto s = std::make_unique<Pbkdf2State>();
    s->keyed(password);
    std::size_t done = 0;
    for (std::uint32_t block = 1; done < out_len; ++block) {
        std::uint8_t index[4];
        store_be32(index, block);
        // U1 = HMAC(password, salt || block), then Ui = HMAC(password, Ui-1).
        s->work = s->inner;
        s->check(SHA256_Update(&s->work, salt.data(), salt.size()));
        s->check(SHA256_Update(&s->work, index, sizeof index));
        s->check(SHA256_Final(s->u, &s->work));
        s->work = s->outer;
        s->check(SHA256_Update(&s->work, s->u, kDigest));
        s->check(SHA256_Final(s->u, &s->work));
        std::memcpy(s->t, s->u, kDigest);
        for (std::uint64_t i = 1; i < iterations; ++i) {
            s->hmac_of_u();
            for (std::size_t j = 0; j < kDigest; ++j) s->t[j] ^= s->u[j];
        }
        const std::size_t n = std::min(kDigest, out_len - done);
        std::memcpy(key.data() + done, s->t, n);
        done += n;
    }
    return key;
}

}  // namespace vdr
