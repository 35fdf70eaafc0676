/*
 * Wraps OpenSSL for AES-GCM, AES-CTR, single AES blocks, PBKDF2, random bytes, base64 and wiping.
 * AesGcm sets its key once in two contexts and gives just a nonce per message: sealing and GMAC
 * share enc_, opening uses dec_, so a piecewise operation must end before another starts on the
 * same context. AesGcmStream instead owns one context for one message. OpenSSL failures become
 * CryptoError through check and fail, while a tag that does not match becomes AuthenticationError.
 */
#include "backup_core/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "backup_core/platform/errors.hpp"

namespace vdr {
namespace {

[[noreturn]] void fail(const char* what) {
    // Takes the oldest queued error, then clears the rest so that a later failure does not report
    // a stale cause.
    unsigned long code = ERR_get_error();
    std::string msg = std::string(what);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        msg += ": ";
        msg += buf;
    }
    ERR_clear_error();
    throw CryptoError(msg);
}

void check(int rc, const char* what) {
    // OpenSSL signals failure with 0 or a negative value depending on the call, so anything but 1
    // is refused.
    if (rc != 1) fail(what);
}

// OpenSSL takes these lengths as int; a larger size throws here instead of turning negative in the
// cast.
int as_int(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX))
        throw CryptoError("bloc trop grand pour le chiffrement");
    return static_cast<int>(n);
}

// Feeds associated data in pieces that fit an int.
void feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
    constexpr std::size_t kStep = std::size_t{1} << 30;
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. The null output pointer is what marks the
    // data as associated data; empty input makes no call.
    for (std::size_t off = 0; off < aad.size(); off += kStep) {
        std::size_t n = std::min(kStep, aad.size() - off);
        int outl = 0;
        check(EVP_CipherUpdate(ctx, nullptr, &outl, aad.data() + off, as_int(n)), "AES-GCM AAD");
    }
}

void init_gcm(EVP_CIPHER_CTX* ctx, ByteView key, ByteView nonce, int enc) {
    if (key.size() != KEY_LEN) throw CryptoError("cle AES-256 invalide");
    if (nonce.empty()) throw CryptoError("nonce AES-GCM vide");
    // The order matters: the cipher must be set before its IV length can be, and the length before
    // the nonce, since it decides how many nonce bytes are read.
    check(EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc),
          "AES-GCM init");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr),
          "AES-GCM IV length");
    check(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), enc), "AES-GCM key");
}

}  // namespace

void SecureBytes::wipe() noexcept {
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
    // to be freed. The size is left unchanged.
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
}

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void secure_wipe(std::string& s) noexcept {
    // Must come before clear(), which resets the length without erasing the characters.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
    // Different lengths return at once; for equal lengths the time taken does not depend on where
    // the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    if (n != 0 && RAND_bytes(out.data(), as_int(n)) != 1) fail("RAND_bytes");
    return out;
}

