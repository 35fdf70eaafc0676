/*
 * Runs backup verification with the VDR_DEBUG_HDR switch set in different ways, checks the lines
 * it prints, and then tests the legacy_diag helpers on their own. The fixture's verify() sets the
 * switch, runs one verification under console capture and returns the result, the stored error
 * word and the lines. debug_bodies() strips the prefix and find_body() locates a line by how it
 * begins. Order checks restart the search one past the last match, so a line that comes too early
 * counts as missing. kFailureOrder is the shared reference: the wrong-password test walks the
 * whole of it, the right-password test only its first 21 entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "backup_core/legacy/legacy_diag_scan.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/legacy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

using test::LegacyContainerSpec;
using test::TempDir;

// The trailing space belongs to the prefix, so a body starts directly at its text. A line without
// the exact prefix is dropped by debug_bodies(), which is why two tests also compare the count of
// bodies with the count of raw lines.
constexpr std::string_view kPrefix = "[VDR_DEBUG] ";
constexpr const char* kWrongPassword = "not the right password";

// Line bodies after the diagnostics prefix, other lines dropped.
std::vector<std::string> debug_bodies(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(kPrefix, 0) == 0) out.push_back(l.substr(kPrefix.size()));
    return out;
}

bool starts_with(const std::string& s, std::string_view p) {
    // With start position 0, rfind can match at index 0 only, so this is a prefix test that does
    // not scan the rest of the string.
    return s.rfind(p, 0) == 0;
}

// Index of the first body at or after `from` that begins with `prefix`.
std::optional<std::size_t> find_body(const std::vector<std::string>& bodies,
                                     std::string_view prefix, std::size_t from = 0) {
    // A `from` at or past the end skips the loop and gives nullopt, so callers may pass "last
    // match + 1" even when the last match was the final body.
    for (std::size_t i = from; i < bodies.size(); ++i)
        if (starts_with(bodies[i], prefix)) return i;
    return std::nullopt;
}

// A deterministic container whose header holds a JSON-escaped line break right
// before its end, so that the JSON-end search hits inside the header and every
// group has something to show.
LegacyContainerSpec probing_spec() {
    LegacyContainerSpec spec;
    // Fixed salt and nonce bytes make the field dump predictable: 16 bytes of 0x11 and 12 bytes of
    // 0x22 are the hex heads that kFailureOrder spells out. Changing them here means changing
    // those two entries too.
    spec.salt = Bytes(SALT_LEN, 0x11);
    spec.iv = Bytes(GCM_IV_LEN, 0x22);
    // The second path ends in a brace and a real line break. JSON stores that break as a backslash
    // and an n, so the header contains the three characters }\n that the JSON-end search looks
    // for. Without this path the lines that depend on a guessed payload offset would have nothing
    // to report.
    spec.manifest_paths = {"notes/a.txt", "notes/close}\n"};
    return spec;
}

class LegacyDiagnostics : public ::testing::Test {
  protected:
    // Snapshot of one verification, copied out while the capture and the core still exist.
    // `stored` is the core's last_verify_error, kept apart from `result` because the two can
    // differ.
    struct Run {
        Result result;
        std::optional<std::string> stored;
        std::vector<std::string> lines;
    };

    Run verify(const std::string& path, const std::string& password, const char* flag) {
        // Declaration order matters: the switch is set before the core exists, and the capture
        // starts after the core is built, so output from its construction is not counted.
        // Destruction runs in reverse, so the capture ends before the switch is put back.
        test::ScopedEnv env("VDR_DEBUG_HDR", flag);
        BackupImpl core(std::make_shared<BackupManager>(dir_ / "backups.json"));
        ScopedConsoleCapture console;
        Result r = core.verify_backup_detailed(path, password);
        return {r, core.last_verify_error, console.lines()};
    }

    TempDir dir_;
};

// Diagnostics may only add output. Six inputs cover success, wrong password, no ciphertext, a file
// of just 8 bytes, a missing file and an empty password, and for each one the result and the
// stored word must be the same with the switch off, "0" or "1".
TEST_F(LegacyDiagnostics, FlagOffPrintsNothingAndChangesNoResult) {
    const LegacyContainerSpec spec = probing_spec();
    const std::string good = dir_ / "good.orxh";
    test::write_legacy_container(good, spec);
    LegacyContainerSpec empty = spec;
    // An empty plaintext leaves a container with a header and a tag but no ciphertext byte, which
    // verification rejects for its own reason.
    empty.plaintext.clear();
    const std::string no_ct = dir_ / "no_ct.orxh";
    test::write_legacy_container(no_ct, empty);
    const std::string short_file = dir_ / "short.orxh";
    test::write_file(short_file, "ORXBKUP1");
    struct Row {
        std::string path;
        std::string password;
    };
    const std::vector<Row> rows = {{good, spec.password},
                                   {good, kWrongPassword},
                                   {no_ct, spec.password},
                                   {short_file, spec.password},
                                   {dir_ / "missing.orxh", spec.password},
                                   {good, ""}};
    for (const Row& row : rows) {
        const Run off = verify(row.path, row.password, nullptr);
        const Run zero = verify(row.path, row.password, "0");
        const Run on = verify(row.path, row.password, "1");
        EXPECT_TRUE(off.lines.empty()) << row.path;
        EXPECT_TRUE(zero.lines.empty()) << row.path;
        // Guards against an empty success: if the switch did nothing at all, the two checks above
        // would still pass.
        EXPECT_FALSE(on.lines.empty()) << row.path;
        EXPECT_EQ(off.result, on.result) << row.path;
        EXPECT_EQ(off.stored, on.stored) << row.path;
        EXPECT_EQ(zero.result, on.result) << row.path;
    }
}

// The switch is compared as exact text. "true" and "TRUE" turn it on but "True" does not, and " 1"
// fails because the space is not trimmed away.
TEST_F(LegacyDiagnostics, OnlyTheExactSwitchValuesTurnThemOn) {
    const LegacyContainerSpec spec = probing_spec();
    const std::string path = dir_ / "c.orxh";
    test::write_legacy_container(path, spec);
    // The wrong password is used because a failed tag check prints the most groups, so an
    // accidental match of one of these values could not go unnoticed.
    for (const char* value : {"True", "on", "ON", "y", "2", " 1", ""})
        EXPECT_TRUE(verify(path, kWrongPassword, value).lines.empty()) << "'" << value << "'";
    // Here the prefixed bodies are counted and not the raw lines, so some other console message
    // could not make the check pass.
    for (const char* value : {"1", "true", "TRUE", "yes", "YES"})
        EXPECT_FALSE(debug_bodies(verify(path, kWrongPassword, value).lines).empty()) << value;
}

// Every group's lines, in the order the verifier prints them after a failed tag check.
const std::vector<std::string_view> kFailureOrder = {
    "verify_backup_detailed() ENTER",
    "v72_backup_path_repr=",
    "v72_backup_path_str=",
    "v72_backup_path_norm=",
    "v72_exists_str=",
    "HEAD16=",
    "v67_apply_payload_off=",
    "v69_stripped_appended_tag_explicit=True",
    "v70b_aad_probe_start=True",
    "v71_file_size=",
    "v71_first64_hex=",
    "v71_pos_salt=",
    "v71_tag_at_end=",
    "v70b_tag_at_end=",
    "v70b_have_key=True have_iv=True have_ct=True",
    "v70b_decrypt_FAIL=aad_None",
    "v70b_decrypt_FAIL=aad_empty",
    "v70b_decrypt_FAIL=aad_header12",
    "v70b_decrypt_FAIL=aad_prefix_0_off",
    "v70b_decrypt_FAIL=aad_prefix_12_off",
    "v70b_decrypt_best=None",
    "v71c_file_size=",
    "v71c_first64_hex=",
    "v71c_pos_salt=",
    "v71c_tag_at_end=",
    "v66_file_size=",
    "v66_pre_tag_nonprint_ratio=",
    "v66_pre_tag_hex=",
    "v66_candidate_off=",
    "v66_boundary_pre_ascii=",
    "v66_boundary_post_hex=",
    "v66_ct_len=",
    "boundary_file_size=",
    "payload_boundary_guess_off=",
    "boundary_pre_ascii=",
    "boundary_post_hex=",
    "candidate_ct_len=",
    "--- LAYOUT FINDER (except InvalidTag) ---",
    "file_size=",
    "idx_salt=",
    "tag_at_end=",
    "LAYOUT_A(tag_then_ct): ct_len=",
    "LAYOUT_B(ct_then_tag_end): ct_len=",
    "--- END LAYOUT FINDER ---",
    "--- FIELDS DUMP (in except InvalidTag) ---",
    "iterations=1000 GCM_TAG_LEN=16",
    "salt_len=16 head=11111111111111111111111111111111",
    "iv_len=12 head=222222222222222222222222",
    "tag_len=16 head=",
    "ciphertext_len=",
    "--- END FIELDS DUMP ---"};

// First line of groups 7 to 11.
constexpr std::size_t kFirstAfterCheck = 21;

// Uses the failure path, the one that runs through all groups. The walk tolerates extra lines
// between two expected ones; it demands that the expected ones are present and in sequence.
TEST_F(LegacyDiagnostics, WrongPasswordPrintsEveryGroupInOrder) {
    const std::string path = dir_ / "c.orxh";
    test::write_legacy_container(path, probing_spec());
    const Run run = verify(path, kWrongPassword, "1");
    EXPECT_EQ(run.result, (Result{false, "auth_failed"}));
    const auto bodies = debug_bodies(run.lines);
    EXPECT_EQ(bodies.size(), run.lines.size()) << "every line carries the prefix";
    std::size_t from = 0;
    for (std::string_view expected : kFailureOrder) {
        auto at = find_body(bodies, expected, from);
        ASSERT_TRUE(at) << "missing or out of order: " << expected << "\n"
                        << ::testing::PrintToString(bodies);
        // Stepping past the match keeps one printed line from satisfying two entries. It also
        // stops a short prefix such as "file_size=" from being looked for in the part already
        // passed.
        from = *at + 1;
    }
}

// A successful check prints the same opening groups and then nothing more. Even with the right
// password the expected lines include five v70b_decrypt_FAIL entries and v70b_decrypt_best=None,
// while the result is ok: the outcome of the probe does not decide the verdict.
TEST_F(LegacyDiagnostics, RightPasswordStopsAfterTheProbe) {
    const std::string path = dir_ / "c.orxh";
    test::write_legacy_container(path, probing_spec());
    const Run run = verify(path, probing_spec().password, "1");
    EXPECT_EQ(run.result, (Result{true, "ok"}));
    const auto bodies = debug_bodies(run.lines);
    std::size_t from = 0;
    for (std::size_t i = 0; i < kFirstAfterCheck; ++i) {
        auto at = find_body(bodies, kFailureOrder[i], from);
        ASSERT_TRUE(at) << kFailureOrder[i];
        from = *at + 1;
    }
    // After the loop `from` is one past the last matched body. If it equals the number of bodies,
    // the v70b_decrypt_best line was the final one printed; any v71c line after it would make the
    // two differ.
    EXPECT_EQ(from, bodies.size()) << "lines after group 6b: " << ::testing::PrintToString(bodies);
}

// Recomputes the guessed payload offset from the container bytes and compares it with what several
// groups print, so the groups must agree on one offset.
TEST_F(LegacyDiagnostics, ShowsTheGuessedPayloadAndTheMatchedPattern) {
    const std::string path = dir_ / "c.orxh";
    const auto c = test::write_legacy_container(path, probing_spec());
    // The JSON-end search lands right after the escaped line break of the header.
    const std::string needle = "}\\n";
    const auto at = std::search(c.bytes.begin(), c.bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(at, c.bytes.end());
    // The payload is taken to start after the pattern, hence the three needle bytes are added. A
    // match at 200 gives off = 203.
    const std::size_t off = static_cast<std::size_t>(at - c.bytes.begin()) + needle.size();
    const std::size_t size = c.bytes.size();

    const auto bodies = debug_bodies(verify(path, kWrongPassword, "1").lines);
    auto v67 = find_body(bodies, "v67_apply_payload_off=");
    ASSERT_TRUE(v67);
    // This length runs to the end of the file and so counts the 16 tag bytes. The v66 and
    // ciphertext_len lines below leave them out: with size 1000 and off 203 the first is 797 and
    // the others are 781.
    EXPECT_TRUE(starts_with(bodies[*v67], "v67_apply_payload_off=" + std::to_string(off) +
                                              " ct_len=" + std::to_string(size - off) +
                                              " nonprint="));
    EXPECT_TRUE(bodies[*v67].ends_with(" tag_at_end=False")) << bodies[*v67];
    EXPECT_TRUE(find_body(bodies, "v70b_tag_at_end=True end=" + std::to_string(size - 16) +
                                      " off=" + std::to_string(off)));
    auto v66 = find_body(bodies, "v66_candidate_off=");
    ASSERT_TRUE(v66);
    // The pattern is printed as a quoted byte literal, in which its single backslash appears
    // doubled. The C++ string has to double each of those again, hence four backslashes in the
    // source.
    EXPECT_TRUE(starts_with(bodies[*v66], "v66_candidate_off=" + std::to_string(off) +
                                              " term=b'}\\\\n' after_nonprint_ratio="))
        << bodies[*v66];
    EXPECT_TRUE(find_body(bodies, "v66_ct_len=" + std::to_string(size - 16 - off) + " head="));
    EXPECT_TRUE(find_body(bodies, "ciphertext_len=" + std::to_string(size - 16 - off) + " head="));
}

// The header carries salt and nonce as base64 text, so a search for their raw bytes finds nothing
// and reports -1. The tag is stored raw as the last 16 bytes, so its position is the file size
// minus 16.
TEST_F(LegacyDiagnostics, RawSaltAndNonceAreNotInTheFileAndTheTagCloses) {
    const std::string path = dir_ / "c.orxh";
    const auto c = test::write_legacy_container(path, LegacyContainerSpec{});
    const std::string tag_pos = std::to_string(c.bytes.size() - 16);
    const auto bodies = debug_bodies(verify(path, kWrongPassword, "1").lines);
    // v71 is printed before the tag check and v71c after it fails; both must describe the file in
    // the same way.
    for (std::string p : {"v71", "v71c"}) {
        EXPECT_TRUE(
            find_body(bodies, p + "_pos_salt=-1 " + p + "_pos_iv=-1 " + p + "_pos_tag=" + tag_pos))
            << p << ::testing::PrintToString(bodies);
        EXPECT_TRUE(find_body(bodies, p + "_tag_at_end=True " + p + "_rfind_tag=" + tag_pos)) << p;
        EXPECT_TRUE(find_body(bodies, p + "_file_size=" + std::to_string(c.bytes.size()))) << p;
    }
    EXPECT_TRUE(find_body(bodies, "idx_salt=-1 idx_iv=-1 idx_tag=" + tag_pos));
}

TEST_F(LegacyDiagnostics, HeadLineDecodesTheFirstBytes) {
    const std::string path = dir_ / "c.orxh";
    const auto c = test::write_legacy_container(path, LegacyContainerSpec{});
    // The expected line fixes bytes 10 and 11 as zero. They are the high half of the big-endian
    // header length, which is zero only for lengths below 65536; a length of 300, for example, is
    // stored as 00 00 01 2c.
    ASSERT_LT(c.header_len, 65536u);
    const auto bodies = debug_bodies(verify(path, kWrongPassword, "1").lines);
    // Bytes 8 to 11: version 00 01, then the high half of the header length, 00 00.
    const std::string expected = "HEAD16=" + legacy_diag::hex(ByteView(c.bytes.data(), 16)) +
                                 " raw8_12=00010000 be32=65536 le32=256 u16ver=1 u16it=0";
    EXPECT_TRUE(find_body(bodies, expected)) << expected << ::testing::PrintToString(bodies);
}

// Ten bytes can be opened and read but do not fill the 16 that the head line shows. Neither that
// line nor a read failure may appear, since the file itself was readable.
TEST_F(LegacyDiagnostics, ShortFileHasNoHeadLine) {
    const std::string path = dir_ / "short.orxh";
    // The explicit length of 10 keeps the zero byte and the byte after it; built from the pointer
    // alone, the string would stop after the 8 letters.
    test::write_file(path, std::string("ORXBKUP1\0\x01", 10));
    const Run run = verify(path, "some password", "1");
    EXPECT_EQ(run.result, (Result{false, "unrecognized_format_or_bad_header"}));
    const auto bodies = debug_bodies(run.lines);
    EXPECT_TRUE(find_body(bodies, "v72_exists_str=True exists_norm=True"));
    EXPECT_FALSE(find_body(bodies, "HEAD16"));
    EXPECT_FALSE(find_body(bodies, "header read failed"));
}

// A missing file gets its path lines and then one line with the read error. The path holds nothing
// to normalise, so the plain and the normalised form are expected to be the same text.
TEST_F(LegacyDiagnostics, MissingFileShowsPathFormsAndTheReadFailure) {
    const std::string path = dir_ / "missing.orxh";
    const Run run = verify(path, "some password", "1");
    EXPECT_EQ(run.result, (Result{false, "file_not_found"}));
    const auto bodies = debug_bodies(run.lines);
    ASSERT_EQ(bodies.size(), run.lines.size());
    const std::vector<std::string> expected = {
        "verify_backup_detailed() ENTER",
        "v72_backup_path_repr='" + path + "'",
        "v72_backup_path_str=" + path,
        "v72_backup_path_norm=" + path,
        "v72_exists_str=False exists_norm=False",
    };
    // The count is checked before indexing, so the loop below cannot run past the end, and it also
    // rules out additional lines.
    ASSERT_EQ(bodies.size(), expected.size() + 1) << ::testing::PrintToString(bodies);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bodies[i], expected[i]);
    EXPECT_TRUE(starts_with(bodies.back(), "header read failed: IoError('")) << bodies.back();
}

// The directory "nowhere" does not exist, so the system cannot resolve the path as given, while
// removing "nowhere/.." as text gives c.orxh, which does exist. Verification must switch to that
// form, report the switch and succeed.
TEST_F(LegacyDiagnostics, PathThatOnlyExistsNormalisedIsReported) {
    test::write_legacy_container(dir_ / "c.orxh", LegacyContainerSpec{});
    // The path under test is relative, so the working directory has to be the one that holds the
    // container.
    test::ScopedCwd cwd(dir_.path());
    const Run run = verify("nowhere/../c.orxh", LegacyContainerSpec{}.password, "1");
    EXPECT_EQ(run.result, (Result{true, "ok"}));
    const auto bodies = debug_bodies(run.lines);
    EXPECT_TRUE(find_body(bodies, "v72_backup_path_repr='nowhere/../c.orxh'"));
    EXPECT_TRUE(find_body(bodies, "v72_backup_path_norm=c.orxh"));
    EXPECT_TRUE(find_body(bodies, "v72_exists_str=False exists_norm=True"));
    EXPECT_TRUE(find_body(bodies, "v72_backup_path_replaced_with_norm=True"));
}

// ---------------------------------------------------------------- building blocks

TEST(LegacyDiagScan, QuotesTextLikeALiteral) {
    struct Row {
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"/tmp/x.orxh", "'/tmp/x.orxh'"},
        {"a'b", "\"a'b\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"tab\there\nnl\r", "'tab\\there\\nnl\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
        {"\xc2\xa0", "'\\xa0'"},
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"bad\xff", "'bad\\udcff'"},
        {"", "''"},
    };
    for (const Row& r : rows) EXPECT_EQ(legacy_diag::quoted_text(r.in), r.out) << r.in;
}

// Follows the same quote rule as text but works byte by byte, so 0xff becomes \xff and nothing is
// decoded as UTF-8. The first two rows are the patterns of the JSON-end search, which hold real
// backslash characters and no control bytes.
TEST(LegacyDiagScan, QuotesBytesLikeALiteral) {
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    struct Row {
        std::string in;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"}\\n", "b'}\\\\n'"},
        {"]\\r\\n", "b']\\\\r\\\\n'"},
        {"a'b", "b\"a'b\""},
        {std::string("\x00\xff\n", 3), "b'\\x00\\xff\\n'"},
    };
    for (const Row& r : rows) EXPECT_EQ(legacy_diag::quoted_bytes(bytes(r.in)), r.out) << r.in;
}

TEST(LegacyDiagScan, ValueForms) {
    EXPECT_EQ(legacy_diag::hex(Bytes{0x00, 0xAB, 0x0f}), "00ab0f");
    EXPECT_EQ(legacy_diag::flag(true), "True");
    EXPECT_EQ(legacy_diag::flag(false), "False");
    // 158 / 256 is 0.6171875, printed with three decimals. Zero keeps its decimals as well, so the
    // width stays the same.
    EXPECT_EQ(legacy_diag::ratio3(158.0 / 256.0), "0.617");
    EXPECT_EQ(legacy_diag::ratio3(0), "0.000");
    // '~' is 0x7e, the last printable ASCII code, and is kept; 0x7f just after it becomes a dot,
    // as do the line break and the zero byte.
    EXPECT_EQ(legacy_diag::ascii_dots(Bytes{'a', '\n', 0x00, '~', 0x7f}), "a..~.");
    const Bytes twenty = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    EXPECT_EQ(legacy_diag::hex(legacy_diag::head16(twenty)), "000102030405060708090a0b0c0d0e0f");
    // The last 16 of 20 bytes start at index 4. Input shorter than 16 is returned whole, as the
    // next check shows, and not padded.
    EXPECT_EQ(legacy_diag::hex(legacy_diag::tail16(twenty)), "0405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(legacy_diag::hex(legacy_diag::tail16(Bytes{1, 2})), "0102");
    EXPECT_EQ(legacy_diag::describe_error(ValueError("x'y")), "ValueError(\"x'y\")");
}

TEST(LegacyDiagScan, NonPrintableRatio) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // Printable are the 95 codes from 0x20 to 0x7e plus tab, carriage return and line feed, 98 in
    // total. That leaves 158 of 256, also the share to expect in uniformly random bytes, which is
    // why a limit of 0.55 can tell ciphertext from text.
    EXPECT_DOUBLE_EQ(legacy_diag::nonprint_ratio(all), 158.0 / 256.0);
    EXPECT_DOUBLE_EQ(legacy_diag::nonprint_ratio(Bytes{'{', '\t', '\r', '\n', ' '}), 0.0);
    // Empty input has to give 0 and not the result of dividing by a length of zero.
    EXPECT_DOUBLE_EQ(legacy_diag::nonprint_ratio(Bytes{}), 0.0);
}

// Imitates a header followed by ciphertext: readable bytes first, then pseudo-random ones. The
// length of `text` is therefore the true boundary that the searches should come near.
Bytes text_then_random(std::string_view text, std::size_t random_len) {
    Bytes b(text.begin(), text.end());
    const std::string r = test::pseudo_random(random_len, 3);
    b.insert(b.end(), r.begin(), r.end());
    return b;
}

// A hit needs a closing brace or bracket, an escaped line break written out as characters, and
// enough mostly non-printable bytes behind it. The offset points past the pattern: {"a": 1} is 8
// characters and \n adds 2, giving 10; [1, 2] is 6 and \r\n adds 4, again 10.
TEST(LegacyDiagScan, JsonEndSearch) {
    struct Row {
        const char* name;
        Bytes data;
        std::optional<std::size_t> offset;
        std::string_view pattern;
    };
    const std::vector<Row> rows = {
        {"escaped_brace", text_then_random("{\"a\": 1}\\n", 2000), 10, "}\\n"},
        {"escaped_bracket_crlf", text_then_random("[1, 2]\\r\\n", 2000), 10, "]\\r\\n"},
        {"plain_json_end", text_then_random("{\"a\": 1}", 2000), std::nullopt, ""},
        {"real_line_break", text_then_random("{\"a\": 1}\n", 2000), std::nullopt, ""},
        {"too_little_after", text_then_random("{\"a\": 1}\\n", 511), std::nullopt, ""},
        {"text_after", Bytes(5000, 'a'), std::nullopt, ""},
    };
    for (const Row& r : rows) {
        auto hit = legacy_diag::json_end_search(r.data, r.data.size());
        // Fatal on purpose: the lines below dereference both optionals and need them to agree on
        // whether there is a hit.
        ASSERT_EQ(hit.has_value(), r.offset.has_value()) << r.name;
        if (!hit) continue;
        EXPECT_EQ(hit->offset, *r.offset) << r.name;
        EXPECT_EQ(hit->pattern, r.pattern) << r.name;
        EXPECT_GE(hit->ratio, 0.55) << r.name;
    }
    // The end position bounds the search and its window.
    const Bytes d = text_then_random("{\"a\": 1}\\n", 2000);
    // The buffer holds 2000 bytes after the pattern in both calls, but only those before the end
    // position count: 500 are too few and 512 are enough. Together with the 511-byte row this pins
    // the minimum at 512.
    EXPECT_FALSE(legacy_diag::json_end_search(d, 10 + 500));
    EXPECT_TRUE(legacy_diag::json_end_search(d, 10 + 512));
}

TEST(LegacyDiagScan, RiseAndBoundarySearches) {
    const Bytes d = text_then_random(std::string(10000, 'a'), 20000);
    // The first 4096-byte window past 0.55 must be about 90 % ciphertext, so it
    // starts a few hundred bytes before the text ends.
    auto rise = legacy_diag::rise_search(d, d.size());
    ASSERT_TRUE(rise);
    // At 9728 a 4096-byte window holds 272 text bytes and 3824 random ones, about 0.617 * 3824 /
    // 4096 = 0.58, above the limit. At 9472 it holds 528 text bytes and reaches only about 0.54.
    EXPECT_EQ(*rise % 256, 0u);
    EXPECT_GT(*rise, 10000u - 4096u);
    EXPECT_LT(*rise, 10000u);
    // Ending at 8000 leaves nothing but letters to look at, so the random part beyond it must not
    // influence the answer.
    EXPECT_FALSE(legacy_diag::rise_search(d, 8000));
    // A file that begins encrypted rises at once: nothing lies before offset 0.
    EXPECT_EQ(legacy_diag::rise_search(Bytes(30000, 0), 30000), 0u);

    // This search works on a grid of 64 and must come closer than the one before: within 1024
    // bytes ahead of the true boundary, which allows the multiples of 64 from 9024 to 9984.
    auto guess = legacy_diag::boundary_guess(d, d.size());
    ASSERT_TRUE(guess);
    EXPECT_EQ(guess->offset % 64, 0u);
    EXPECT_GE(guess->ratio, 0.2);
    EXPECT_GT(guess->offset, 10000u - 1024u);
    EXPECT_LT(guess->offset, 10000u);
    EXPECT_FALSE(legacy_diag::boundary_guess(d, 10000));
}

// Positions are signed so that -1 can mean "not found". An empty needle matches at once: at 0 when
// searching forwards and at the length, 6, when searching backwards.
TEST(LegacyDiagScan, Positions) {
    const Bytes hay = {1, 2, 3, 1, 2, 3};
    EXPECT_EQ(legacy_diag::find_pos(hay, Bytes{2, 3}), 1);
    EXPECT_EQ(legacy_diag::rfind_pos(hay, Bytes{2, 3}), 4);
    EXPECT_EQ(legacy_diag::find_pos(hay, Bytes{3, 2}), -1);
    EXPECT_EQ(legacy_diag::rfind_pos(hay, Bytes{3, 2}), -1);
    EXPECT_EQ(legacy_diag::find_pos(hay, Bytes{}), 0);
    EXPECT_EQ(legacy_diag::rfind_pos(hay, Bytes{}), 6);
}

// The cap is inclusive: 100 bytes pass with a cap of 100. One byte over it throws LimitError and
// does not return a shortened buffer, while a file that cannot be opened gives the separate
// IoError.
TEST(LegacyDiagScan, WholeFileReadsAreCapped) {
    TempDir dir;
    test::write_file(dir / "f", std::string(100, 'z'));
    EXPECT_EQ(legacy_diag::read_whole_file(dir / "f", 100).size(), 100u);
    EXPECT_THROW((void)legacy_diag::read_whole_file(dir / "f", 99), LimitError);
    EXPECT_THROW((void)legacy_diag::read_whole_file(dir / "missing"), IoError);
}

}  // namespace
}  // namespace vdr
