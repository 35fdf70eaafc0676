/*
 * Assembles a legacy container in memory, and optionally writes it to disk. The JSON header is
 * finished first because its bytes may be authenticated; then a key from password, salt and
 * iterations encrypts the plaintext in one AES-GCM pass. Prefix, header, ciphertext and tag are
 * appended in that order, with offsets noted on the way.
 */
#include "support/legacy_fixture.hpp"

#include "backup_core/format/constants.hpp"
#include "backup_core/operations/backup_impl.hpp"

namespace vdr::test {

LegacyContainer build_legacy_container(const LegacyContainerSpec& spec) {
    LegacyContainer out;
    out.salt = spec.salt ? *spec.salt : random_bytes(SALT_LEN);
    out.iv = spec.iv ? *spec.iv : random_bytes(GCM_IV_LEN);

    Json manifest = Json::array();
    // Each path counts as one byte, so the two default paths give files_count 2 and plain_size 2,
    // whatever the plaintext's length.
    std::int64_t plain_size = 0;
    for (const auto& p : spec.manifest_paths) {
        manifest.push_back({{"path", p}, {"size", 1}, {"mtime", 1700000000}});
        plain_size += 1;
    }
    Json header = Json::object();
    header["version"] = VERSION;
    header["backup_id"] = "0123abcd-4567-4e";
    header["created_at"] = "2026-01-02T03:04:05";
    header["created_at_local"] = "2026-01-02T03:04:05+01:00";
    header["created_at_utc"] = "2026-01-02T02:04:05Z";
    header["created_at_epoch"] = 1767319445;
    header["source"] = spec.source;
    header["archive"] = "tar.gz";
    header["algo"] = ALGO_LEGACY;
    header["kdf"] = KDF_NAME;
    header["iterations"] = spec.iterations;
    header["salt_b64"] = _b64e(out.salt);
    header["iv_b64"] = _b64e(out.iv);
    header["files_count"] = manifest.size();
    header["plain_size"] = plain_size;
    header["manifest"] = manifest;
    // Edits reach the stored and authenticated text, but not the encryption: a changed
    // "iterations" or "salt_b64" leaves the key derived from the spec's values.
    if (spec.edit_header) spec.edit_header(header);
    const std::string text = serialize_header(header);
    const Bytes header_bytes(text.begin(), text.end());

    const SecureBytes key = _derive_key(spec.password, out.salt, spec.iterations);
    AesGcmStream gcm(key.view(), out.iv, true);
    // GCM takes associated data before any payload. Without this call the tag does not cover the
    // header.
    if (spec.bind_header) gcm.aad(header_bytes);
    const Bytes plain(spec.plaintext.begin(), spec.plaintext.end());
    Bytes ct(plain.size());
    gcm.update(plain, ct);
    out.tag = gcm.finish();

    // spec.version goes into the binary prefix only; the JSON "version" stays VERSION, so the two
    // can differ.
    out.bytes = container_prefix(spec.nine_byte_magic ? MAGIC9 : MAGIC8, spec.version,
                                 static_cast<std::uint32_t>(header_bytes.size()));
    out.header_offset = out.bytes.size();
    out.header_len = header_bytes.size();
    out.bytes.insert(out.bytes.end(), header_bytes.begin(), header_bytes.end());
    out.ciphertext_offset = out.bytes.size();
    out.ciphertext_len = ct.size();
    out.bytes.insert(out.bytes.end(), ct.begin(), ct.end());
    out.bytes.insert(out.bytes.end(), out.tag.begin(), out.tag.end());
    return out;
}

LegacyContainer write_legacy_container(const std::string& path, const LegacyContainerSpec& spec) {
    LegacyContainer c = build_legacy_container(spec);
    write_bytes(path, c.bytes);
    return c;
}

}  // namespace vdr::test
