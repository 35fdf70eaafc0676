// Writes the seed corpus of every fuzz target: make_seeds <corpus dir>.
// The committed corpus under fuzz/corpus/ was produced by this program; run it
// again after a change of the fixed parameters in fuzz_support.hpp.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/container_header.hpp"
#include "fuzz_support.hpp"
#include "seed_tar.hpp"

namespace fs = std::filesystem;
using vdr::Bytes;
using vdr::ByteView;

namespace {

Bytes text_bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Creates the target's folder with its parents, then writes the seed under its name. A seed of the
// same name is replaced, while files under other names stay, so renaming a seed leaves the old one
// behind.
void put(const fs::path& dir, const std::string& name, const Bytes& data) {
    fs::create_directories(dir);
    vdr::fuzz::write_whole_file((dir / name).string(), data);
}

void append(Bytes& out, ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
}

// Puts the magic, the version and the JSON length in front of the JSON text. The text is copied as
// it is, neither parsed nor checked, which is what lets header_seeds pass an array or odd number
// forms.
Bytes container(std::string_view magic, std::uint16_t version, std::string_view json) {
    Bytes out = vdr::container_prefix(magic, version, static_cast<std::uint32_t>(json.size()));
    append(out, text_bytes(json));
    return out;
}

// Seals one chunk and appends it as a four-byte length followed by the ciphertext and tag. The
// length counts the tag too, so an empty chunk still gives a frame of GCM_TAG_LEN bytes. Callers
// count the index up from 0 for each cipher, in the order the frames are written.
void append_frame(Bytes& out, vdr::FrameCipher& cipher, std::uint64_t index, ByteView plain) {
    Bytes frame(plain.size() + vdr::GCM_TAG_LEN);
    cipher.seal(index, plain, frame);
    const auto n = static_cast<std::uint32_t>(frame.size());
    // Most significant byte first: a frame of 28 bytes gets the length 00 00 00 1c.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    append(out, frame);
}

// A legacy container: one AES-256-GCM message, header bytes as AAD (or none).
Bytes legacy_container(std::string_view magic, ByteView plain, bool bind_header) {
    // Constant salt and IV, so a new run writes the same bytes again.
    const Bytes salt(vdr::SALT_LEN, 0x11);
    const Bytes iv(vdr::GCM_IV_LEN, 0x22);
    // The count in this text must equal the one given to pbkdf2_sha256 below, or a reader deriving
    // from the header gets another key. It must also stay within kMaxFuzzIterations: the verify
    // target runs 1000 but skips 1001.
    const std::string json = std::string(R"({"version": 1, "format": "legacy", "salt_b64": ")") +
                             vdr::base64_encode(salt) + R"(", "iv_b64": ")" +
                             vdr::base64_encode(iv) +
                             R"(", "iterations": 1000, "archive": "tar.gz"})";
    Bytes out = container(magic, 1, json);
    const vdr::SecureBytes key = vdr::pbkdf2_sha256(vdr::fuzz::kFuzzPassword, salt, 1000);
    vdr::AesGcmStream gcm(key.view(), iv, true);
    // GCM takes the associated data before any message bytes, so this must precede update(). It
    // covers the JSON text alone, not the magic, version or length in front of it.
    if (bind_header) gcm.aad(text_bytes(json));
    // GCM ciphertext is as long as its plaintext; the tag from finish() is a separate piece and
    // goes last.
    Bytes ct(plain.size());
    gcm.update(plain, ct);
    append(out, ct);
    append(out, gcm.finish());
    return out;
}

