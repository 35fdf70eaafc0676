/*
 * Builds container files from a prefix and a JSON text and checks how they are read, and how
 * header text is written. A container here is the magic, six bytes of version and length, then the
 * JSON, with no payload after it. The same bytes go through the reader that opens a path and the
 * parser that takes memory, and the two must agree. Further tests cover leaving the manifest out
 * of the parsed tree, the length limit, the one-line serialized form and whole-number fields.
 */
#include <gtest/gtest.h>

#include "backup_core/backup_core.hpp"
#include "backup_core/container_header.hpp"
#include "backup_core/errors.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

// The announced length is a separate argument, so a test can make it disagree with the bytes that
// follow.
std::string prefix(std::string_view magic, std::uint16_t ver, std::uint32_t len) {
    Bytes b = container_prefix(magic, ver, len);
    return {b.begin(), b.end()};
}

const std::string kStreamJson = R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA=="})";
const std::string kLegacyJson = R"({"salt_b64": "AA==", "iv_b64": "AA=="})";

// Announces the true size of `json`. The cases that need a wrong length call prefix() themselves.
std::string container(std::string_view magic, std::uint16_t ver, const std::string& json) {
    return prefix(magic, ver, static_cast<std::uint32_t>(json.size())) + json;
}

// Two entry points read each case and must give the same verdict. The nine-byte legacy magic
// begins with the eight-byte one: a reader that settled for the shorter match would take the final
// "0" as part of the version and look for the JSON one byte too early.
TEST(ContainerHeader, ReaderTable) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        int magic_len;
    };
    // One above the 50000000 that LengthAtTheLimitIsAccepted shows to be allowed.
    std::string big_len = prefix("ORXBK2S1", 2, 50000001) + kStreamJson;
    std::vector<Case> cases = {
        {"stream", container("ORXBK2S1", 2, kStreamJson), true, 8},
        {"legacy 8", container("ORXBKUP1", 1, kLegacyJson), true, 8},
        {"legacy 9", container("ORXBKUP10", 1, kLegacyJson), true, 9},
        {"version 0", container("ORXBK2S1", 0, kStreamJson), false, 0},
        {"version 7 accepted", container("ORXBK2S1", 7, kStreamJson), true, 8},
        {"length 0", prefix("ORXBK2S1", 2, 0) + kStreamJson, false, 0},
        {"length 50000001", big_len, false, 0},
        {"short header", prefix("ORXBK2S1", 2, 500) + kStreamJson, false, 0},
        {"unknown magic", container("ORXBK3S1", 2, kStreamJson), false, 0},
        {"short prefix", "ORXBK2S1\x00", false, 0},
        {"array json", container("ORXBK2S1", 2, "[1, 2]"), false, 0},
        {"missing salt", container("ORXBK2S1", 2, R"({"format": "stream_v2", "nonce_prefix_b64": "AA=="})"), false, 0},
        {"stream with iv only", container("ORXBK2S1", 2, R"({"format": "stream_v2", "salt_b64": "AA==", "iv_b64": "AA=="})"), false, 0},
        {"legacy without iv", container("ORXBKUP1", 1, R"({"salt_b64": "AA=="})"), false, 0},
        {"invalid utf-8", container("ORXBK2S1", 2, "{\"format\": \"stream_v2\", \"salt_b64\": \"\xff\", \"nonce_prefix_b64\": \"\"}"), false, 0},
        {"not json", container("ORXBK2S1", 2, "{nope"), false, 0},
        {"empty file", "", false, 0},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp / "c.orxh";
        test::write_file(path, c.bytes);
        auto rec = read_container_header(path);
        auto mem = parse_container_header(ByteView(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        // Fatal checks, because the block below dereferences `rec` for every case marked ok.
        ASSERT_EQ(rec.has_value(), c.ok);
        ASSERT_EQ(mem.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(rec->magic_len, c.magic_len);
            // No payload follows the header, so the payload would start exactly at the end of the
            // bytes: magic length + 6 + JSON size.
            EXPECT_EQ(rec->payload_offset(), static_cast<std::uint64_t>(c.bytes.size()));
            EXPECT_EQ(std::string(rec->header_raw.begin(), rec->header_raw.end()),
                      c.bytes.substr(static_cast<std::size_t>(c.magic_len) + 6));
        }
    }
}

TEST(ContainerHeader, TreeIsTheParsersAndTheManifestCanBeLeftOut) {
    const std::vector<std::string> bodies = {
        R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [{"path": "a", "size": 1, "mtime": 2}, {"path": "b/\u00e9", "size": 18446744073709551615, "mtime": -3}]})",
        // A repeated name keeps its last value at its first place; the manifest may sit anywhere.
        R"({"salt_b64": "x", "format": "stream_v2", "manifest": {"nested": [[], {}, [1, [2]]]}, "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "n": null, "t": true, "f": 1.5e300})",
        // Only the top-level member is left out.
        R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "x": {"manifest": [1]}, "manifest": 7, "y": [{"manifest": 2}]})",
        R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [], "manifest": [1, 2]})",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        const std::string bytes = container("ORXBK2S1", 2, body);
        const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto whole = parse_container_header(view);
        const auto light = parse_container_header(view, HeaderContent::WithoutManifest);
        ASSERT_TRUE(whole);
        ASSERT_TRUE(light);
        // The JSON library's own parse is the reference. Comparing dumps checks the order of the
        // members along with their values, including 18446744073709551615, the largest unsigned
        // 64-bit integer.
        Json expected = Json::parse(body);
        EXPECT_EQ(whole->fields.dump(), expected.dump());
        // Erases the top-level member alone, so the "manifest" names inside "x" and "y" must
        // survive in the light tree too.
        expected.erase("manifest");
        EXPECT_EQ(light->fields.dump(), expected.dump());
        // Leaving the manifest out affects the parsed tree only; the raw bytes still contain it.
        EXPECT_EQ(light->header_raw, whole->header_raw);
    }
    // Whatever is wrong inside the manifest still makes the header unreadable.
    for (const std::string body :
         {R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [{"path": "\ud800"}, ]})",
          "{\"format\": \"stream_v2\", \"salt_b64\": \"AA==\", \"nonce_prefix_b64\": \"AA==\", \"manifest\": [\"\xff\"]}"}) {
        const std::string bytes = container("ORXBK2S1", 2, body);
        const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // Skipping the manifest must not skip its validation: both modes have to refuse the same
        // text.
        EXPECT_FALSE(parse_container_header(view, HeaderContent::WithoutManifest)) << body;
        EXPECT_FALSE(parse_container_header(view)) << body;
    }
}

