/*
 * Encrypts and decrypts the numbered frames of a container with AES-GCM. The frame index goes into
 * both the nonce and the authenticated data, next to the whole header, so a frame that is moved,
 * or read under another header, fails to open. One key and prefix must not seal two different
 * frames under the same index, since that would repeat a nonce.
 */
#include "backup_core/frame_cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "backup_core/errors.hpp"

namespace vdr {

struct FrameCipher::Impl {
    SecureBytes key;
    Bytes header;
    Bytes prefix;
    Mode mode;
    AesGcm gcm;
    Bytes aad;  // header || index, rebuilt per frame (reference path)

    Impl(ByteView k, ByteView h, ByteView p, Mode m)
        : key(k), header(h.begin(), h.end()), prefix(p.begin(), p.end()), mode(m), gcm(k) {
        aad.reserve(header.size() + 8);
    }

    // Appends the index as 8 big-endian bytes, so 258 ends in 01 02. The view points into the
    // shared buffer and holds until the next call, so one object must not serve two threads at
    // once.
    ByteView aad_for(std::uint64_t index) {
        aad.assign(header.begin(), header.end());
        for (int s = 56; s >= 0; s -= 8) aad.push_back(static_cast<std::uint8_t>(index >> s));
        return aad;
    }
};

// The nonce is the prefix followed by the low 32 bits of the index, big-endian: 258 gives 00 00 01
// 02.
void FrameCipher::build_nonce(ByteView prefix, std::uint64_t index, std::uint8_t out[12]) {
    if (prefix.size() != NONCE_PREFIX_LEN) throw ValueError("nonce prefix must be 8 bytes");
    if (index >= kMaxFrames) throw LimitError("trop de trames dans le conteneur");
    std::memcpy(out, prefix.data(), NONCE_PREFIX_LEN);
    out[8] = static_cast<std::uint8_t>(index >> 24);
    out[9] = static_cast<std::uint8_t>(index >> 16);
    out[10] = static_cast<std::uint8_t>(index >> 8);
    out[11] = static_cast<std::uint8_t>(index);
}

FrameCipher::FrameCipher(ByteView key, ByteView header, ByteView nonce_prefix, Mode mode)
    : impl_(std::make_unique<Impl>(key, header, nonce_prefix, mode)) {
    if (nonce_prefix.size() != NONCE_PREFIX_LEN) throw ValueError("nonce prefix must be 8 bytes");
}

FrameCipher::~FrameCipher() = default;
FrameCipher::FrameCipher(FrameCipher&&) noexcept = default;
FrameCipher& FrameCipher::operator=(FrameCipher&&) noexcept = default;

// The copy has its own cipher state and buffer, so it can work beside the original.
FrameCipher FrameCipher::clone() const {
    return FrameCipher(impl_->key.view(), impl_->header, impl_->prefix, impl_->mode);
}

FrameCipher::Mode FrameCipher::mode() const noexcept { return impl_->mode; }

void FrameCipher::seal(std::uint64_t index, ByteView plaintext, std::span<std::uint8_t> out) {
    std::uint8_t nonce[12];
    build_nonce(impl_->prefix, index, nonce);
    impl_->gcm.seal(ByteView(nonce, 12), impl_->aad_for(index), plaintext, out);
}

void FrameCipher::open(std::uint64_t index, ByteView frame, std::span<std::uint8_t> out) {
    std::uint8_t nonce[12];
    build_nonce(impl_->prefix, index, nonce);
    impl_->gcm.open(ByteView(nonce, 12), impl_->aad_for(index), frame, out);
}

}  // namespace vdr
