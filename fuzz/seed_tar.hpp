// Small tar streams for the restore target's seed corpus: sound archives of
// every member kind, and the hostile shapes an extractor must refuse.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup_core/crypto/crypto.hpp"

namespace vdr::fuzz {

// Where absolute-path members of the seeds point; the restore target checks
// that nothing ever appears there.
inline constexpr const char* kCanaryDir = "/tmp/vdr-fuzz-canary";

// One member to be written by build_tar. The name is passed on unchanged, so it may be absolute or
// climb with "..". For Dir and Fifo the data field is not used.
struct SeedMember {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
    Kind kind;
    std::string name;
    std::string data;  // file content, or link target
};

// Writes the members in the given order into a byte vector through libarchive. The order matters
// to callers, as a later member may pass through a link made by an earlier one. The default format
// adds pax headers just where plain ustar fields cannot hold a value.
inline Bytes build_tar(const std::vector<SeedMember>& members,
                       int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED) {
    struct ArchiveDeleter {
        void operator()(archive* a) const noexcept { archive_write_free(a); }
    };
    struct EntryDeleter {
        void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
    };
    Bytes out;
    std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
    archive_write_set_format(a.get(), format);
    // With these two settings the output is not padded to libarchive's default tar block of 10240
    // bytes, which keeps the seeds short.
    archive_write_set_bytes_per_block(a.get(), 512);
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // Appends to the vector passed as client data. Returning n tells libarchive that the whole
    // block was taken; zero or less would count as a failure.
    auto writer = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        auto* dst = static_cast<Bytes*>(client);
        const auto* p = static_cast<const std::uint8_t*>(buf);
        dst->insert(dst->end(), p, p + n);
        return static_cast<la_ssize_t>(n);
    };
    archive_write_open(a.get(), &out, nullptr, writer, nullptr);
    for (const auto& m : members) {
        // A new entry per member, so no link target or size carries over from the one before.
        std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
        archive_entry_set_pathname(e.get(), m.name.c_str());
        // A constant time keeps the bytes equal from run to run.
        archive_entry_set_mtime(e.get(), 1714557300, 0);
        switch (m.kind) {
            case SeedMember::Kind::File:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_perm(e.get(), 0644);
                // The tar header precedes the content and states its size, so the size must be set
                // before archive_write_header.
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
                break;
            case SeedMember::Kind::Dir:
                archive_entry_set_filetype(e.get(), AE_IFDIR);
                archive_entry_set_perm(e.get(), 0755);
                break;
            case SeedMember::Kind::Symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_perm(e.get(), 0777);
                archive_entry_set_symlink(e.get(), m.data.c_str());
                break;
            case SeedMember::Kind::Hardlink:
                // A hard link has no file type of its own in libarchive: the hardlink field marks
                // it, and size 0 says that no content follows.
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_perm(e.get(), 0644);
                archive_entry_set_hardlink(e.get(), m.data.c_str());
                archive_entry_set_size(e.get(), 0);
                break;
            case SeedMember::Kind::Fifo:
                archive_entry_set_filetype(e.get(), AE_IFIFO);
                archive_entry_set_perm(e.get(), 0600);
                break;
        }
        archive_write_header(a.get(), e.get());
        if (m.kind == SeedMember::Kind::File && !m.data.empty())
            archive_write_data(a.get(), m.data.data(), m.data.size());
    }
    // Closing sends the end-of-archive blocks through writer, so it must happen before out is
    // returned; archive_write_free would run too late for them.
    archive_write_close(a.get());
    return out;
}

// Pairs a seed's file name with its stream. In "sound", d/a.txt precedes d/hard because a hard
// link needs an existing target, named from the archive root, whereas the symlink's "a.txt" is
// relative to its own folder. The 700 bytes in "ustar" fill one 512-byte block and part of a
// second.
inline std::vector<std::pair<std::string, Bytes>> seed_tar_streams() {
    using K = SeedMember::Kind;
    const std::string canary = std::string(kCanaryDir) + "/x";
    // The escaping seeds aim at places the restore target inspects. "a/../../evil" goes down one
    // level and up two, landing beside the staging folder, as does "up/sib" through the link to
    // "..". "esc/x" would appear in the canary folder if the link were followed.
    return {
        {"sound", build_tar({{K::Dir, "d", ""},
                             {K::File, "d/a.txt", "contenu du fichier"},
                             {K::Symlink, "d/link", "a.txt"},
                             {K::Hardlink, "d/hard", "d/a.txt"},
                             {K::Fifo, "d/pipe", ""},
                             {K::File, "d/empty", ""}})},
        {"ustar",
         build_tar({{K::File, "x/y/z.bin", std::string(700, 'z')}}, ARCHIVE_FORMAT_TAR_USTAR)},
        {"traversal", build_tar({{K::File, "a/../../evil", "x"}})},
        {"absolute", build_tar({{K::File, canary, "x"}})},
        {"symlink_escape", build_tar({{K::Symlink, "esc", kCanaryDir}, {K::File, "esc/x", "x"}})},
        {"symlink_dotdot", build_tar({{K::Symlink, "up", ".."}, {K::Dir, "up/sib", ""}})},
        {"hardlink_escape", build_tar({{K::Hardlink, "h", "../outside"}})},
        {"replace_dir_with_link",
         build_tar({{K::Dir, "d", ""}, {K::Symlink, "d", "/tmp"}, {K::File, "d/x", "x"}})},
        {"drive", build_tar({{K::File, "c:evil", "x"}})},
    };
}

}  // namespace vdr::fuzz