SecureBytes pbkdf2_sha256_openssl(std::string_view password, ByteView salt,
                                  std::uint64_t iterations, std::size_t out_len) {
    // OpenSSL takes the count as an int, so the range is checked before the cast below.
    if (iterations == 0 || iterations > static_cast<std::uint64_t>(INT_MAX))
        throw CryptoError("nombre d'iterations PBKDF2 invalide");
    SecureBytes key(out_len);
    check(PKCS5_PBKDF2_HMAC(password.data(), as_int(password.size()), salt.data(),
                            as_int(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                            as_int(out_len), key.data()),
          "PBKDF2");
    return key;
}

std::string base64_encode(ByteView data) {
    // Four characters per started group of three bytes: 10 bytes give 16. EVP_EncodeBlock also
    // writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    if (data.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            as_int(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Other characters, such as line breaks, are dropped without error. "QUI=" followed by a newline
// is cleaned to "QUI=", decodes to 3 bytes, loses 1 for the padding and gives "AB".
Bytes base64_decode(std::string_view text) {
    // Keep only alphabet characters and padding, then check the padding.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/' || c == '=';
        if (alpha) clean += c;
    }
    // Padding may only appear at the end, at most two, and the length must be whole quads.
    std::size_t first_pad = clean.find('=');
    std::size_t pads = first_pad == std::string::npos ? 0 : clean.size() - first_pad;
    // Once this passes, everything from the first '=' on is padding, so pads is a true count.
    if (first_pad != std::string::npos &&
        clean.find_first_not_of('=', first_pad) != std::string::npos)
        throw ValueError("Incorrect padding");
    if (pads > 2 || clean.size() % 4 != 0) throw ValueError("Incorrect padding");
    if (clean.empty()) return {};
    Bytes out(clean.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                            as_int(clean.size()));
    if (n < 0) throw ValueError("Invalid base64-encoded string");
    // EVP_DecodeBlock returns whole groups of three and counts padding as zero bytes, so these are
    // cut off.
    out.resize(static_cast<std::size_t>(n) - pads);
    return out;
}

void CipherCtxDeleter::operator()(EVP_CIPHER_CTX* ctx) const noexcept {
    EVP_CIPHER_CTX_free(ctx);
}

CipherCtxPtr new_cipher_ctx() {
    CipherCtxPtr p(EVP_CIPHER_CTX_new());
    if (!p) fail("EVP_CIPHER_CTX_new");
    return p;
}

// The key is set here without a nonce; later init calls pass a null key to keep it and change the
// nonce alone.
AesGcm::AesGcm(ByteView key) : enc_(new_cipher_ctx()), dec_(new_cipher_ctx()) {
    if (key.size() != KEY_LEN) throw CryptoError("cle AES-256 invalide");
    check(EVP_EncryptInit_ex(enc_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr),
          "AES-GCM key");
    check(EVP_DecryptInit_ex(dec_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr),
          "AES-GCM key");
}

// Writes the ciphertext, then the tag, so out needs GCM_TAG_LEN bytes more than the plaintext. The
// caller must not repeat a nonce under one key, and that includes nonces given to gmac_begin.
void AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> out) {
    if (out.size() < plaintext.size() + GCM_TAG_LEN)
        throw CryptoError("tampon de sortie trop petit");
    EVP_CIPHER_CTX* ctx = enc_.get();
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr),
          "AES-GCM IV length");
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "AES-GCM IV");
    feed_aad(ctx, aad);
    int outl = 0;
    if (!plaintext.empty())
        check(EVP_EncryptUpdate(ctx, out.data(), &outl, plaintext.data(), as_int(plaintext.size())),
              "AES-GCM encrypt");
    int fin = 0;
    check(EVP_EncryptFinal_ex(ctx, out.data() + outl, &fin), "AES-GCM final");
    check(
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, out.data() + plaintext.size()),
        "AES-GCM tag");
}

void AesGcm::open(ByteView nonce, ByteView aad, ByteView in, std::span<std::uint8_t> out) {
    if (in.size() < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    open_detached(nonce, aad, in.first(in.size() - GCM_TAG_LEN), in.last(GCM_TAG_LEN), out);
}

void AesGcm::open_detached(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                           std::span<std::uint8_t> out) {
    if (tag.size() != GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    if (out.size() < ciphertext.size()) throw CryptoError("tampon de sortie trop petit");
    open_begin(nonce, aad);
    open_update(ciphertext, out);
    try {
        open_end(tag);
    } catch (const AuthenticationError&) {
        // Decryption fills out before the tag can be checked, so the unverified plaintext is
        // erased before the error goes on.
        secure_wipe(out.data(), ciphertext.size());
        throw;
    }
}

// Call this first, then open_update as often as needed, then open_end. What open_update returns is
// unverified until open_end succeeds; a caller working in pieces must discard it if that throws.
void AesGcm::open_begin(ByteView nonce, ByteView aad) {
    EVP_CIPHER_CTX* ctx = dec_.get();
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr),
          "AES-GCM IV length");
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "AES-GCM IV");
    feed_aad(ctx, aad);
}

void AesGcm::open_update(ByteView ciphertext, std::span<std::uint8_t> out) {
    if (ciphertext.empty()) return;
    if (out.size() < ciphertext.size()) throw CryptoError("tampon de sortie trop petit");
    int outl = 0;
    check(EVP_DecryptUpdate(dec_.get(), out.data(), &outl, ciphertext.data(),
                            as_int(ciphertext.size())),
          "AES-GCM decrypt");
}

