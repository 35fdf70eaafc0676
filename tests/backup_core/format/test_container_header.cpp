/*
 * Checks how a container's header is built, read and written. Test containers are a prefix of
 * magic, version and length followed by JSON, and are parsed as a full tree, without the manifest,
 * or with the manifest as a compact table; where these readings accept a header they must agree on
 * its fields. table_as_json and tree_as_table_json bring table and tree to one text form so that
 * they can be compared. Further tests cover damaged prefixes, deep nesting, names that are not
 * UTF-8, whole-number fields, the writer's layout and the memory the table takes.
 */
#include <gtest/gtest.h>

#include "backup_core/format/container_header.hpp"
#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/manifest_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

// The length is taken as given and not checked against a body, which lets a test announce more or
// fewer bytes than follow.
std::string prefix(std::string_view magic, std::uint16_t ver, std::uint32_t len) {
    Bytes b = container_prefix(magic, ver, len);
    return {b.begin(), b.end()};
}

// About the least a stream header may hold: ReaderTable shows it refused once the salt is missing
// or an IV stands in place of the nonce prefix.
const std::string kStreamJson =
    R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA=="})";
// The legacy form needs an IV where the stream form needs a nonce prefix; with the salt alone it
// is refused.
const std::string kLegacyJson = R"({"salt_b64": "AA==", "iv_b64": "AA=="})";

// Here the announced length matches the JSON exactly, so a refusal comes from the magic, the
// version or the body.
std::string container(std::string_view magic, std::uint16_t ver, const std::string& json) {
    return prefix(magic, ver, static_cast<std::uint32_t>(json.size())) + json;
}

