// Fuzz target: the container prefix and JSON header reader, over memory and
// over a file holding the same bytes (both must agree), the reader that leaves
// the manifest out (it must agree too), plus the whole-number
// reading of "iterations" and the one-line header writer.
#include <cstdint>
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
    return 0;
}
