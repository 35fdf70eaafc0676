/*
 * Turns a list of files into manifest entries and writes the JSON header text of the stream and
 * legacy containers. build_manifest gathers names, sizes and times; the two header functions then
 * fill in the fixed members and leave the entry list to with_manifest. check_header_size is a
 * separate step that the caller applies to the resulting length.
 */
#include "backup_core/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "backup_core/backup_core.hpp"
#include "backup_core/errors.hpp"
#include "backup_core/parent_dir_cache.hpp"
#include "backup_core/paths.hpp"

namespace vdr::internal {

// Makes the name relative to base, which must come without a trailing slash unless it is "/". With
// base "/home/a", "/home/a/x" becomes "x", while "/home/ab/x" keeps its full path because the
// character after the prefix is not a slash. A file equal to base is also left whole.
std::string archive_name(std::string_view base, std::string_view file) {
    std::string_view rel = file;
    if (base == "/") {
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    } else if (rel.size() > base.size() && rel.substr(0, base.size()) == base &&
               rel[base.size()] == '/') {
        rel.remove_prefix(base.size() + 1);
    }
    return backslash_to_slash(rel);
}

Manifest build_manifest(std::string_view base, const std::vector<std::string>& files) {
    Manifest m;
    m.entries.reserve(files.size());
    // seen runs parallel to files, but entries does not: a file whose stat fails is skipped there
    // and keeps a default element in seen. After a failure, the same index no longer means the
    // same file in both.
    m.seen.resize(files.size());
    ParentDirCache dirs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        struct stat st {};
        const auto at = dirs.locate(f);
        if (::fstatat(at.dirfd, at.name, &st, 0) != 0) continue;  // links followed
        m.seen[i] = {st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_size};
        std::int64_t mtime = st.st_mtim.tv_sec;
        // The system stores times before 1970 rounded down with a positive nanosecond part: -1.5 s
        // is tv_sec=-2 and tv_nsec=500000000, which becomes -1 here. Later times are already cut
        // toward zero.
        if (mtime < 0 && st.st_mtim.tv_nsec > 0) ++mtime;  // toward zero
        m.entries.push_back({archive_name(base, f), static_cast<std::int64_t>(st.st_size), mtime});
        m.plain_size += st.st_size;
    }
    return m;
}

namespace {

Json common_head(const HeaderFields& h) {
    Json j = Json::object();
    j["backup_id"] = h.backup_id;
    j["created_at"] = h.created_at;
    // Looked up with at(), so the caller must have filled in all three timestamps.
    for (const char* k : {"created_at_local", "created_at_utc", "created_at_epoch"})
        j[k] = h.timestamps.at(k);
    j["source"] = h.source;
    return j;
}

// The header's text with "manifest" as its last member. The entries are
// written straight into the text: a manifest can hold a million names.
std::string with_manifest(const Json& head, const Manifest& manifest) {
    std::string text = serialize_header(head);
    // Reopens the object to append one more member. The head must already hold a member, because
    // the text continues with a comma, and its serialised form must end exactly in the brace.
    text.pop_back();  // the closing "}"
    text += ", \"manifest\": [";
    bool first = true;
    for (const auto& e : manifest.entries) {
        if (!first) text += ", ";
        first = false;
        text += "{\"path\": ";
        // The path goes through the serialiser for its quotes and escapes; the numbers need
        // neither. An entry reads {"path": "a.txt", "size": 5, "mtime": 100}, and no entries at
        // all give an empty array.
        text += serialize_header(Json(e.path));
        text += ", \"size\": ";
        text += std::to_string(e.size);
        text += ", \"mtime\": ";
        text += std::to_string(e.mtime);
        text += '}';
    }
    text += "]}";
    return text;
}

}  // namespace

std::string stream_header_text(const HeaderFields& h, ByteView nonce_prefix,
                               const Manifest& manifest) {
    Json j = Json::object();
    j["version"] = 2;
    j["format"] = HEADER_FORMAT_STREAM;
    j.update(common_head(h));
    j["archive"] = "tar";
    j["algo"] = ALGO_STREAM;
    j["kdf"] = KDF_NAME;
    j["iterations"] = h.iterations;
    j["salt_b64"] = _b64e(h.salt);
    j["nonce_prefix_b64"] = _b64e(nonce_prefix);
    // Counts the manifest entries and not the files requested, so it agrees with the array even
    // when some files could not be read by stat.
    j["files_count"] = manifest.entries.size();
    j["plain_size"] = manifest.plain_size;
    j["chunk_size"] = VDR_V2_CHUNK_SIZE;
    return with_manifest(j, manifest);
}

std::string legacy_header_text(const HeaderFields& h, ByteView iv, bool compress,
                               const Manifest& manifest) {
    Json j = Json::object();
    j["version"] = VERSION;
    j.update(common_head(h));
    // compress changes just this label; the compression itself has to be done to match by the code
    // that writes the archive.
    j["archive"] = compress ? "tar.gz" : "tar";
    j["algo"] = ALGO_LEGACY;
    j["kdf"] = KDF_NAME;
    j["iterations"] = h.iterations;
    j["salt_b64"] = _b64e(h.salt);
    j["iv_b64"] = _b64e(iv);
    j["files_count"] = manifest.entries.size();
    j["plain_size"] = manifest.plain_size;
    return with_manifest(j, manifest);
}

// A length equal to the limit is accepted. The header carries an entry per file, so its size grows
// with the file count, which is what the error message points to.
void check_header_size(std::size_t header_len, std::size_t limit) {
    if (header_len <= limit) return;
    throw LimitError("en-tete trop volumineux (" + std::to_string(header_len) +
                     " octets, maximum " + std::to_string(limit) +
                     ") : trop de fichiers dans la source");
}

}  // namespace vdr::internal
