/*
 * Builds small encrypted containers and tar archives for tests, with control over details that a
 * normal backup would not expose. Tar members are turned into bytes by libarchive and pushed
 * through a sink, which either collects them in a string or feeds the chunk writer. The stream
 * container writers share one path: prepare the header, write prefix and header, derive the key,
 * then let a callback write the frames. They finish by reading the file back to report where its
 * frames lie, so tests can damage a chosen one. A separate function writes the older single-body
 * format with filler instead of ciphertext.
 */
#include "support/container_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/stream/chunk_stream.hpp"

namespace vdr::test {

// Fields not set here, such as owner and group, keep the defaults of TarMember, and so does the
// type; the same holds for the builders below.
TarMember tar_file(std::string name, std::string content, int mode, std::int64_t mtime) {
    TarMember m;
    m.name = std::move(name);
    m.content = std::move(content);
    m.mode = mode;
    m.mtime = mtime;
    return m;
}

TarMember tar_dir(std::string name, int mode, std::int64_t mtime) {
    TarMember m;
    m.type = TarMember::Type::Dir;
    m.name = std::move(name);
    m.mode = mode;
    m.mtime = mtime;
    return m;
}

// The target is stored as given and never resolved, so it may be absolute, dangling or point
// outside the archive.
TarMember tar_symlink(std::string name, std::string target) {
    TarMember m;
    m.type = TarMember::Type::Symlink;
    m.name = std::move(name);
    m.link = std::move(target);
    m.mode = 0777;
    return m;
}

// In a tar, the target is the name of another member, normally an earlier one, and not a path
// relative to the link.
TarMember tar_hardlink(std::string name, std::string target) {
    TarMember m;
    m.type = TarMember::Type::Hardlink;
    m.name = std::move(name);
    m.link = std::move(target);
    return m;
}

TarMember tar_fifo(std::string name, int mode) {
    TarMember m;
    m.type = TarMember::Type::Fifo;
    m.name = std::move(name);
    m.mode = mode;
    return m;
}

namespace {

using Sink = std::function<void(const void*, std::size_t)>;

// Bridges libarchive's C callback to the std::function passed as client data. Returning n tells
// libarchive that the whole block was consumed.
la_ssize_t sink_write(archive*, void* client, const void* buf, size_t n) {
    (*static_cast<Sink*>(client))(buf, n);
    return static_cast<la_ssize_t>(n);
}

// Streams the members in the given order, without sorting or removing duplicates, so tests can
// build odd archives. The sink is a parameter whose address goes to libarchive; it stays valid
// because the archive is closed and freed before this function ends.
void write_tar(const std::vector<TarMember>& members, Sink sink) {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    // Restricted pax writes plain ustar headers where they suffice and adds extended ones only for
    // values that do not fit, so a member may take more than one header block.
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open(a.get(), &sink, nullptr, sink_write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open failed");
    for (const auto& m : members) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                                   archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_perm(e.get(), static_cast<mode_t>(m.mode));
        archive_entry_set_mtime(e.get(), m.mtime, m.mtime_nsec);
        archive_entry_set_uname(e.get(), m.uname.c_str());
        archive_entry_set_gname(e.get(), m.gname.c_str());
        archive_entry_set_uid(e.get(), m.uid);
        archive_entry_set_gid(e.get(), m.gid);
        switch (m.type) {
            case TarMember::Type::File:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                // The size must be set before the header is written, since the tar header carries
                // it ahead of the data.
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()));
                break;
            case TarMember::Type::Dir:
                archive_entry_set_filetype(e.get(), AE_IFDIR);
                break;
            case TarMember::Type::Symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_symlink(e.get(), m.link.c_str());
                break;
            case TarMember::Type::Hardlink:
                // Tar has no separate file type for hard links: the entry is a regular file, and
                // the link target set next makes it a link. No size is set because no content
                // follows.
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_hardlink(e.get(), m.link.c_str());
                break;
            case TarMember::Type::Fifo:
                archive_entry_set_filetype(e.get(), AE_IFIFO);
                break;
            case TarMember::Type::CharDevice:
                archive_entry_set_filetype(e.get(), AE_IFCHR);
                archive_entry_set_rdevmajor(e.get(), m.dev_major);
                archive_entry_set_rdevminor(e.get(), m.dev_minor);
                break;
        }
        int rc = archive_write_header(a.get(), e.get());
        // A warning still means that the header was written, for instance with a name that could
        // not be converted, so only worse results stop the build.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            throw std::runtime_error(std::string("archive_write_header: ") +
                                     archive_error_string(a.get()));
        if (m.type == TarMember::Type::File && !m.content.empty() &&
            archive_write_data(a.get(), m.content.data(), m.content.size()) !=
                static_cast<la_ssize_t>(m.content.size()))
            throw std::runtime_error("archive_write_data failed");
    }
    // Closing flushes buffered blocks and the end-of-archive marker through the sink. Doing it
    // explicitly catches an error that the deleter would drop.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_close failed");
}