// A stream container under the fuzz password, 1000 rounds.
Bytes stream_container(const std::vector<Bytes>& chunks) {
    const Bytes salt(vdr::SALT_LEN, 0x33);
    const Bytes prefix(vdr::NONCE_PREFIX_LEN, 0x44);
    const std::string json = std::string(R"({"version": 2, "format": "stream_v2", "salt_b64": ")") +
                             vdr::base64_encode(salt) + R"(", "nonce_prefix_b64": ")" +
                             vdr::base64_encode(prefix) +
                             R"(", "iterations": 1000, "files_count": 0, "manifest": []})";
    Bytes out = container(vdr::MAGIC_V2, 2, json);
    const vdr::SecureBytes key = vdr::pbkdf2_sha256(vdr::fuzz::kFuzzPassword, salt, 1000);
    // The cipher is given the very JSON bytes written to the container, so both must come from the
    // same string.
    vdr::FrameCipher cipher(key.view(), text_bytes(json), prefix);
    for (std::size_t i = 0; i < chunks.size(); ++i) append_frame(out, cipher, i, chunks[i]);
    return out;
}

void header_seeds(const fs::path& dir) {
    put(dir, "stream", container(vdr::MAGIC_V2, 2, vdr::fuzz::kFixedHeader));
    // The iteration count is a JSON string here and an exponent number in the next seed, where
    // 1.5e3 means 1500. These seeds hold a header with no body after it.
    put(dir, "legacy8",
        container(vdr::MAGIC8, 1,
                  R"({"salt_b64": "AA==", "iv_b64": "AA==", "iterations": "300000"})"));
    put(dir, "legacy9",
        container(vdr::MAGIC9, 1,
                  R"({"salt_b64": "AA==", "iv_b64": "AA==", "iterations": 1.5e3})"));
    put(dir, "array", container(vdr::MAGIC_V2, 2, "[1, 2, {\"salt_b64\": null}]"));
    // Mixes raw UTF-8 bytes with JSON escapes, including a surrogate pair (d83d, de00) that stands
    // for the single code point U+1F600.
    put(dir, "unicode",
        container(vdr::MAGIC_V2, 2,
                  "{\"format\": \"stream_v2\", \"salt_b64\": \"\", \"nonce_prefix_b64\": \"\", "
                  "\"source\": \"/Volumes/Disque \xc3\xa9t\xc3\xa9\\u00e9\\ud83d\\ude00\"}"));
}

// The first byte of each seed here is a control byte, not frame data. Bit 0x02 is clear in the raw
// seeds and set in the structured ones.
void frame_seeds(const fs::path& dir) {
    vdr::FrameCipher cipher(vdr::fuzz::kFixedKey, vdr::fuzz::fixed_header_bytes(),
                            vdr::fuzz::kFixedPrefix, vdr::FrameCipher::Mode::Reference);
    // Raw mode: sound frames, then stray bytes.
    Bytes raw = {0x00};
    append_frame(raw, cipher, 0, text_bytes("hello frames"));
    append_frame(raw, cipher, 1, Bytes{});
    append_frame(raw, cipher, 2, text_bytes("after an empty frame"));
    // Copied before the stray bytes are added, so this variant differs from raw_sound in its first
    // byte alone: 0x01 | 0x04 | 0x10 = 0x15.
    Bytes raw_ahead = raw;
    raw_ahead[0] = 0x01 | 0x04 | (2U << 3);
    put(dir, "raw_sound", raw);
    // Two bytes are too few for a four-byte length, so the input ends inside a length field.
    raw.push_back(0x00);
    raw.push_back(0x01);
    put(dir, "raw_stray", raw);
    put(dir, "raw_differential", raw_ahead);
    put(dir, "raw_len_zero", Bytes{0x05, 0, 0, 0, 0});
    // After the control byte the length reads 0x00400011, or 4194321, yet a single byte follows
    // it.
    put(dir, "raw_len_max", Bytes{0x0c, 0x00, 0x40, 0x00, 0x11, 0xaa});
    // Structured mode: records sealed by the target itself.
    Bytes structured = {0x02 | 0x04 | (5U << 3)};
    // Each record is a length byte and that many plain bytes: 5 with "abcde", 0 with nothing, 3
    // with "xyz".
    structured.push_back(5);
    append(structured, text_bytes("abcde"));
    structured.push_back(0);
    structured.push_back(3);
    append(structured, text_bytes("xyz"));
    put(dir, "structured", structured);
    Bytes corrupt = {0x03 | (1U << 3)};
    corrupt.push_back(2);
    append(corrupt, text_bytes("ok"));
    // The low bits still give the length, 4 for "evil"; the top bit sets this record apart from
    // the sound one before it.
    corrupt.push_back(0x80 | 4);
    append(corrupt, text_bytes("evil"));
    put(dir, "structured_bad_tag", corrupt);
}

