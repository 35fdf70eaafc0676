#include "backup_core/crypto/frame_cipher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "backup_core/crypto/ghash.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/errors.hpp"

// How the fast mode gets the same tags as the reference mode.
//
// For associated data A (a blocks once zero-padded), ciphertext C (c blocks)
// and the hash key H = AES_K(0^128), AES-GCM computes
//   tag = AES_K(J0) ^ GHASH_H(A||pad || C||pad || [len A]_64||[len C]_64)
// and GHASH, by Horner's rule, is the sum of block_i·H^(m-i+1) over its m
// blocks. The associated data therefore contributes S_A·H^(c+1), where S_A is
// the GHASH of the padded associated data alone, and the length block
// contributes its value times H. Sealing the same frame with empty associated
// data gives tag0, in which the associated data adds nothing and the length
// block is [0]_64||[len C]_64, so
//   tag = tag0 ^ S_A·H^(c+1) ^ ([len A]_64||[0]_64)·H.
// Opening hands OpenSSL the stored tag xored with the same correction, with
// empty associated data, so the library's own comparison decides.
//
// The associated data of frame i is the header followed by i on 8 bytes. The
// whole 16-byte blocks of the header are the same for every frame: their GHASH
// state X is computed once per cipher. The rest of the header (0 to 15 bytes)
// and the index form one or two blocks of each frame's own, continuing from X.
//
// X itself comes from OpenSSL in one pass: sealing nothing with the k whole
// header blocks as associated data under a fixed nonce gives
//   tag' = AES_K(J0') ^ X·H ^ ([128k]_64||[0]_64)·H,
// hence X·H, which is all the frames need (S_A = (X ^ T1)·H, and then
// (S_A ^ T2)·H when the tail takes a second block T2). tag' never leaves
// this unit.
//
// Checking a frame without decrypting it: GMAC under the frame's nonce with
// the ciphertext C as associated data gives
//   gmac = AES_K(J0) ^ GHASH_H(C||pad || [len C]_64||[0]_64),
// which differs from tag0 only in the length block:
//   tag0 = gmac ^ ([len C]_64||[len C]_64)·H.
// Counter mode opens any block of C on its own: block k of the ciphertext is
// encrypted with the counter nonce || (k + 2).