TEST(ContainerHeader, LengthAtTheLimitIsAccepted) {
    // 50000000 bytes: a JSON object padded with blanks.
    std::string json = kStreamJson;
    // Blanks after the closing brace are valid JSON, so the text grows to the exact limit without
    // changing its content.
    json.resize(50000000, ' ');
    test::TempDir tmp;
    test::write_file(tmp / "big.orxh", container("ORXBK2S1", 2, json));
    auto rec = read_container_header(tmp / "big.orxh");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->header_len, 50000000u);
}

TEST(ContainerHeader, SerializerWritesTheOneLineForm) {
    Json j = Json::object();
    j["version"] = 2;
    j["source"] = "/home/zoé/\"q\"\\\n";
    j["manifest"] = Json::array({Json::object({{"path", "été.txt"}, {"size", 3}, {"mtime", 17}}),
                                 Json::object({{"path", "b"}, {"size", 0}, {"mtime", 0}})});
    j["empty"] = Json::array();
    // Expects a space after each comma and colon, accented letters left as UTF-8, and the quote,
    // backslash and newline escaped, which keeps the header on one line.
    EXPECT_EQ(serialize_header(j),
              "{\"version\": 2, \"source\": \"/home/zoé/\\\"q\\\"\\\\\\n\", \"manifest\": "
              "[{\"path\": \"été.txt\", \"size\": 3, \"mtime\": 17}, {\"path\": \"b\", \"size\": 0, "
              "\"mtime\": 0}], \"empty\": []}");
    // A name that is not UTF-8 cannot break the header.
    Json bad = Json::object({{"path", std::string("a\xff")}});
    // The stray byte becomes U+FFFD, whose UTF-8 form is EF BF BD, instead of making the
    // serializer throw.
    EXPECT_EQ(serialize_header(bad), "{\"path\": \"a\xef\xbf\xbd\"}");
}

// A number loses its fraction (12.9 gives 12) and a text may have blanks around its digits, but
// the text "1.5" is refused. A null value raises as well: the default 7 is for an absent key, as
// the last line of the test shows.
TEST(ContainerHeader, WholeNumberTable) {
    struct Case {
        Json value;
        std::optional<std::int64_t> expect;  // absent: raises
    };
    std::vector<Case> cases = {
        {300000, 300000}, {"300000", 300000}, {" 42 ", 42}, {12.9, 12}, {-5, -5},
        {"abc", std::nullopt}, {nullptr, std::nullopt}, {"1.5", std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Json fields = Json::object({{"iterations", c.value}});
        if (c.expect)
            EXPECT_EQ(header_whole_number(fields, "iterations", 7), *c.expect);
        else
            EXPECT_THROW((void)header_whole_number(fields, "iterations", 7), ValueError);
    }
    EXPECT_EQ(header_whole_number(Json::object(), "iterations", 7), 7);
}

}  // namespace
}  // namespace vdr