void b64_seeds(const fs::path& dir) {
    put(dir, "plain", text_bytes("yv66vvrO260="));
    put(dir, "noise", text_bytes("a b\nc-d_e=\x00\xff"));
    // Two digits carry 12 bits, enough for one byte. The single digit of the next seed carries 6,
    // too few for any.
    put(dir, "pad2", text_bytes("QQ=="));
    put(dir, "bad_pad", text_bytes("Q==="));
}

void history_seeds(const fs::path& dir) {
    put(dir, "two_records", text_bytes(R"({
  "0123456789abcdef": {
    "backup_id": "0123456789abcdef",
    "name": "backup_20240501_101500.orxh",
    "size": 1234,
    "files_count": 3,
    "timestamp": "2024-05-01T10:15:00",
    "duration": 1.5,
    "speed_bps": 822.6
  },
  "fedcba9876543210": {
    "timestamp": "2999-01-01T00:00:00Z",
    "size": 1.5e3
  }
})"));
    put(dir, "bom_empty", text_bytes("\xEF\xBB\xBF{}"));
    put(dir, "top_array", text_bytes("[1, 2]"));
    // Record "a" has a size that is not a number and "b" is not an object, the two cases a listing
    // may refuse. Record "c" has a compact timestamp with a UTC offset.
    put(dir, "odd_values",
        text_bytes(
            R"({"a": {"size": "big", "timestamp": 5}, "b": 3, "c": {"timestamp": "20240501T1015+0130"}})"));
}

void legacy_seeds(const fs::path& dir) {
    // The header announces tar.gz, but this text is no gzip data, so decrypting it correctly does
    // not yield a readable archive.
    const Bytes plain = text_bytes("not really a gzip archive, only bytes");
    put(dir, "legacy_bound", legacy_container(vdr::MAGIC8, plain, true));
    put(dir, "legacy_unbound", legacy_container(vdr::MAGIC9, plain, false));
    put(dir, "stream_two_frames", stream_container({text_bytes("first"), text_bytes("second")}));
    // A whole tar stream cut into two frames: verifies.
    const Bytes tar = vdr::fuzz::build_tar({{vdr::fuzz::SeedMember::Kind::File, "a.txt", "abc"}});
    // Both halves are cut at the same offset, so joined in frame order they give back the tar
    // without a gap or overlap.
    const auto half = static_cast<std::ptrdiff_t>(tar.size() / 2);
    put(dir, "stream_tar",
        stream_container(
            {Bytes(tar.begin(), tar.begin() + half), Bytes(tar.begin() + half, tar.end())}));
    put(dir, "not_a_container", text_bytes("ORXBKUP2 nothing"));
}

// Written without a container, since the restore target hands its input straight to
// extract_tar_stream.
void tar_seeds(const fs::path& dir) {
    for (const auto& [name, bytes] : vdr::fuzz::seed_tar_streams()) put(dir, name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds <corpus dir>\n";
        return 2;
    }
    const fs::path root = argv[1];
    // Each subfolder holds the seeds of one target, so its name must stay in step with the folder
    // that target is run on.
    header_seeds(root / "container_header");
    frame_seeds(root / "frame_reader");
    b64_seeds(root / "b64d");
    history_seeds(root / "history_loader");
    legacy_seeds(root / "legacy_verify");
    tar_seeds(root / "restore_tar");
    return 0;
}