namespace vdr {
namespace {

using internal::Gf128;
using internal::gf_mul;

// Key-derived element, wiped when it goes out of scope.
struct SecretBlock {
    Gf128 v;
    SecretBlock() = default;
    explicit SecretBlock(Gf128 x) noexcept : v(x) {}
    SecretBlock(const SecretBlock&) = default;
    SecretBlock& operator=(const SecretBlock&) = default;
    ~SecretBlock() { internal::wipe(v); }
};

// A 16-byte buffer that holds key-derived bytes for a moment.
struct SecretBuffer {
    std::uint8_t b[16] = {};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { secure_wipe(b, sizeof b); }
};

void store_be64(std::uint64_t v, std::uint8_t* p) noexcept {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

constexpr std::uint64_t blocks_of(std::uint64_t bytes) noexcept {
    return (bytes + 15) / 16;
}

// What the fast mode keeps of the header: its length, the bytes past its
// last whole block, and key material derived from it.
struct HeaderHash {
    std::uint64_t header_len = 0;
    std::array<std::uint8_t, 16> tail{};  // header bytes past the last whole block
    std::size_t tail_len = 0;
    SecretBlock h;      // hash key AES_K(0^128)
    SecretBlock xh;     // X·H, X the GHASH state after the whole header blocks
    SecretBlock len_h;  // ([bit length of header || index]_64 || [0]_64)·H
    // H^(c+1) for the two frame sizes seen most: full chunks, and the last one met.
    std::uint64_t full_blocks = blocks_of(FULL_FRAME_PLAIN_LEN);
    SecretBlock full_pow;
    std::uint64_t other_blocks = 0;
    SecretBlock other_pow;
    bool has_other = false;

    HeaderHash() = default;

    HeaderHash(AesGcm& gcm, ByteView key, ByteView header) {
        const std::size_t whole = header.size() / 16 * 16;
        SecretBuffer blocks_tag;
        if (whole > 0) {
            const std::uint8_t nonce[GCM_IV_LEN] = {};
            gcm.seal(ByteView(nonce, sizeof nonce), header.first(whole), ByteView{},
                     std::span<std::uint8_t>(blocks_tag.b, sizeof blocks_tag.b));
        }
        derive(key, header.size(), header.subspan(whole), blocks_tag.b);
    }

    // The header known by its length, its bytes past the last whole block,
    // and `blocks_tag`: the tag of sealing nothing under the zero nonce with
    // the whole blocks as associated data (unused when there is none).
    HeaderHash(ByteView key, std::uint64_t length, ByteView tail_bytes,
               const std::uint8_t blocks_tag[16]) {
        derive(key, length, tail_bytes, blocks_tag);
    }

    void derive(ByteView key, std::uint64_t length, ByteView tail_bytes,
                const std::uint8_t blocks_tag[16]) {
        header_len = length;
        tail_len = tail_bytes.size();
        if (tail_len > 0) std::memcpy(tail.data(), tail_bytes.data(), tail_len);
        const std::uint64_t whole = header_len - tail_len;

        SecretBuffer buf;
        const std::uint8_t zero[16] = {};
        aes256_encrypt_block(key, zero, buf.b);
        h.v = Gf128::load(buf.b);

        if (whole > 0) {
            std::uint8_t j0[16] = {};  // the zero nonce || 1
            j0[15] = 1;
            SecretBuffer ek_j0;
            aes256_encrypt_block(key, j0, ek_j0.b);
            const Gf128 len_block{whole * 8, 0};
            xh.v = Gf128::load(blocks_tag) ^ Gf128::load(ek_j0.b) ^ gf_mul(len_block, h.v);
        }
        len_h.v = gf_mul(Gf128{(header_len + 8) * 8, 0}, h.v);
        full_pow.v = internal::gf_pow(h.v, full_blocks + 1);
    }

    // H^(c+1) for a frame of c ciphertext blocks.
    Gf128 power(std::uint64_t c) {
        if (c == full_blocks) return full_pow.v;
        if (!has_other || c != other_blocks) {
            other_pow.v = internal::gf_pow(h.v, c + 1);
            other_blocks = c;
            has_other = true;
        }
        return other_pow.v;
    }

    // What to xor into the tag of an empty-AAD message to get the tag of
    // the frame with its real associated data.
    Gf128 correction(std::uint64_t index, std::size_t plaintext_len) {
        std::uint8_t own[32] = {};  // tail of the header, then the index
        std::memcpy(own, tail.data(), tail_len);
        store_be64(index, own + tail_len);
        SecretBlock s(xh.v ^ gf_mul(Gf128::load(own), h.v));
        if (tail_len + 8 > 16) s.v = gf_mul(s.v ^ Gf128::load(own + 16), h.v);
        return gf_mul(s.v, power(blocks_of(plaintext_len))) ^ len_h.v;
    }
};

}  // namespace

// The whole blocks go to OpenSSL as associated data as they complete; the
// bytes past the last one wait in `pending`.
struct FrameHeaderHash::State {
    SecureBytes key;
    AesGcmStream blocks;
    std::array<std::uint8_t, 16> pending{};
    std::size_t pending_len = 0;
    std::uint64_t length = 0;

