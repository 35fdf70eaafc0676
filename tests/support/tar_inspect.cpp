/*
 * Reads archives and containers back into values that tests can compare. read_tar turns tar bytes
 * into entries with their content, member picks one by name, and metadata_mismatch holds an entry
 * against a file on disk. The two decrypt functions start from header_of, derive the key from the
 * password and the header's own fields, and return the payload's plaintext, which can go on to
 * read_tar when it is an archive. Everything is held in memory, so this suits small fixtures.
 */
#include "support/tar_inspect.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/stream/chunk_stream.hpp"
#include "support/fs_fixtures.hpp"

namespace vdr::test {

const char* kind_name(TarEntry::Kind k) {
    switch (k) {
        case TarEntry::Kind::File:
            return "file";
        case TarEntry::Kind::Directory:
            return "directory";
        case TarEntry::Kind::Symlink:
            return "symlink";
        case TarEntry::Kind::Hardlink:
            return "hardlink";
        case TarEntry::Kind::Fifo:
            return "fifo";
        case TarEntry::Kind::CharDevice:
            return "chardev";
        case TarEntry::Kind::BlockDevice:
            return "blockdev";
        case TarEntry::Kind::Other:
            return "other";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new kind lacks a name.
    return "?";
}

// Accepts plain and gzip-compressed tar alike, since libarchive detects the filter from the data.
// The archive handle is owned by the unique_ptr, so the throws below release it too.
std::vector<TarEntry> read_tar(const Bytes& data) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                                &archive_read_free);
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_none(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
        throw std::runtime_error(std::string("tar open: ") + archive_error_string(a.get()));
    std::vector<TarEntry> out;
    for (;;) {
        archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        // A warning (-20) still delivers a usable entry and is let through; ARCHIVE_FAILED (-25)
        // and ARCHIVE_FATAL (-30) throw.
        if (r < ARCHIVE_WARN)
            throw std::runtime_error(std::string("tar header: ") + archive_error_string(a.get()));
        TarEntry m;
        // Directory names are stored with a trailing slash, which is cut so that "docs/" is found
        // as "docs"; a lone "/" stays. A name libarchive cannot supply becomes empty.
        m.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        while (m.name.size() > 1 && m.name.back() == '/') m.name.pop_back();
        // Checked before the file type, because libarchive marks a hardlink by its target; the
        // type may be unset or that of a regular file.
        if (const char* h = archive_entry_hardlink(e)) {
            m.kind = TarEntry::Kind::Hardlink;
            m.link = h;
        } else {
            switch (archive_entry_filetype(e)) {
                case AE_IFREG:
                    m.kind = TarEntry::Kind::File;
                    break;
                case AE_IFDIR:
                    m.kind = TarEntry::Kind::Directory;
                    break;
                case AE_IFLNK:
                    m.kind = TarEntry::Kind::Symlink;
                    m.link = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
                    break;
                case AE_IFIFO:
                    m.kind = TarEntry::Kind::Fifo;
                    break;
                case AE_IFCHR:
                    m.kind = TarEntry::Kind::CharDevice;
                    break;
                case AE_IFBLK:
                    m.kind = TarEntry::Kind::BlockDevice;
                    break;
                default:
                    m.kind = TarEntry::Kind::Other;
            }
        }
        m.size = archive_entry_size(e);
        // Permission bits only, setuid, setgid and sticky included, without the file type;
        // metadata_mismatch masks st_mode with 07777 to match.
        m.mode = archive_entry_perm(e);
        m.uid = archive_entry_uid(e);
        m.gid = archive_entry_gid(e);
        m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
        m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
        m.mtime = archive_entry_mtime(e);
        m.mtime_nsec = archive_entry_mtime_nsec(e);
        m.rdev_major = static_cast<unsigned>(archive_entry_rdevmajor(e));
        m.rdev_minor = static_cast<unsigned>(archive_entry_rdevminor(e));
        // Zero marks the end of this entry's data, so entries without data leave content empty on
        // the first read.
        char buf[65536];
        for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n < 0)
                throw std::runtime_error(std::string("tar data: ") + archive_error_string(a.get()));
            if (n == 0) break;
            m.content.append(buf, static_cast<std::size_t>(n));
        }
        out.push_back(std::move(m));
    }
    return out;
}

// The result refers into the given vector, which must outlive it and stay unchanged. With
// duplicate names the first in archive order wins. Directories are looked up without their
// trailing slash.
const TarEntry& member(const std::vector<TarEntry>& members, std::string_view name) {
    for (const auto& m : members)
        if (m.name == name) return m;
    throw std::runtime_error("no member named " + std::string(name));
}

