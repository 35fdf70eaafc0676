#include "backup_core/format/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "backup_core/format/shared_helpers.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/parent_dir_cache.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::internal {

std::string_view archive_name_view(std::string_view base, std::string_view file) noexcept {
    std::string_view rel = file;
    if (base == "/") {
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    } else if (rel.size() > base.size() && rel.substr(0, base.size()) == base &&
               rel[base.size()] == '/') {
        rel.remove_prefix(base.size() + 1);
    }
    // "\\" is an ordinary character of a name here, kept as it is.
    return rel;
}

std::string archive_name(std::string_view base, std::string_view file) {
    return std::string(archive_name_view(base, file));
}

namespace {

// The status of files[from, to) into `seen` (mode 0 where the call failed: a
// file always has a type) and `mtimes`. Only what is kept is stored: a full
// status per file would be 150 bytes of fresh memory each for a long list.
void stat_range(const PathList& files, std::size_t from, std::size_t to,
                std::vector<SeenFile>& seen, std::vector<std::int64_t>& mtimes) {
    ParentDirCache dirs;
    for (std::size_t i = from; i < to; ++i) {
        const auto at = dirs.locate(files.folder(i), files.name(i).data());
        struct stat st {};
        if (::fstatat(at.dirfd, at.name, &st, 0) != 0) continue;  // links followed
        seen[i] = {st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_size};
        std::int64_t mtime = st.st_mtim.tv_sec;
        if (mtime < 0 && st.st_mtim.tv_nsec > 0) ++mtime;  // toward zero
        mtimes[i] = mtime;
    }
}

}  // namespace

Manifest build_manifest(std::string_view base, const PathList& files) {
    // One status call per file, the second half of a long list on another
    // thread: on a warm cache the calls cost more than the rest of the work.
    Manifest m;
    m.base = base;
    m.seen.resize(files.size());
    m.mtimes.resize(files.size());
    std::vector<std::int64_t>& mtimes = m.mtimes;
    constexpr std::size_t kSplitFrom = 4096;
    if (files.size() >= kSplitFrom) {
        const std::size_t half = files.size() / 2;
        std::exception_ptr failed;
        std::thread second([&] {
            try {
                stat_range(files, half, files.size(), m.seen, mtimes);
            } catch (...) {
                failed = std::current_exception();  // out of memory
            }
        });
        try {
            stat_range(files, 0, half, m.seen, mtimes);
        } catch (...) {
            second.join();
            throw;
        }
        second.join();
        if (failed) std::rethrow_exception(failed);
    } else {
        stat_range(files, 0, files.size(), m.seen, mtimes);
    }

    for (const SeenFile& st : m.seen) {
        if (st.mode == 0) continue;
        ++m.files_count;
        m.plain_size += st.size;
    }
    return m;
}

namespace {

// False for a name the serializer writes as it is between quotes: printable
// ASCII without a quote or a backslash.
bool needs_json_escape(std::string_view s) noexcept {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return true;
    }
    return false;
}

Json common_head(const HeaderFields& h) {
    Json j = Json::object();
    j["backup_id"] = h.backup_id;
    j["created_at"] = h.created_at;
    for (const char* k : {"created_at_local", "created_at_utc", "created_at_epoch"})
        j[k] = h.timestamps.at(k);
    j["source"] = h.source;
    return j;
}

// Pieces of about this size go to the sink.
constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// The header's text with "manifest" as its last member, to `sink`. The
// entries are written straight into the text, a piece at a time.
void with_manifest(const Json& head, const PathList& files, const Manifest& manifest,
                   const HeaderTextSink& sink) {
    std::string text = serialize_header(head);
    text.pop_back();  // the closing "}"
    text += ", \"manifest\": [";
    text.reserve(std::max(text.size(), kPieceBytes) + 4096);
    std::string path;  // the file's path, rebuilt for each entry
    bool first = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!manifest.has_entry(i)) continue;
        files.path_into(i, path);
        const std::string_view name = archive_name_view(manifest.base, path);
        if (!first) text += ", ";
        first = false;
        text += "{\"path\": ";
        if (needs_json_escape(name)) {
            append_json_name(text, name);
        } else {
            text += '"';
            text += name;
            text += '"';
        }
        text += ", \"size\": ";
        text += std::to_string(static_cast<std::int64_t>(manifest.seen[i].size));
        text += ", \"mtime\": ";
        text += std::to_string(manifest.mtimes[i]);
        text += '}';
        if (text.size() >= kPieceBytes) {
            sink(text);
            text.clear();
        }
    }
    text += "]}";
    sink(text);
}

Json stream_head(const HeaderFields& h, ByteView nonce_prefix, const Manifest& manifest) {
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
    j["files_count"] = manifest.files_count;
    j["plain_size"] = manifest.plain_size;
    j["chunk_size"] = VDR_V2_CHUNK_SIZE;
    return j;
}

Json legacy_head(const HeaderFields& h, ByteView iv, bool compress, const Manifest& manifest) {
    Json j = Json::object();
    j["version"] = VERSION;
    j.update(common_head(h));
    j["archive"] = compress ? "tar.gz" : "tar";
    j["algo"] = ALGO_LEGACY;
    j["kdf"] = KDF_NAME;
    j["iterations"] = h.iterations;
    j["salt_b64"] = _b64e(h.salt);
    j["iv_b64"] = _b64e(iv);
    j["files_count"] = manifest.files_count;
    j["plain_size"] = manifest.plain_size;
    return j;
}

std::uint64_t size_of(const Json& head, const PathList& files, const Manifest& manifest) {
    std::uint64_t total = 0;
    with_manifest(head, files, manifest,
                  [&total](std::string_view piece) { total += piece.size(); });
    return total;
}

std::string text_of(const Json& head, const PathList& files, const Manifest& manifest) {
    std::string text;
    with_manifest(head, files, manifest, [&text](std::string_view piece) { text += piece; });
    return text;
}

}  // namespace

void write_stream_header(const HeaderFields& h, ByteView nonce_prefix, const PathList& files,
                         const Manifest& manifest, const HeaderTextSink& sink) {
    with_manifest(stream_head(h, nonce_prefix, manifest), files, manifest, sink);
}

std::uint64_t stream_header_size(const HeaderFields& h, ByteView nonce_prefix,
                                 const PathList& files, const Manifest& manifest) {
    return size_of(stream_head(h, nonce_prefix, manifest), files, manifest);
}

std::string stream_header_text(const HeaderFields& h, ByteView nonce_prefix, const PathList& files,
                               const Manifest& manifest) {
    return text_of(stream_head(h, nonce_prefix, manifest), files, manifest);
}

void write_legacy_header(const HeaderFields& h, ByteView iv, bool compress, const PathList& files,
                         const Manifest& manifest, const HeaderTextSink& sink) {
    with_manifest(legacy_head(h, iv, compress, manifest), files, manifest, sink);
}

std::uint64_t legacy_header_size(const HeaderFields& h, ByteView iv, bool compress,
                                 const PathList& files, const Manifest& manifest) {
    return size_of(legacy_head(h, iv, compress, manifest), files, manifest);
}

std::string legacy_header_text(const HeaderFields& h, ByteView iv, bool compress,
                               const PathList& files, const Manifest& manifest) {
    return text_of(legacy_head(h, iv, compress, manifest), files, manifest);
}

void check_header_size(std::uint64_t header_len, std::uint64_t limit) {
    if (header_len <= limit) return;
    throw LimitError("en-tete trop volumineux (" + std::to_string(header_len) +
                     " octets, maximum " + std::to_string(limit) +
                     ") : trop de fichiers dans la source");
}

}  // namespace vdr::internal