    explicit State(ByteView k)
        : key(k), blocks(k, ByteView(kZeroNonce.data(), kZeroNonce.size()), true) {}
    static constexpr std::array<std::uint8_t, GCM_IV_LEN> kZeroNonce{};
};

FrameHeaderHash::FrameHeaderHash(ByteView key) : state_(std::make_unique<State>(key)) {}
FrameHeaderHash::~FrameHeaderHash() = default;
FrameHeaderHash::FrameHeaderHash(FrameHeaderHash&&) noexcept = default;
FrameHeaderHash& FrameHeaderHash::operator=(FrameHeaderHash&&) noexcept = default;

void FrameHeaderHash::update(ByteView piece) {
    State& s = *state_;
    s.length += piece.size();
    if (s.pending_len > 0) {
        const std::size_t take = std::min(piece.size(), s.pending.size() - s.pending_len);
        std::memcpy(s.pending.data() + s.pending_len, piece.data(), take);
        s.pending_len += take;
        piece = piece.subspan(take);
        if (s.pending_len < s.pending.size()) return;
        s.blocks.aad(ByteView(s.pending.data(), s.pending.size()));
        s.pending_len = 0;
    }
    const std::size_t whole = piece.size() / 16 * 16;
    if (whole > 0) s.blocks.aad(piece.first(whole));
    s.pending_len = piece.size() - whole;
    if (s.pending_len > 0) std::memcpy(s.pending.data(), piece.data() + whole, s.pending_len);
}

std::uint64_t FrameHeaderHash::size() const noexcept {
    return state_->length;
}

struct FrameCipher::Impl {
    SecureBytes key;
    Bytes prefix;
    Mode mode;
    AesGcm gcm;
    Bytes header;                    // reference mode: the whole header
    Bytes aad;                       // reference mode: header || index, rebuilt per frame
    HeaderHash fast;                 // fast mode
    std::uint64_t opening = 0;       // frame being opened or checked in pieces
    std::uint64_t opened_bytes = 0;  // its ciphertext so far
    Bytes scratch;                   // reference mode: what checking a frame decrypts
    std::optional<AesCtr> ctr;       // made on the first decrypt_at

    Impl(ByteView k, ByteView h, ByteView p, Mode m)
        : key(k), prefix(p.begin(), p.end()), mode(m), gcm(k) {
        if (p.size() != NONCE_PREFIX_LEN) throw ValueError("nonce prefix must be 8 bytes");
        if (mode == Mode::Reference) {
            header.assign(h.begin(), h.end());
            aad.reserve(header.size() + 8);
        } else {
            fast = HeaderHash(gcm, key.view(), h);
        }
    }

    // Fast mode, with what was derived from the header given in pieces.
    Impl(ByteView k, HeaderHash&& derived, ByteView p)
        : key(k), prefix(p.begin(), p.end()), mode(Mode::Fast), gcm(k), fast(std::move(derived)) {
        if (p.size() != NONCE_PREFIX_LEN) throw ValueError("nonce prefix must be 8 bytes");
    }

    // Same key, prefix and header, reusing what was derived from the header.
    explicit Impl(const Impl& o)
        : key(o.key),
          prefix(o.prefix),
          mode(o.mode),
          gcm(o.key.view()),
          header(o.header),
          fast(o.fast) {
        aad.reserve(o.aad.capacity());
    }

