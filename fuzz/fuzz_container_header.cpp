// Fuzz target: the container prefix and JSON header reader, over memory and
// over a file holding the same bytes (both must agree), the reader that leaves
// the manifest out and the one that keeps it as a table (they must agree too:
// the table reader has a quick way for the writers' layout), plus the
// whole-number reading of "iterations" and the one-line header writer.
#include <cstdint>
#include <optional>
#include <string>

#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/errors.hpp"
#include "fuzz_support.hpp"

namespace {

void check_record(const vdr::HeaderRecord& rec, std::size_t size) {
    if (rec.magic_len != 8 && rec.magic_len != 9) vdr::fuzz::finding("magic length");
    if (rec.header_raw.size() != rec.header_len) vdr::fuzz::finding("raw header length");
    if (rec.header_len == 0 || rec.header_len > vdr::MAX_HEADER_LEN)
        vdr::fuzz::finding("header length bounds");
    if (rec.container_ver < 1) vdr::fuzz::finding("version below 1 accepted");
    if (rec.payload_offset() > size) vdr::fuzz::finding("payload offset past the end");
    if (!rec.fields.is_object() || !rec.fields.contains("salt_b64")) vdr::fuzz::finding("fields");
    // The writer's one-line form reads back to the same value, when every
    // string is UTF-8 (names read from "\udcXX" escapes hold raw bytes).
    bool utf8 = true;
    try {
        (void)rec.fields.dump();
    } catch (const vdr::Json::type_error&) {
        utf8 = false;
    }
    const std::string line = vdr::serialize_header(rec.fields);
    if (utf8 && vdr::Json::parse(line) != rec.fields)
        vdr::fuzz::finding("header does not round-trip");
    try {
        (void)vdr::header_whole_number(rec.fields, "iterations", vdr::DEFAULT_ITERATIONS);
        (void)vdr::header_whole_number(rec.fields, "files_count", 0);
    } catch (const vdr::ValueError&) {
        // An unreadable count is reported to the caller by design.
    }
}

// Whether `table` holds what a listing keeps of the tree reader's manifest:
// entries with a text "path", "size" and "mtime" when whole numbers (above
// the int64 range: clamped).
bool table_matches_tree(const vdr::ManifestTable& table, const vdr::Json& fields) {
    const auto m = fields.find("manifest");
    std::size_t row = 0;
    if (m != fields.end() && m->is_array()) {
        for (const auto& entry : *m) {
            const auto p = entry.find("path");
            if (p == entry.end() || !p->is_string()) continue;
            if (row >= table.size() || table.path(row) != p->get_ref<const std::string&>())
                return false;
            for (const char* key : {"size", "mtime"}) {
                const auto v = entry.find(key);
                std::optional<std::int64_t> want;
                if (v != entry.end() && v->is_number_integer())
                    want = v->is_number_unsigned() &&
                                   v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                               ? INT64_MAX
                               : v->get<std::int64_t>();
                const auto got = key[0] == 's' ? table.size_of(row) : table.mtime_of(row);
                if (got != want) return false;
            }
            ++row;
        }
    }
    return row == table.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vdr::fuzz::silence_console();
    (void)vdr::fuzz::scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vdr::ByteView bytes(data, size);
    const auto mem = vdr::parse_container_header(bytes);
    if (mem) check_record(*mem, size);

    const std::string path = vdr::fuzz::scratch_dir() + "/header.orxh";
    vdr::fuzz::write_whole_file(path, bytes);
    const auto file = vdr::read_container_header(path);
    if (mem.has_value() != file.has_value()) vdr::fuzz::finding("file and memory readers disagree");
    if (mem && (mem->fields != file->fields || mem->header_raw != file->header_raw ||
                mem->magic_len != file->magic_len || mem->header_len != file->header_len ||
                mem->container_ver != file->container_ver))
        vdr::fuzz::finding("file and memory records differ");

    // The reader that leaves the manifest out agrees with the whole one on
    // everything else, and on whether the header is readable at all.
    const auto light = vdr::parse_container_header(bytes, vdr::HeaderContent::WithoutManifest);
    if (mem.has_value() != light.has_value()) vdr::fuzz::finding("manifest-free reader disagrees");
    if (mem) {
        vdr::Json expected = mem->fields;
        expected.erase("manifest");
        if (light->fields != expected || light->header_raw != mem->header_raw)
            vdr::fuzz::finding("manifest-free record differs");
    }

    const auto table = vdr::parse_container_header(bytes, vdr::HeaderContent::Table);
    if (mem.has_value() != table.has_value()) vdr::fuzz::finding("table reader disagrees");
    if (mem) {
        vdr::Json expected = mem->fields;
        expected.erase("manifest");
        if (table->fields != expected) vdr::fuzz::finding("table record differs");
        if (!table_matches_tree(table->manifest, mem->fields))
            vdr::fuzz::finding("table differs from the manifest tree");
    }
    return 0;
}