// What write_with needs after the header is built. The header is kept as its serialized bytes so
// that the file and the cipher receive exactly the same ones; prefix is the nonce prefix, not the
// container prefix.
struct Prepared {
    Bytes header;
    Bytes salt;
    Bytes prefix;
    nlohmann::ordered_json iterations;
};

// Salt, nonce prefix and backup id are fresh on each call, so two containers with equal input
// differ in their bytes.
Prepared prepare_header(const ContainerOptions& o) {
    Prepared p;
    p.salt = random_bytes(SALT_LEN);
    p.prefix = random_bytes(NONCE_PREFIX_LEN);
    Json h = Json::object();
    h["version"] = 2;
    h["format"] = "stream_v2";
    h["backup_id"] = new_backup_id();
    h["created_at"] = "2024-05-01T10:15:00";
    h["source"] = "/source";
    h["archive"] = "tar";
    h["algo"] = "AES-256-GCM-CHUNKED";
    h["kdf"] = "PBKDF2HMAC-SHA256";
    h["iterations"] = o.iterations;
    h["salt_b64"] = _b64e(p.salt);
    h["nonce_prefix_b64"] = _b64e(p.prefix);
    // An explicit count may disagree with the manifest, which lets tests build inconsistent
    // headers.
    h["files_count"] =
        o.files_count ? *o.files_count : static_cast<std::int64_t>(o.manifest.size());
    // Stays 0 whatever the plaintext, because the header is written before the frames and is not
    // updated here.
    h["plain_size"] = 0;
    h["chunk_size"] = VDR_V2_CHUNK_SIZE;
    h["manifest"] = o.manifest;
    std::string text = serialize_header(h);
    p.header.assign(text.begin(), text.end());
    p.iterations = o.iterations;
    return p;
}

// Opens the file, writes prefix and header, and hands a chunk writer to `body`.
ContainerLayout write_with(const std::string& path, const ContainerOptions& o,
                           const std::function<void(File&, FrameCipher&)>& body) {
    Prepared p = prepare_header(o);
    File f = File::create_truncate(path);
    // The prefix carries the header's byte length, so the header must be fully serialized first.
    Bytes prefix =
        container_prefix(MAGIC_V2, STREAM_VERSION, static_cast<std::uint32_t>(p.header.size()));
    f.write(prefix);
    f.write(p.header);
    SecureBytes key = _derive_key(o.password, p.salt, p.iterations);
    FrameCipher cipher(key.view(), p.header, p.prefix);
    body(f, cipher);
    // Closed before container_layout opens the same path again, so that the layout is read from
    // the complete file.
    f.close();
    return container_layout(path);
}

}  // namespace

std::string make_tar(const std::vector<TarMember>& members) {
    std::string out;
    write_tar(members,
              [&](const void* b, std::size_t n) { out.append(static_cast<const char*>(b), n); });
    return out;
}

// The offset must be that of a 512-byte header block: the type flag is at byte 156 and the
// checksum at 148 to 155. Changing the flag alone would make readers reject the block.
void set_typeflag(std::string& tar, std::size_t off, char flag) {
    tar[off + 156] = flag;
    // The tar checksum is defined with its own eight bytes counted as spaces, so they are blanked
    // before summing.
    std::fill(tar.begin() + static_cast<std::ptrdiff_t>(off + 148),
              tar.begin() + static_cast<std::ptrdiff_t>(off + 156), ' ');
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[off + i]);
    char field[8];
    // Six octal digits are enough, as 512 bytes of 255 sum to 130560, or 377000 in octal. A sum of
    // 5000 gives 011610.
    std::snprintf(field, sizeof field, "%06o", sum);
    // Copies the six digits and the terminating NUL; the eighth byte keeps the space from the
    // fill.
    std::copy(field, field + 7, tar.begin() + static_cast<std::ptrdiff_t>(off + 148));
}