    ~Impl() { secure_wipe(scratch.data(), scratch.size()); }
    Impl(Impl&&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl& operator=(Impl&&) = delete;

    ByteView aad_for(std::uint64_t index) {
        aad.assign(header.begin(), header.end());
        for (int s = 56; s >= 0; s -= 8) aad.push_back(static_cast<std::uint8_t>(index >> s));
        return aad;
    }
};

void FrameCipher::build_nonce(ByteView prefix, std::uint64_t index, std::uint8_t out[12]) {
    if (prefix.size() != NONCE_PREFIX_LEN) throw ValueError("nonce prefix must be 8 bytes");
    if (index >= kMaxFrames) throw LimitError("trop de trames dans le conteneur");
    std::memcpy(out, prefix.data(), NONCE_PREFIX_LEN);
    store_be32(out + NONCE_PREFIX_LEN, static_cast<std::uint32_t>(index));
}

FrameCipher::FrameCipher(ByteView key, ByteView header, ByteView nonce_prefix, Mode mode)
    : impl_(std::make_unique<Impl>(key, header, nonce_prefix, mode)) {}

FrameCipher::FrameCipher(ByteView key, FrameHeaderHash&& header, ByteView nonce_prefix) {
    FrameHeaderHash::State& s = *header.state_;
    SecretBuffer blocks_tag;
    if (s.length > s.pending_len) {
        Bytes tag = s.blocks.finish();
        std::memcpy(blocks_tag.b, tag.data(), sizeof blocks_tag.b);
        secure_wipe(tag.data(), tag.size());
    }
    impl_ = std::make_unique<Impl>(
        key, HeaderHash(key, s.length, ByteView(s.pending.data(), s.pending_len), blocks_tag.b),
        nonce_prefix);
    header.state_.reset();
}

FrameCipher::~FrameCipher() = default;
FrameCipher::FrameCipher(FrameCipher&&) noexcept = default;
FrameCipher& FrameCipher::operator=(FrameCipher&&) noexcept = default;

FrameCipher FrameCipher::clone() const {
    // A bare reference cipher (no header work), then the copied state.
    FrameCipher copy(impl_->key.view(), ByteView{}, impl_->prefix, Mode::Reference);
    copy.impl_ = std::make_unique<Impl>(*impl_);
    return copy;
}

FrameCipher::Mode FrameCipher::mode() const noexcept {
    return impl_->mode;
}

void FrameCipher::seal(std::uint64_t index, ByteView plaintext, std::span<std::uint8_t> out) {
    std::uint8_t nonce[GCM_IV_LEN];
    build_nonce(impl_->prefix, index, nonce);
    const ByteView iv(nonce, sizeof nonce);
    if (impl_->mode == Mode::Reference) {
        impl_->gcm.seal(iv, impl_->aad_for(index), plaintext, out);
        return;
    }
    impl_->gcm.seal(iv, ByteView{}, plaintext, out);
    const SecretBlock fix(impl_->fast.correction(index, plaintext.size()));
    std::uint8_t* tag = out.data() + plaintext.size();
    (Gf128::load(tag) ^ fix.v).store(tag);
}

void FrameCipher::open(std::uint64_t index, ByteView frame, std::span<std::uint8_t> out) {
    std::uint8_t nonce[GCM_IV_LEN];
    build_nonce(impl_->prefix, index, nonce);
    const ByteView iv(nonce, sizeof nonce);
    if (impl_->mode == Mode::Reference) {
        impl_->gcm.open(iv, impl_->aad_for(index), frame, out);
        return;
    }
    if (frame.size() < GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    const ByteView ciphertext = frame.first(frame.size() - GCM_TAG_LEN);
    const SecretBlock fix(impl_->fast.correction(index, ciphertext.size()));
    SecretBuffer tag;
    (Gf128::load(frame.data() + ciphertext.size()) ^ fix.v).store(tag.b);
    impl_->gcm.open_detached(iv, ByteView{}, ciphertext, ByteView(tag.b, sizeof tag.b), out);
}

void FrameCipher::open_begin(std::uint64_t index) {
    std::uint8_t nonce[GCM_IV_LEN];
    build_nonce(impl_->prefix, index, nonce);
    impl_->opening = index;
    impl_->opened_bytes = 0;
    const ByteView aad = impl_->mode == Mode::Reference ? impl_->aad_for(index) : ByteView{};
    impl_->gcm.open_begin(ByteView(nonce, sizeof nonce), aad);
}

void FrameCipher::open_update(ByteView ciphertext, std::span<std::uint8_t> out) {
    impl_->gcm.open_update(ciphertext, out);
    impl_->opened_bytes += ciphertext.size();
}

void FrameCipher::open_end(ByteView tag) {
    if (tag.size() != GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    if (impl_->mode == Mode::Reference) {
        impl_->gcm.open_end(tag);
        return;
    }
    const SecretBlock fix(
        impl_->fast.correction(impl_->opening, static_cast<std::size_t>(impl_->opened_bytes)));
    SecretBuffer corrected;
    (Gf128::load(tag.data()) ^ fix.v).store(corrected.b);
    impl_->gcm.open_end(ByteView(corrected.b, sizeof corrected.b));
}

void FrameCipher::check_begin(std::uint64_t index) {
    Impl& im = *impl_;
    std::uint8_t nonce[GCM_IV_LEN];
    build_nonce(im.prefix, index, nonce);
    im.opening = index;
    im.opened_bytes = 0;
    const ByteView iv(nonce, sizeof nonce);
    if (im.mode == Mode::Reference)
        im.gcm.open_begin(iv, im.aad_for(index));
    else
        im.gcm.gmac_begin(iv);
}

void FrameCipher::check_update(ByteView ciphertext) {
    Impl& im = *impl_;
    im.opened_bytes += ciphertext.size();
    if (im.mode == Mode::Fast) {
        im.gcm.gmac_update(ciphertext);
        return;
    }
    // The reference decrypts, as open() does, and drops the plaintext.
    constexpr std::size_t kStep = std::size_t{64} << 10;
    if (im.scratch.empty()) im.scratch.resize(kStep);
    for (std::size_t at = 0; at < ciphertext.size(); at += kStep) {
        const ByteView piece = ciphertext.subspan(at, std::min(kStep, ciphertext.size() - at));
        im.gcm.open_update(piece, im.scratch);
    }
}

void FrameCipher::check_end(ByteView tag) {
    Impl& im = *impl_;
    if (tag.size() != GCM_TAG_LEN) throw AuthenticationError("InvalidTag");
    if (im.mode == Mode::Reference) {
        im.gcm.open_end(tag);
        return;
    }
    SecretBuffer computed;
    im.gcm.gmac_end(std::span<std::uint8_t, GCM_TAG_LEN>(computed.b, sizeof computed.b));
    const std::uint64_t bits = im.opened_bytes * 8;
    const SecretBlock fix(
        gf_mul(Gf128{bits, bits}, im.fast.h.v) ^
        im.fast.correction(im.opening, static_cast<std::size_t>(im.opened_bytes)));
    (Gf128::load(computed.b) ^ fix.v).store(computed.b);
    if (!constant_time_equal(ByteView(computed.b, sizeof computed.b), tag))
        throw AuthenticationError("InvalidTag");
}

void FrameCipher::decrypt_at(std::uint64_t index, std::uint64_t offset, ByteView ciphertext,
                             std::span<std::uint8_t> out) {
    if (ciphertext.empty()) return;
    if (out.size() < ciphertext.size()) throw CryptoError("tampon de sortie trop petit");
    // The counter's last 32 bits count the blocks; a GCM message has at most
    // 2^32 - 2 of them.
    constexpr std::uint64_t kMaxBytes = (std::uint64_t{1} << 32) * 16 - 32;
    if (offset > kMaxBytes || ciphertext.size() > kMaxBytes - offset)
        throw CryptoError("position hors de la trame");
    Impl& im = *impl_;
    if (!im.ctr) im.ctr.emplace(im.key.view());
    std::uint8_t counter[16];
    build_nonce(im.prefix, index, counter);
    auto set_block = [&counter](std::uint64_t block) {
        store_be32(counter + GCM_IV_LEN, static_cast<std::uint32_t>(block + 2));
    };
    std::uint64_t block = offset / 16;
    const auto skip = static_cast<std::size_t>(offset % 16);
    if (skip > 0) {
        // The first block is entered in its middle: its keystream is made whole.
        const std::size_t n = std::min<std::size_t>(16 - skip, ciphertext.size());
        SecretBuffer in;
        SecretBuffer plain;
        std::memcpy(in.b + skip, ciphertext.data(), n);
        set_block(block);
        im.ctr->apply(counter, ByteView(in.b, sizeof in.b),
                      std::span<std::uint8_t>(plain.b, sizeof plain.b));
        std::memcpy(out.data(), plain.b + skip, n);
        ciphertext = ciphertext.subspan(n);
        out = out.subspan(n);
        ++block;
    }
    if (ciphertext.empty()) return;
    set_block(block);
    im.ctr->apply(counter, ciphertext, out);
}

}  // namespace vdr