// Returns an empty string when all agree, else one piece per difference, mostly showing the
// entry's value. Modes print in decimal: an entry with 0644 and uid 0 against a file with 0600 and
// uid 1000 gives "mode 420; uid 0; ".
std::string metadata_mismatch(const TarEntry& m, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "cannot lstat " + path;
    std::string out;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) out += what + "; ";
    };
    TarEntry::Kind kind = S_ISREG(st.st_mode)    ? TarEntry::Kind::File
                          : S_ISDIR(st.st_mode)  ? TarEntry::Kind::Directory
                          : S_ISLNK(st.st_mode)  ? TarEntry::Kind::Symlink
                          : S_ISFIFO(st.st_mode) ? TarEntry::Kind::Fifo
                          : S_ISCHR(st.st_mode)  ? TarEntry::Kind::CharDevice
                          : S_ISBLK(st.st_mode)  ? TarEntry::Kind::BlockDevice
                                                 : TarEntry::Kind::Other;
    // lstat sees a hardlink as the ordinary file it names, so the kinds could never be equal.
    if (m.kind != TarEntry::Kind::Hardlink)
        check(m.kind == kind, std::string("kind ") + kind_name(m.kind) + " != " + kind_name(kind));
    check(m.mode == (st.st_mode & 07777), "mode " + std::to_string(m.mode));
    check(m.uid == st.st_uid, "uid " + std::to_string(m.uid));
    check(m.gid == st.st_gid, "gid " + std::to_string(m.gid));
    // An id without a name on this system yields an empty string, so the entry's name must then be
    // empty too.
    check(m.uname == user_name_of(st.st_uid), "uname " + m.uname);
    check(m.gname == group_name_of(st.st_gid), "gname " + m.gname);
    check(m.mtime == st.st_mtim.tv_sec && m.mtime_nsec == st.st_mtim.tv_nsec,
          "mtime " + std::to_string(m.mtime) + "." + std::to_string(m.mtime_nsec));
    // The file's size is expected only when both sides are regular files. A hardlink entry to a
    // 500-byte file must say 0, and so must a directory, even if lstat reports 4096.
    const std::int64_t size = kind == TarEntry::Kind::File && m.kind == TarEntry::Kind::File
                                  ? static_cast<std::int64_t>(st.st_size)
                                  : 0;
    check(m.size == size, "size " + std::to_string(m.size));
    return out;
}

HeaderRecord header_of(const std::string& container) {
    auto h = read_container_header(container);
    if (!h) throw std::runtime_error("not a readable container: " + container);
    return *h;
}

Bytes decrypt_stream_container(const std::string& container, std::string_view password) {
    HeaderRecord h = header_of(container);
    Bytes salt = _b64d(h.fields.at("salt_b64").get<std::string>());
    Bytes prefix = _b64d(h.fields.at("nonce_prefix_b64").get<std::string>());
    // A header without "iterations" falls back to 300000. The value is handed on as JSON, not
    // converted to a number here.
    SecureBytes key = _derive_key(password, salt, h.fields.value("iterations", Json(300000)));
    FrameCipher cipher(key.view(), h.header_raw, prefix);
    File f = File::open_read(container);
    const std::uint64_t end = f.size();
    f.seek(h.payload_offset());
    internal::VDRDecryptedChunkReader reader(f, cipher, end);
    return reader.read_bytes();
}

Bytes decrypt_legacy_container(const std::string& container, std::string_view password) {
    HeaderRecord h = header_of(container);
    Bytes salt = _b64d(h.fields.at("salt_b64").get<std::string>());
    Bytes iv = _b64d(h.fields.at("iv_b64").get<std::string>());
    SecureBytes key = _derive_key(password, salt, h.fields.value("iterations", Json(300000)));
    File f = File::open_read(container);
    const std::uint64_t size = f.size();
    // Guards the unsigned arithmetic below, which would wrap on a shorter file. With the payload
    // at 100 and a 16-byte tag, 116 bytes is the minimum and means an empty ciphertext; 115
    // throws.
    if (size < h.payload_offset() + GCM_TAG_LEN) throw std::runtime_error("container too short");
    f.seek(h.payload_offset());
    Bytes body(static_cast<std::size_t>(size - h.payload_offset()));
    if (f.read(body) != body.size()) throw std::runtime_error("short read");
    // The tag is copied out before the resize cuts it off, leaving only ciphertext in body.
    Bytes tag(body.end() - static_cast<std::ptrdiff_t>(GCM_TAG_LEN), body.end());
    body.resize(body.size() - GCM_TAG_LEN);
    AesGcmStream dec(key.view(), iv, false);
    // The header bytes go in as read from the file, because serializing the JSON again could
    // change them and thus the tag. A container built with bind_header false cannot match here.
    dec.aad(h.header_raw);
    Bytes plain(body.size());
    dec.update(body, plain);
    (void)dec.finish(tag);
    return plain;
}

}  // namespace vdr::test
