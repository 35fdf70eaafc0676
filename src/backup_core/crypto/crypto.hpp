// Thin RAII layer over OpenSSL libcrypto. Every failure of the library
// becomes a CryptoError; a tag mismatch becomes an AuthenticationError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup_core/crypto/sizes.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vdr {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Wipes its content (OPENSSL_cleanse) when resized away or destroyed.
class SecureBytes {
  public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t n) : data_(n) {}
    explicit SecureBytes(ByteView v) : data_(v.begin(), v.end()) {}
    ~SecureBytes() { wipe(); }
    SecureBytes(const SecureBytes& o) : data_(o.data_) {}
    SecureBytes& operator=(const SecureBytes& o) {
        if (this != &o) {
            wipe();
            data_ = o.data_;
        }
        return *this;
    }
    SecureBytes(SecureBytes&& o) noexcept : data_(std::move(o.data_)) {}
    SecureBytes& operator=(SecureBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            data_ = std::move(o.data_);
        }
        return *this;
    }
    [[nodiscard]] std::uint8_t* data() noexcept { return data_.data(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return data_.size(); }
    [[nodiscard]] bool empty() const noexcept { return data_.empty(); }
    [[nodiscard]] ByteView view() const noexcept { return {data_.data(), data_.size()}; }
    [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }
    void wipe() noexcept;

  private:
    std::vector<std::uint8_t> data_;
};

// Wipes a buffer in place.
void secure_wipe(void* p, std::size_t n) noexcept;
// Wipes a password copy.
void secure_wipe(std::string& s) noexcept;

// Constant-time comparison.
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Bytes from the operating system's secure random source.
[[nodiscard]] Bytes random_bytes(std::size_t n);

// PBKDF2-HMAC-SHA256, raw iteration count (no fallback here).
[[nodiscard]] SecureBytes pbkdf2_sha256(std::string_view password, ByteView salt,
                                        std::uint64_t iterations, std::size_t out_len = KEY_LEN);
// The same derivation by OpenSSL's PKCS5_PBKDF2_HMAC (about twice as slow):
// the reference the one above is checked against.
[[nodiscard]] SecureBytes pbkdf2_sha256_openssl(std::string_view password, ByteView salt,
                                                std::uint64_t iterations,
                                                std::size_t out_len = KEY_LEN);

// Standard base64 with padding, no line breaks.
[[nodiscard]] std::string base64_encode(ByteView data);
// Discards characters outside the alphabet, fails (ValueError) on wrong padding.
[[nodiscard]] Bytes base64_decode(std::string_view text);

// Owns an EVP_CIPHER_CTX.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
[[nodiscard]] CipherCtxPtr new_cipher_ctx();

// One AES-256-GCM message at a time, for a fixed key. The context is reused
// across messages so the key schedule is computed once.
class AesGcm {
  public:
    explicit AesGcm(ByteView key);
    // out must hold plaintext.size() + 16 bytes (ciphertext then tag).
    void seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out);
    // in = ciphertext || tag; out must hold in.size() - 16 bytes.
    // Throws AuthenticationError on a tag mismatch or an input shorter than a tag.
    void open(ByteView nonce, ByteView aad, ByteView in, std::span<std::uint8_t> out);
    // Same, with the tag passed separately.
    void open_detached(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                       std::span<std::uint8_t> out);
    // The same in pieces: begin, any number of updates (out holds as many
    // bytes as each piece; no byte is authenticated before open_end), then
    // the tag. The caller wipes what the updates gave when open_end raises.
    void open_begin(ByteView nonce, ByteView aad);
    void open_update(ByteView ciphertext, std::span<std::uint8_t> out);
    void open_end(ByteView tag);
    // GMAC: the tag of a message with no plaintext whose associated data is
    // given in pieces (begin, updates, end). Only the hash runs over the
    // bytes, no block encryption.
    void gmac_begin(ByteView nonce);
    void gmac_update(ByteView data);
    void gmac_end(std::span<std::uint8_t, GCM_TAG_LEN> tag);

  private:
    CipherCtxPtr enc_;
    CipherCtxPtr dec_;
};

// AES-256 in counter mode with a 128-bit big-endian counter, for a fixed key:
// the bytes of a GCM message's ciphertext can be opened from any block on.
class AesCtr {
  public:
    explicit AesCtr(ByteView key);
    // out[i] = in[i] ^ keystream, the keystream starting at `counter`;
    // out must hold in.size() bytes.
    void apply(const std::uint8_t counter[16], ByteView in, std::span<std::uint8_t> out);

  private:
    CipherCtxPtr ctx_;
};

// Streaming AES-256-GCM (legacy single-message container).
class AesGcmStream {
  public:
    // encrypt=true: seal; false: open (tag given later to finish()).
    AesGcmStream(ByteView key, ByteView nonce, bool encrypt);
    void aad(ByteView data);
    // out must hold in.size() bytes.
    void update(ByteView in, std::span<std::uint8_t> out);
    // Encrypting: returns the tag. Decrypting: checks `tag`, throws AuthenticationError.
    Bytes finish(ByteView tag = {});

  private:
    CipherCtxPtr ctx_;
    bool encrypt_;
};

// Encrypts one 16-byte block with AES-256 (ECB, no padding).
void aes256_encrypt_block(ByteView key, const std::uint8_t in[16], std::uint8_t out[16]);

}  // namespace vdr