// The plaintext need not be a tar, so tests can encrypt arbitrary bytes; the chunk writer decides
// where frames are cut.
ContainerLayout write_container(const std::string& path, std::string_view plaintext,
                                const ContainerOptions& options) {
    return write_with(path, options, [&](File& f, FrameCipher& cipher) {
        internal::VDREncryptedChunkWriter w(f, cipher);
        (void)w.write_bytes(
            ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
        // The writer is finished before write_with closes the file, as it may still hold a partial
        // chunk.
        w.close();
    });
}

// Bypasses the chunk writer: each string becomes exactly one frame, so tests choose the
// boundaries. An empty string gives a frame holding just the tag, and an empty list gives no
// frames.
ContainerLayout write_container_chunks(const std::string& path,
                                       const std::vector<std::string>& chunks,
                                       const ContainerOptions& options) {
    return write_with(path, options, [&](File& f, FrameCipher& cipher) {
        std::uint64_t index = 0;
        for (const auto& c : chunks) {
            Bytes frame(4 + c.size() + GCM_TAG_LEN);
            // The big-endian length counts ciphertext and tag but not its own four bytes;
            // container_layout relies on this to step between frames.
            const std::size_t len = c.size() + GCM_TAG_LEN;
            frame[0] = static_cast<std::uint8_t>(len >> 24);
            frame[1] = static_cast<std::uint8_t>(len >> 16);
            frame[2] = static_cast<std::uint8_t>(len >> 8);
            frame[3] = static_cast<std::uint8_t>(len);
            // The index starts at 0 and rises by one per frame, so each frame is sealed under its
            // own position.
            cipher.seal(index++,
                        ByteView(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()),
                        std::span<std::uint8_t>(frame.data() + 4, len));
            f.write(frame);
        }
    });
}

ContainerLayout write_container_members(const std::string& path,
                                        const std::vector<TarMember>& members,
                                        const ContainerOptions& options) {
    return write_with(path, options, [&](File& f, FrameCipher& cipher) {
        internal::VDREncryptedChunkWriter w(f, cipher);
        write_tar(members, [&](const void* b, std::size_t n) {
            (void)w.write_bytes(ByteView(static_cast<const std::uint8_t*>(b), n));
        });
        // Comes after write_tar has returned, because libarchive still emits its last blocks while
        // closing.
        w.close();
    });
}

// Walks the length fields without decrypting, so no password is needed and damaged ciphertext does
// not matter.
ContainerLayout container_layout(const std::string& path) {
    auto header = read_container_header(path);
    if (!header) throw std::runtime_error("not a container: " + path);
    File f = File::open_read(path);
    ContainerLayout l;
    l.file_size = f.size();
    l.frames_start = header->payload_offset();
    f.seek(l.frames_start);
    std::uint64_t pos = l.frames_start;
    // Fewer than four bytes left at the end cannot hold a length and are ignored.
    while (pos + 4 <= l.file_size) {
        std::uint8_t len[4];
        f.seek(pos);
        if (f.read(len) < 4) break;
        // Recorded before the body is checked against the file size, so a truncated last frame is
        // still listed; the next position then lies past the end and stops the loop.
        l.frame_offsets.push_back(pos);
        // A frame at 300 with length 21 puts the next one at 325. Widening the high bytes first
        // avoids shifting a set bit into the sign of an int.
        pos += 4 + ((std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) |
                    (std::uint64_t{len[2]} << 8) | len[3]);
    }
    return l;
}

// Enough structure to be recognized as version 1: prefix, header and a body. No key is derived and
// nothing is encrypted, so the body cannot be decrypted with any password.
void write_legacy_container(const std::string& path) {
    Json h = Json::object();
    h["version"] = 1;
    h["salt_b64"] = _b64e(random_bytes(SALT_LEN));
    h["iv_b64"] = _b64e(random_bytes(GCM_IV_LEN));
    h["iterations"] = 1000;
    std::string text = serialize_header(h);
    File f = File::create_truncate(path);
    f.write(container_prefix(MAGIC8, VERSION, static_cast<std::uint32_t>(text.size())));
    f.write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    Bytes body(64, 0xAB);  // ciphertext and tag stand-in
    f.write(body);
    f.close();
}

}  // namespace vdr::test