// The view borrows the string. A temporary passed in lives to the end of the full expression, long
// enough for a parse call around it but not for a view that is stored.
ByteView view_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A manifest as JSON, the way the tree reader gives it after the listing's
// rules: entries with a text "path", "size" and "mtime" only when whole numbers.
std::string table_as_json(const ManifestTable& t) {
    Json out = Json::array();
    for (std::size_t i = 0; i < t.size(); ++i) {
        Json e = Json::object();
        e["path"] = std::string(t.path(i));
        // An absent size or mtime leaves the member out, so a missing value stays distinct from 0
        // in the comparison.
        if (const auto v = t.size_of(i)) e["size"] = *v;
        if (const auto v = t.mtime_of(i)) e["mtime"] = *v;
        out.push_back(std::move(e));
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Applies the table's rules to the full tree, so the result can be compared as text with
// table_as_json for the same header.
std::string tree_as_table_json(const Json& fields) {
    Json out = Json::array();
    const auto m = fields.find("manifest");
    // No manifest, or one that is not an array, gives the same empty list as an empty table.
    if (m == fields.end() || !m->is_array())
        return out.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (const auto& entry : *m) {
        const auto p = entry.find("path");
        // find gives end() for anything that is not an object, so numbers and arrays among the
        // entries drop out here too, along with entries whose path is not text.
        if (p == entry.end() || !p->is_string()) continue;
        Json e = Json::object();
        e["path"] = *p;
        for (const char* key : {"size", "mtime"}) {
            const auto v = entry.find(key);
            // Fractions, text and nested values count as absent; unsigned numbers pass, since the
            // library counts them as integers.
            if (v == entry.end() || !v->is_number_integer()) continue;
            // Values above the signed range are held at its top: 18446744073709551615 becomes
            // 9223372036854775807, where a plain conversion to int64_t would give -1.
            e[key] = v->is_number_unsigned() &&
                             v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                         ? INT64_MAX
                         : v->get<std::int64_t>();
        }
        out.push_back(std::move(e));
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(ContainerHeader, ReaderTable) {
    // magic_len is compared only when ok is true, so the refused cases carry 0.
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        int magic_len;
    };
    std::string big_len = prefix("ORXBK2S1", 2, MAX_HEADER_LEN + 1) + kStreamJson;
    // ORXBKUP10 begins with the shorter magic ORXBKUP1, so the reader must tell them apart: taken
    // as the short one, the final 0 would be read as the first byte of the version.
    std::vector<Case> cases = {
        {"stream", container("ORXBK2S1", 2, kStreamJson), true, 8},
        {"legacy 8", container("ORXBKUP1", 1, kLegacyJson), true, 8},
        {"legacy 9", container("ORXBKUP10", 1, kLegacyJson), true, 9},
        {"version 0", container("ORXBK2S1", 0, kStreamJson), false, 0},
        {"version 7 accepted", container("ORXBK2S1", 7, kStreamJson), true, 8},
        {"length 0", prefix("ORXBK2S1", 2, 0) + kStreamJson, false, 0},
        {"length above the limit", big_len, false, 0},
        {"short header", prefix("ORXBK2S1", 2, 500) + kStreamJson, false, 0},
        {"unknown magic", container("ORXBK3S1", 2, kStreamJson), false, 0},
        {"short prefix", "ORXBK2S1\x00", false, 0},
        {"array json", container("ORXBK2S1", 2, "[1, 2]"), false, 0},
        {"missing salt",
         container("ORXBK2S1", 2, R"({"format": "stream_v2", "nonce_prefix_b64": "AA=="})"), false,
         0},
        {"stream with iv only",
         container("ORXBK2S1", 2,
                   R"({"format": "stream_v2", "salt_b64": "AA==", "iv_b64": "AA=="})"),
         false, 0},
        {"legacy without iv", container("ORXBKUP1", 1, R"({"salt_b64": "AA=="})"), false, 0},
        {"invalid utf-8",
         container(
             "ORXBK2S1", 2,
             "{\"format\": \"stream_v2\", \"salt_b64\": \"\xff\", \"nonce_prefix_b64\": \"\"}"),
         false, 0},
        {"not json", container("ORXBK2S1", 2, "{nope"), false, 0},
        {"empty file", "", false, 0},
    };
    test::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp / "c.orxh";
        test::write_file(path, c.bytes);
        // Each case goes through the file reader and the in-memory parser, which must come to the
        // same verdict.
        auto rec = read_container_header(path);
        auto mem = parse_container_header(
            ByteView(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        ASSERT_EQ(rec.has_value(), c.ok);
        ASSERT_EQ(mem.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(rec->magic_len, c.magic_len);
            // These containers end with their header, so the payload would start exactly at the
            // end of the bytes.
            EXPECT_EQ(rec->payload_offset(), static_cast<std::uint64_t>(c.bytes.size()));
            // Two bytes of version and four of length follow the magic, so the JSON starts at
            // magic_len + 6: at 14 for ORXBK2S1 and at 15 for ORXBKUP10.
            EXPECT_EQ(std::string(rec->header_raw.begin(), rec->header_raw.end()),
                      c.bytes.substr(static_cast<std::size_t>(c.magic_len) + 6));
        }
    }
}

TEST(ContainerHeader, KnownMembersAndManifestEntriesAreKept) {
    struct Case {
        std::string body;
        std::string whole;  // the fields, as JSON
    };
    // A known member keeps a plain value as it is but loses the contents of a nested one:
    // "manifest": 7 stays 7, while "iterations": {"a": [1]} becomes {}. Names that match inside an
    // unknown member, as in "x": {"manifest": [1]}, do not count.
    const std::vector<Case> cases = {
        {R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [{"path": "a", "size": 1, "mtime": 2}, {"path": "b/\u00e9", "size": 18446744073709551615, "mtime": -3}]})",
         R"({"format":"stream_v2","salt_b64":"AA==","nonce_prefix_b64":"AA==","manifest":[{"path":"a","size":1,"mtime":2},{"path":"b/é","size":18446744073709551615,"mtime":-3}]})"},
        // A repeated name keeps its last value at its first place; unknown members are passed over.
        {R"({"salt_b64": "x", "format": "stream_v2", "manifest": {"nested": [[], {}, [1, [2]]]}, "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "n": null, "t": true, "f": 1.5e300})",
         R"({"salt_b64":"AA==","format":"stream_v2","manifest":{},"nonce_prefix_b64":"AA=="})"},
        {R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "x": {"manifest": [1]}, "manifest": 7, "y": [{"manifest": 2}], "iterations": {"a": [1]}})",
         R"({"format":"stream_v2","salt_b64":"AA==","nonce_prefix_b64":"AA==","manifest":7,"iterations":{}})"},
        {R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [], "manifest": [1, 2]})",
         R"({"format":"stream_v2","salt_b64":"AA==","nonce_prefix_b64":"AA==","manifest":[]})"},
        // Of an entry, only its three members; entries holding none of them are left out.
        {R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [{"path": "a", "x": {"deep": [1]}, "size": 1}, {}, 3, [1], {"q": 1}, {"path": ["z"]}, {"mtime": 5, "mtime": 6}]})",
         R"({"format":"stream_v2","salt_b64":"AA==","nonce_prefix_b64":"AA==","manifest":[{"path":"a","size":1},{"path":[]},{"mtime":6}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string bytes = container("ORXBK2S1", 2, c.body);
        const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto whole = parse_container_header(view);
        const auto light = parse_container_header(view, HeaderContent::WithoutManifest);
        ASSERT_TRUE(whole);
        ASSERT_TRUE(light);
        // Comparing the dumped text checks the order of the members as well as their values.
        EXPECT_EQ(whole->fields.dump(), c.whole);
        // Both lighter readings should give the full fields minus the manifest, so their
        // expectation is derived from the same text.
        Json expected = Json::parse(c.whole);
        expected.erase("manifest");
        EXPECT_EQ(light->fields.dump(), expected.dump());
        // Leaving the manifest out of the fields must not shorten the raw header, which keeps the
        // bytes as they were read.
        EXPECT_EQ(light->header_raw, whole->header_raw);
        // The table holds what the tree holds, by the listing's rules.
        const auto table = parse_container_header(view, HeaderContent::Table);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->fields.dump(), expected.dump());
        EXPECT_EQ(table_as_json(table->manifest), tree_as_table_json(whole->fields));
        // The table is filled only when asked for; the full reading keeps its manifest in fields
        // and the light one keeps none.
        EXPECT_TRUE(whole->manifest.empty());
        EXPECT_TRUE(light->manifest.empty());
    }
    // Whatever is wrong inside the manifest still makes the header unreadable.
    for (
        const std::string body :
        {R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", "manifest": [{"path": "\ud800"}, ]})",
         "{\"format\": \"stream_v2\", \"salt_b64\": \"AA==\", \"nonce_prefix_b64\": \"AA==\", "
         "\"manifest\": [\"\xff\"]}"}) {
        const std::string bytes = container("ORXBK2S1", 2, body);
        const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // A reading that drops the manifest still has to parse through it, or the three would
        // disagree on which headers are valid.
        EXPECT_FALSE(parse_container_header(view, HeaderContent::WithoutManifest)) << body;
        EXPECT_FALSE(parse_container_header(view, HeaderContent::Table)) << body;
        EXPECT_FALSE(parse_container_header(view)) << body;
    }
}