void AesGcm::open_end(ByteView tag) {
    if (tag.size() != GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    EVP_CIPHER_CTX* ctx = dec_.get();
    // The expected tag must be set before the final call, which does the comparison. The cast is
    // needed because the control call takes a non-const pointer, though it just reads the tag.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG_LEN,
                              const_cast<std::uint8_t*>(tag.data())),
          "AES-GCM set tag");
    std::uint8_t none[16];  // GCM gives no bytes at the end
    int fin = 0;
    // Failure here means the tag does not match, so it skips fail(); clearing the queue keeps it
    // out of later messages.
    if (EVP_DecryptFinal_ex(ctx, none, &fin) != 1) {
        ERR_clear_error();
        throw AuthenticationError("InvalidTag");
    }
}

// GMAC is GCM without plaintext: the data goes in as associated data and the tag is the result. A
// seal() before gmac_end would restart the shared context and lose the data fed so far.
void AesGcm::gmac_begin(ByteView nonce) {
    EVP_CIPHER_CTX* ctx = enc_.get();
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr),
          "AES-GCM IV length");
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "AES-GCM IV");
}

void AesGcm::gmac_update(ByteView data) {
    feed_aad(enc_.get(), data);
}

void AesGcm::gmac_end(std::span<std::uint8_t, GCM_TAG_LEN> tag) {
    EVP_CIPHER_CTX* ctx = enc_.get();
    std::uint8_t none[16];  // no plaintext, no bytes out
    int fin = 0;
    check(EVP_EncryptFinal_ex(ctx, none, &fin), "AES-GCM final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, tag.data()), "AES-GCM tag");
}

AesCtr::AesCtr(ByteView key) : ctx_(new_cipher_ctx()) {
    if (key.size() != KEY_LEN) throw CryptoError("cle AES-256 invalide");
    check(EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ctr(), nullptr, key.data(), nullptr),
          "AES-CTR key");
}

void AesCtr::apply(const std::uint8_t counter[16], ByteView in, std::span<std::uint8_t> out) {
    if (in.empty()) return;
    if (out.size() < in.size()) throw CryptoError("tampon de sortie trop petit");
    // Restarts the keystream at the given counter on each call that has data. To go on after 32
    // bytes, the caller passes a counter raised by 2, one per 16-byte block. Encrypting and
    // decrypting are the same operation.
    check(EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, counter), "AES-CTR IV");
    int outl = 0;
    check(EVP_EncryptUpdate(ctx_.get(), out.data(), &outl, in.data(), as_int(in.size())),
          "AES-CTR");
}

AesGcmStream::AesGcmStream(ByteView key, ByteView nonce, bool encrypt)
    : ctx_(new_cipher_ctx()), encrypt_(encrypt) {
    init_gcm(ctx_.get(), key, nonce, encrypt ? 1 : 0);
}

// Must come before the first update, as GCM takes all associated data ahead of the text.
void AesGcmStream::aad(ByteView data) {
    feed_aad(ctx_.get(), data);
}

void AesGcmStream::update(ByteView in, std::span<std::uint8_t> out) {
    if (in.empty()) return;
    if (out.size() < in.size()) throw CryptoError("tampon de sortie trop petit");
    int outl = 0;
    check(EVP_CipherUpdate(ctx_.get(), out.data(), &outl, in.data(), as_int(in.size())),
          "AES-GCM update");
}

// When encrypting, ignores its argument and returns the new tag. When decrypting, checks the given
// tag and returns nothing; text from update is unverified until then.
Bytes AesGcmStream::finish(ByteView tag) {
    std::uint8_t scratch[32];
    int fin = 0;
    if (encrypt_) {
        check(EVP_EncryptFinal_ex(ctx_.get(), scratch, &fin), "AES-GCM final");
        Bytes out(GCM_TAG_LEN);
        check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, out.data()),
              "AES-GCM tag");
        return out;
    }
    if (tag.size() != GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_LEN,
                              const_cast<std::uint8_t*>(tag.data())),
          "AES-GCM set tag");
    if (EVP_DecryptFinal_ex(ctx_.get(), scratch, &fin) != 1) {
        ERR_clear_error();
        throw AuthenticationError("InvalidTag");
    }
    return {};
}

// The key must hold 32 bytes, which OpenSSL reads through the bare pointer. The update call yields
// the whole 16-byte block, so no final call follows.
void aes256_encrypt_block(ByteView key, const std::uint8_t in[16], std::uint8_t out[16]) {
    CipherCtxPtr ctx = new_cipher_ctx();
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr),
          "AES-ECB init");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outl = 0;
    check(EVP_EncryptUpdate(ctx.get(), out, &outl, in, 16), "AES-ECB");
}

}  // namespace vdr