// A comma is written before extra, so it must hold at least one member. As it comes last, a name
// repeated in it overrides the value given here.
std::string stream_body(const std::string& extra) {
    return R"({"format": "stream_v2", "salt_b64": "AA==", "nonce_prefix_b64": "AA==", )" + extra +
           "}";
}

// The bytes are gone once this returns, so the callers depend on the record owning its fields and
// its raw header.
std::optional<HeaderRecord> parse_body(const std::string& body) {
    const std::string bytes = container("ORXBK2S1", 2, body);
    return parse_container_header(
        ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ContainerHeader, NestingIsBounded) {
    // The arrays sit inside the header object, so nested(63) is 64 levels deep and the deepest
    // accepted, while nested(64) makes 65.
    const auto nested = [](std::size_t depth) {
        return stream_body("\"x\": " + std::string(depth, '[') + std::string(depth, ']'));
    };
    // The header object is the first level.
    EXPECT_TRUE(parse_body(nested(63)));
    EXPECT_FALSE(parse_body(nested(64)));
    // Depths that could exhaust the stack of a parser that recursed once per level without a
    // limit.
    EXPECT_FALSE(parse_body(nested(60000)));
    // The limit also holds inside a manifest entry, in a place where only text would be kept.
    EXPECT_FALSE(parse_body(stream_body("\"manifest\": [{\"path\": " + std::string(100000, '[') +
                                        std::string(100000, ']') + "}]")));
}

TEST(ContainerHeader, ManyMembersCostOnlyWhatIsKept) {
    // Members nobody reads and manifest entries without content are passed
    // over, not stored: 200000 of each leave the fields as small as ever.
    std::string extra;
    // Each name is different, so a reader that stored unknown members would end up with 200000 of
    // them.
    for (int i = 0; i < 200000; ++i) extra += "\"k" + std::to_string(i) + "\": {}, ";
    extra += "\"manifest\": [";
    for (int i = 0; i < 200000; ++i) extra += "{}, ";
    extra += "{\"path\": \"a\"}]";
    const auto rec = parse_body(stream_body(extra));
    ASSERT_TRUE(rec);
    // The three members from stream_body and the manifest.
    EXPECT_EQ(rec->fields.size(), 4u);
    EXPECT_EQ(rec->fields["manifest"].dump(), R"([{"path":"a"}])");
}

TEST(ContainerHeader, NamesThatAreNotUtf8RoundTrip) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string json;
    };
    const Case cases[] = {
        {"ascii", "a b.txt", "\"a b.txt\""},
        {"utf-8 kept raw", "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"lone 0xFF", "\xff", "\"\\udcff\""},
        {"bad continuation", "\xc3(", "\"\\udcc3(\""},
        {"overlong", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
        {"encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
        {"cut sequence", "a\xe2\x82", "\"a\\udce2\\udc82\""},
        {"escapes", "q\"\\\n\x01\t", "\"q\\\"\\\\\\n\\u0001\\t\""},
        // Code points that stand in for bytes while parsing stay themselves.
        {"plane 16 kept", "\xf4\x8f\xbf\xbf\xff\xf4\x8f\xbe\x80",
         "\"\xf4\x8f\xbf\xbf\\udcff\xf4\x8f\xbe\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string json;
        append_json_name(json, c.bytes);
        EXPECT_EQ(json, c.json);
        // The name appears in two entries and in source, so decoding is checked inside and outside
        // the manifest; the second entry has no size, to show that it does not inherit the first
        // one's.
        const auto rec = parse_body(stream_body("\"manifest\": [{\"path\": " + json +
                                                ", \"size\": 1}, {\"path\": " + json +
                                                "}], \"source\": " + json));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->fields["manifest"][0]["path"].get<std::string>(), c.bytes);
        EXPECT_EQ(rec->fields["manifest"][1]["path"].get<std::string>(), c.bytes);
        EXPECT_EQ(rec->fields["source"].get<std::string>(), c.bytes);
        // parse_body does not hand back its input, so the container is built again from the raw
        // header before the table reader gets it.
        const std::string bytes =
            container("ORXBK2S1", 2, std::string(rec->header_raw.begin(), rec->header_raw.end()));
        const auto table = parse_container_header(view_of(bytes), HeaderContent::Table);
        ASSERT_TRUE(table);
        ASSERT_EQ(table->manifest.size(), 2u);
        EXPECT_EQ(table->manifest.path(0), c.bytes);
        EXPECT_EQ(table->manifest.size_of(0), 1);
        EXPECT_EQ(table->manifest.path(1), c.bytes);
        EXPECT_EQ(table->manifest.size_of(1), std::nullopt);
    }
    // An escaped pair stays the character it names; other lone surrogates stay refused.
    auto pair = parse_body(stream_body(R"("manifest": [{"path": "\udbff\udfff\udcff"}])"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->fields["manifest"][0]["path"].get<std::string>(), "\xf4\x8f\xbf\xbf\xff");
    EXPECT_FALSE(parse_body(stream_body(R"("manifest": [{"path": "\udc7f"}])")));
    EXPECT_FALSE(parse_body(stream_body(R"("manifest": [{"path": "\ud800x"}])")));
}

TEST(ContainerHeader, LengthAtTheLimitIsAccepted) {
    // 50000000 bytes: a JSON object padded with blanks.
    std::string json = kStreamJson;
    // JSON allows blanks after the closing brace, so the padded text is still one valid object.
    // The size is spelled out instead of taken from MAX_HEADER_LEN, so lowering that constant
    // below it makes this test fail.
    json.resize(50000000, ' ');
    test::TempDir tmp;
    test::write_file(tmp / "big.orxh", container("ORXBK2S1", 2, json));
    auto rec = read_container_header(tmp / "big.orxh");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->header_len, 50000000u);
}

// Pins the exact text: one space after each colon and comma, members in the order they were added,
// and UTF-8 written raw. The entries have the layout that WrittenLayoutReadsAsTheGeneralParserDoes
// treats as the writer's, so the two tests should change together.
TEST(ContainerHeader, SerializerWritesTheOneLineForm) {
    Json j = Json::object();
    j["version"] = 2;
    j["source"] = "/home/zoé/\"q\"\\\n";
    j["manifest"] = Json::array({Json::object({{"path", "été.txt"}, {"size", 3}, {"mtime", 17}}),
                                 Json::object({{"path", "b"}, {"size", 0}, {"mtime", 0}})});
    j["empty"] = Json::array();
    EXPECT_EQ(
        serialize_header(j),
        "{\"version\": 2, \"source\": \"/home/zoé/\\\"q\\\"\\\\\\n\", \"manifest\": "
        "[{\"path\": \"été.txt\", \"size\": 3, \"mtime\": 17}, {\"path\": \"b\", \"size\": 0, "
        "\"mtime\": 0}], \"empty\": []}");
    // A name that is not UTF-8 cannot break the header.
    Json bad = Json::object({{"path", std::string("a\xff")}});
    // The stray byte becomes U+FFFD and is lost, unlike with append_json_name, whose escape can be
    // turned back into the byte.
    EXPECT_EQ(serialize_header(bad), "{\"path\": \"a\xef\xbf\xbd\"}");
}

TEST(ContainerHeader, WholeNumberTable) {
    struct Case {
        Json value;
        std::optional<std::int64_t> expect;  // absent: raises
    };
    // A number loses its fraction, so 12.9 gives 12, but text must itself be a whole number: " 42
    // " passes with its blanks and "1.5" is refused.
    std::vector<Case> cases = {
        {300000, 300000},
        {"300000", 300000},
        {" 42 ", 42},
        {12.9, 12},
        {-5, -5},
        {"abc", std::nullopt},
        {nullptr, std::nullopt},
        {"1.5", std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // None of the cases expects 7, the fallback passed below, so a fallback returned in place
        // of a value would show up.
        Json fields = Json::object({{"iterations", c.value}});
        if (c.expect)
            EXPECT_EQ(header_whole_number(fields, "iterations", 7), *c.expect);
        else
            EXPECT_THROW((void)header_whole_number(fields, "iterations", 7), ValueError);
    }
    // The fallback applies when the member is missing; a null that is present raises, as the table
    // above shows.
    EXPECT_EQ(header_whole_number(Json::object(), "iterations", 7), 7);
}

// Table cases the tree cases above do not reach: repeated and mistyped
// members of an entry, repeated manifests.
TEST(ContainerHeader, TableKeepsTheLastValueOfEachMember) {
    // The manifest text is spliced in right after the member's name, so a case can close its array
    // and go on with a second manifest member.
    struct Case {
        const char* manifest;
        const char* table;  // as table_as_json writes it
    };
    // The last value counts even when its type is wrong: a path given as "a" and then as 3 leaves
    // the entry without a text path, so it is dropped, and a size of 1 followed by "2" is absent.
    // Likewise a later manifest replaces an earlier one, and 7 leaves the table empty. An empty
    // path is still text and keeps its entry.
    const Case cases[] = {
        {R"([{"path": "a", "path": "bb"}])", R"([{"path":"bb"}])"},
        {R"([{"path": "a", "path": 3}, {"path": "c"}])", R"([{"path":"c"}])"},
        {R"([{"path": "a", "path": {"x": ["y"]}}, {"path": "c"}])", R"([{"path":"c"}])"},
        {R"([{"path": 3, "path": "a"}])", R"([{"path":"a"}])"},
        {R"([{"size": 1, "path": "a", "size": "2", "mtime": 1.5}])", R"([{"path":"a"}])"},
        {R"([{"size": [1], "mtime": -4, "path": "a", "size": 7}])",
         R"([{"path":"a","size":7,"mtime":-4}])"},
        {R"([{"path": "a", "size": 18446744073709551615}])",
         R"([{"path":"a","size":9223372036854775807}])"},
        {R"([{"path": "a"}], "manifest": [{"path": "b"}])", R"([{"path":"b"}])"},
        {R"([{"path": "a"}], "manifest": 7)", R"([])"},
        {R"([{"path": "a"}], "manifest": {"path": "z"})", R"([])"},
        {R"([[{"path": "a"}], {"x": {"path": "b"}}, {"path": ""}])", R"([{"path":""}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        const std::string bytes =
            container("ORXBK2S1", 2, stream_body(std::string("\"manifest\": ") + c.manifest));
        const auto rec = parse_container_header(view_of(bytes), HeaderContent::Table);
        ASSERT_TRUE(rec);
        EXPECT_EQ(table_as_json(rec->manifest), c.table);
        // In this reading the manifest is found in the table alone, even when its last value was a
        // plain number.
        EXPECT_FALSE(rec->fields.contains("manifest"));
    }
}

// A manifest as the writer makes it, read back by both readers entry for entry.
TEST(ContainerHeader, LargeManifestRoundTrips) {
    std::vector<test::ManifestRow> rows;
    constexpr int kEntries = 20000;
    for (int i = 0; i < kEntries; ++i) {
        std::string path = "dossier " + std::to_string(i % 97) + "/fichier-" + std::to_string(i);
        // Twenty of the paths, 7, 1007 and so on up to 19007, get a stray byte, an accented
        // letter, a quote and a backslash, so the round trip also passes through the escaping.
        if (i % 1000 == 7) path += "\xff\xc3\xa9\"\\";
        // Size and mtime grow with i, so a value attached to the wrong entry would not match.
        rows.push_back({path, i * 37LL, 1700000000LL + i});
    }
    const test::ManifestOf m = test::manifest_of(rows);
    internal::HeaderFields h;
    h.backup_id = "id";
    h.created_at = "2026-01-01T00:00:00";
    h.timestamps =
        Json::object({{"created_at_local", "l"}, {"created_at_utc", "u"}, {"created_at_epoch", 1}});
    h.source = "/src";
    h.salt = Bytes(16, 1);
    // The text comes from the writer's own function and not from a literal, so a change in how it
    // lays out the manifest is tested against both readers at once.
    const std::string text = internal::stream_header_text(h, Bytes(8, 2), m.files, m.manifest);
    const std::string bytes = container("ORXBK2S1", 2, text);
    const auto table = parse_container_header(view_of(bytes), HeaderContent::Table);
    const auto whole = parse_container_header(view_of(bytes));
    ASSERT_TRUE(table);
    ASSERT_TRUE(whole);
    ASSERT_EQ(table->manifest.size(), rows.size());
    // Compared by position, because the table must keep the order in which the entries were
    // written.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(table->manifest.path(i), rows[i].path) << i;
        ASSERT_EQ(table->manifest.size_of(i), rows[i].size) << i;
        ASSERT_EQ(table->manifest.mtime_of(i), rows[i].mtime) << i;
    }
    EXPECT_EQ(table_as_json(table->manifest), tree_as_table_json(whole->fields));
    EXPECT_EQ(table->fields["files_count"], kEntries);
}

// Shapes that cost the reader most per byte: the table stays within a small
// multiple of the header's length, and the tree reader refuses headers past
// its own limit, which the table reader still reads.
// The manifest as the writer lays it out is read by a quick path of its own,
// anything else by the general parser: both must read every header alike. The
// tree reader, which always takes the general way, is the reference.
TEST(ContainerHeader, WrittenLayoutReadsAsTheGeneralParserDoes) {
    // The source value contains the text of a manifest member behind escaped quotes, to catch a
    // reader that looks for the manifest by its text without regard to strings.
    const std::string head =
        R"({"format": "stream_v2", "source": "/a, \"manifest\": [b", "salt_b64": "AA==", )"
        R"("nonce_prefix_b64": "AA==", "files_count": 2)";
    const std::string a = R"({"path": "a/b", "size": 1, "mtime": 2})";
    const std::string b = R"({"path": "c", "size": 3, "mtime": 4})";
    struct Case {
        const char* name;
        std::string body;
    };
    // The first group follows the layout exactly; each later case departs from it somewhere, often
    // only after a good entry, so the quick path must give way without leaving behind what it has
    // read. Eighteen digits always fit a signed 64-bit number, while nineteen may not, which is
    // why the longer number is listed with the second group.
    const Case cases[] = {
        // As the writer lays it out.
        {"two entries", head + ", \"manifest\": [" + a + ", " + b + "]}"},
        {"empty", head + ", \"manifest\": []}"},
        {"names", head + R"(, "manifest": [{"path": "é/ü \u00e9 \" \\ \/ \t", "size": 0, )"
                         R"("mtime": -1700000000}, {"path": "\udcff\udc80x\udcc3", "size": )"
                         R"(999999999999999999, "mtime": -999999999999999999}]})"},
        {"plane 16 raw and escaped",
         head + ", \"manifest\": [{\"path\": \"\xf4\x8f\xbe\x80|\\udcfe\", \"size\": 5, "
                "\"mtime\": 6}, {\"path\": \"\xf4\x8f\xbf\xbf\", \"size\": 7, \"mtime\": 8}]}"},
        // Near the layout: the general parser decides.
        {"19 digits", head + R"(, "manifest": [{"path": "a", "size": 1234567890123456789, )"
                             R"("mtime": 0}]})"},
        {"above int64", head + R"(, "manifest": [{"path": "a", "size": 99999999999999999999, )"
                               R"("mtime": 0}]})"},
        {"fraction", head + R"(, "manifest": [{"path": "a", "size": 1.5, "mtime": 0}]})"},
        {"exponent", head + R"(, "manifest": [{"path": "a", "size": 1e3, "mtime": 0}]})"},
        {"minus zero", head + R"(, "manifest": [{"path": "a", "size": -0, "mtime": 0}]})"},
        {"leading zero", head + R"(, "manifest": [{"path": "a", "size": 01, "mtime": 0}]})"},
        {"member added", head + R"(, "manifest": [{"path": "a", "size": 1, "mtime": 2, "x": 3}]})"},
        {"member again", head + R"(, "manifest": [{"path": "a", "size": 1, "mtime": 2}, )"
                                R"({"path": "b", "size": 1, "mtime": 2, "path": "c"}]})"},
        {"members reordered", head + R"(, "manifest": [{"size": 1, "path": "a", "mtime": 2}]})"},
        {"mtime missing", head + R"(, "manifest": [{"path": "a", "size": 1}]})"},
        {"no spaces", head + R"(, "manifest": [{"path":"a","size":1,"mtime":2}]})"},
        {"entry not an object", head + ", \"manifest\": [" + a + ", 5, " + b + "]}"},
        {"space at the end", head + ", \"manifest\": [" + a + "]} "},
        {"text after", head + ", \"manifest\": [" + a + "]}x"},
        {"member after", head + ", \"manifest\": [" + a + "], \"files_count\": 1}"},
        {"manifest twice", head + ", \"manifest\": [" + a + "], \"manifest\": [" + b + "]}"},
        {"nested first", head + ", \"x\": {\"manifest\": [" + a + "]}, \"manifest\": [" + b + "]}"},
        {"nested only", head + ", \"x\": {\"manifest\": [" + a + "]}}"},
        {"control character", head + ", \"manifest\": [{\"path\": \"a\x01\", \"size\": 1, "
                                     "\"mtime\": 2}]}"},
        {"not UTF-8", head + ", \"manifest\": [{\"path\": \"a\xff\", \"size\": 1, \"mtime\": 2}]}"},
        {"bad escape", head + R"(, "manifest": [{"path": "a\q", "size": 1, "mtime": 2}]})"},
        {"lone high surrogate", head + R"(, "manifest": [{"path": "\ud800", "size": 1, )"
                                       R"("mtime": 2}]})"},
        {"cut short", head + ", \"manifest\": [" + a + ", " + b.substr(0, 20)},
        {"head broken", R"({"format": "stream_v2", "salt_b64": , "manifest": [)" + a + "]}"},
        {"head not an object", R"(["salt_b64", "manifest": [)" + a + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = container("ORXBK2S1", 2, c.body);
        const auto whole = parse_container_header(view_of(bytes));
        const auto table = parse_container_header(view_of(bytes), HeaderContent::Table);
        const auto bare = parse_container_header(view_of(bytes), HeaderContent::WithoutManifest);
        // Some of these bodies are not valid JSON, such as a size of 01, so the readings are
        // required to agree with the reference and not to succeed.
        ASSERT_EQ(table.has_value(), whole.has_value());
        ASSERT_EQ(bare.has_value(), whole.has_value());
        // When the reference refuses the header, the two agreements above are the whole check and
        // there is nothing to compare.
        if (!whole) continue;
        EXPECT_EQ(table_as_json(table->manifest), tree_as_table_json(whole->fields));
        Json fields = whole->fields;
        fields.erase("manifest");
        // The reference has its manifest removed first, so that the other two readings must match
        // it in everything else.
        EXPECT_EQ(table->fields, fields);
        EXPECT_EQ(bare->fields, fields);
        EXPECT_TRUE(bare->manifest.empty());
    }
}

TEST(ContainerHeader, HostileManifestShapesStayBounded) {
    struct Case {
        const char* name;
        std::string entry;
    };
    const Case cases[] = {
        {"empty paths", R"({"path":""},)"},
        {"escaped bytes", R"({"path":"\udcff"},)"},
        {"repeated path", R"({"path":"abcdefgh","path":"abcdefgh","path":"x"},)"},
        {"numbers only", R"({"size":1,"mtime":2},)"},
        {"nested", R"([[[[{"path":"a"}]]]],)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list;
        // As many entries as fit in about two million bytes: {"path":""}, takes 12, which gives
        // 166666 of them.
        const std::size_t count = 2000000 / c.entry.size();
        list.reserve(count * c.entry.size() + 16);
        for (std::size_t i = 0; i < count; ++i) list += c.entry;
        // This entry carries no comma, so it closes the list validly, and finding it last shows
        // that the reader went through the whole list.
        list += R"({"path":"end"})";
        const std::string body = stream_body("\"manifest\": [" + list + "]");
        const auto rec =
            parse_container_header(view_of(container("ORXBK2S1", 2, body)), HeaderContent::Table);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->manifest.path(rec->manifest.size() - 1), "end");
        // For the 12-byte entries with an empty path this allows about 48 bytes each, so a larger
        // fixed cost per entry would break the bound.
        EXPECT_LE(rec->manifest.memory_bytes(), 4 * body.size());
    }

    // One header past the tree reader's limit.
    std::string body = stream_body(R"("manifest": [{"path": "a", "size": 1}], "pad": ")");
    body.pop_back();  // the closing "}"
    // Fills the open pad string up to one byte short of the limit; the closing quote and brace
    // then bring the body to one byte over it.
    body.resize(std::size_t{MAX_TREE_HEADER_LEN} - 1, 'p');
    body += "\"}";
    ASSERT_EQ(body.size(), std::size_t{MAX_TREE_HEADER_LEN} + 1);
    const std::string bytes = container("ORXBK2S1", 2, body);
    // The size limit belongs to the full tree alone: the table and the reading without a manifest
    // must still accept the same bytes.
    EXPECT_FALSE(parse_container_header(view_of(bytes)));
    const auto table = parse_container_header(view_of(bytes), HeaderContent::Table);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->manifest.size(), 1u);
    EXPECT_EQ(table->manifest.path(0), "a");
    EXPECT_TRUE(parse_container_header(view_of(bytes), HeaderContent::WithoutManifest));
}

}  // namespace
}  // namespace vdr
