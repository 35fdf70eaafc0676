/*
 * Checks the verdict of verify_backup_detailed() on legacy containers: the returned result, the
 * word left in last_verify_error, the console output and the log records. A table of cases drives
 * the parameterised test, which adjusts a spec, builds the container, damages its bytes if asked,
 * writes it to a temporary directory and verifies it with a fresh BackupImpl. Separate tests cover
 * what the table cannot express, such as the order of the early checks, thrown errors, the
 * hand-over to streaming verification and logging. Both fixtures keep the diagnostics switch off,
 * because several tests demand silence or an exact count of lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/legacy_fixture.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_legacy_verify {

using test::LegacyContainer;
using test::LegacyContainerSpec;
using test::TempDir;

constexpr const char* kWrongPassword = "not the right password";

// Gives a core its own manager, whose file lies in the test's temporary directory, so a run does
// not touch a backup list outside it.
std::shared_ptr<BackupManager> store_in(const TempDir& dir) {
    return std::make_shared<BackupManager>(dir / "backups.json");
}

// If the needle is absent, search returns the end and the result equals b.size(). Callers must
// compare it with the size before using it as an index.
std::size_t find_in(const Bytes& b, std::string_view needle) {
    auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    return static_cast<std::size_t>(it - b.begin());
}

// One row of the table. An empty function means that step is skipped. `expected` and `stored` are
// separate because they can differ: a container without ciphertext returns "error" but stores
// "invalid_ciphertext_range".
struct VerifyCase {
    const char* name;
    // Changes made here go into the container while it is being built, so an edited header is
    // still the one bound to the ciphertext and can verify. Changes made by alter_bytes come too
    // late for that and break the binding.
    std::function<void(LegacyContainerSpec&)> adjust_spec;  // before the container is built
    std::function<void(LegacyContainer&)> alter_bytes;      // after it is built
    const char* password;                                   // null: the right one
    Result expected;
    // Empty on success, which means that a successful run must also clear an older word.
    std::optional<std::string> stored;
};

// A few rows carry rules worth knowing. Iterations of 1000.9 must be cut to 1000, because any
// other count would derive another key. The long plaintext is 2.5 MiB plus 3 bytes, so that it
// does not end on a round size. A nonce field that is absent makes the header unrecognised, while
// one that is present but unusable gives header_missing_crypto_params.
const std::vector<VerifyCase>& verify_cases() {
    // A function-local static is built on first use, so the table is ready when the suite is
    // registered during static initialisation, whatever order the globals are set up in.
    static const std::vector<VerifyCase> cases = {
        {"right_password", {}, {}, nullptr, {true, "ok"}, std::nullopt},
        {"ciphertext_without_associated_data",
         [](LegacyContainerSpec& s) { s.bind_header = false; },
         {},
         nullptr,
         {true, "ok"},
         std::nullopt},
        {"nine_byte_magic",
         [](LegacyContainerSpec& s) { s.nine_byte_magic = true; },
         {},
         nullptr,
         {true, "ok"},
         std::nullopt},
        {"version_raised",
         [](LegacyContainerSpec& s) { s.version = 7; },
         {},
         nullptr,
         {true, "ok"},
         std::nullopt},
        {"iterations_as_text",
         [](LegacyContainerSpec& s) { s.edit_header = [](Json& h) { h["iterations"] = "1000"; }; },
         {},
         nullptr,
         {true, "ok"},
         std::nullopt},
        {"iterations_fractional",
         [](LegacyContainerSpec& s) { s.edit_header = [](Json& h) { h["iterations"] = 1000.9; }; },
         {},
         nullptr,
         {true, "ok"},
         std::nullopt},
        {"plaintext_over_several_read_pieces",
         [](LegacyContainerSpec& s) { s.plaintext = test::pseudo_random(2621440 + 3, 5); },
         {},
         nullptr,
         {true, "ok"},
         std::nullopt},
        {"wrong_password", {}, {}, kWrongPassword, {false, "auth_failed"}, "auth_failed"},
        {"header_letter_changed_validly",
         {},
         [](LegacyContainer& c) {
             // Turns "alice" into "blice": same length and still valid JSON, so parsing succeeds
             // and only the authentication of the header can notice the change.
             std::size_t at = find_in(c.bytes, "alice");
             // A failed ASSERT only leaves this lambda. The test would go on with unaltered bytes
             // and then also miss its expected reason.
             ASSERT_LT(at, c.bytes.size());
             c.bytes[at] = 'b';
         },
         nullptr,
         {false, "auth_failed"},
         "auth_failed"},
        {"header_json_broken",
         {},
         [](LegacyContainer& c) { c.bytes[c.header_offset] = 'x'; },
         nullptr,
         {false, "unrecognized_format_or_bad_header"},
         "unrecognized_format_or_bad_header"},
        {"ciphertext_byte_flipped",
         {},
         [](LegacyContainer& c) { c.bytes[c.ciphertext_offset + 100] ^= 0x01; },
         nullptr,
         {false, "auth_failed"},
         "auth_failed"},
        {"last_ciphertext_byte_of_a_long_container_flipped",
         [](LegacyContainerSpec& s) { s.plaintext = test::pseudo_random(2621440 + 3, 5); },
         [](LegacyContainer& c) { c.bytes[c.bytes.size() - GCM_TAG_LEN - 1] ^= 0x80; },
         nullptr,
         {false, "auth_failed"},
         "auth_failed"},
        {"tag_byte_flipped",
         {},
         [](LegacyContainer& c) { c.bytes.back() ^= 0x01; },
         nullptr,
         {false, "auth_failed"},
         "auth_failed"},
        {"cut_inside_ciphertext",
         {},
         [](LegacyContainer& c) { c.bytes.resize(c.ciphertext_offset + 2000); },
         nullptr,
         {false, "auth_failed"},
         "auth_failed"},
        {"cut_inside_header",
         {},
         [](LegacyContainer& c) { c.bytes.resize(c.header_offset + c.header_len / 2); },
         nullptr,
         {false, "unrecognized_format_or_bad_header"},
         "unrecognized_format_or_bad_header"},
        {"no_ciphertext_byte",
         [](LegacyContainerSpec& s) { s.plaintext.clear(); },
         {},
         nullptr,
         {false, "error"},
         "invalid_ciphertext_range"},
        {"salt_not_base64",
         [](LegacyContainerSpec& s) { s.edit_header = [](Json& h) { h["salt_b64"] = "abc"; }; },
         {},
         nullptr,
         {false, "header_missing_crypto_params"},
         "header_missing_crypto_params"},
        {"nonce_not_text",
         [](LegacyContainerSpec& s) { s.edit_header = [](Json& h) { h["iv_b64"] = 12; }; },
         {},
         nullptr,
         {false, "header_missing_crypto_params"},
         "header_missing_crypto_params"},
        {"nonce_missing",
         [](LegacyContainerSpec& s) { s.edit_header = [](Json& h) { h.erase("iv_b64"); }; },
         {},
         nullptr,
         {false, "unrecognized_format_or_bad_header"},
         "unrecognized_format_or_bad_header"},
    };
    return cases;
}

class LegacyVerify : public ::testing::TestWithParam<VerifyCase> {
  protected:
    // Overrides a switch that may be set in the environment of whoever runs the tests; otherwise
    // diagnostic lines would break the check for an empty console.
    test::ScopedEnv debug_off_{"VDR_DEBUG_HDR", nullptr};
    TempDir dir_;
};

// Keeps a strict order: the spec is adjusted before the build, the bytes are altered after it, and
// only then is the file written.
TEST_P(LegacyVerify, GivesTheReasonOfTheTable) {
    const VerifyCase& c = GetParam();
    LegacyContainerSpec spec;
    if (c.adjust_spec) c.adjust_spec(spec);
    LegacyContainer container = test::build_legacy_container(spec);
    if (c.alter_bytes) c.alter_bytes(container);
    const std::string path = dir_ / "backup.orxh";
    test::write_bytes(path, container.bytes);

    BackupImpl core(store_in(dir_));
    // Planted so that a path which forgets to set or clear the word is caught; left alone, "stale"
    // would match none of the rows.
    core.last_verify_error = "stale";
    ScopedConsoleCapture console;
    // The right password is read from the spec after adjust_spec has run, so a row that changed it
    // there would still verify with the matching one.
    const Result r = core.verify_backup_detailed(path, c.password ? c.password : spec.password);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(core.last_verify_error, c.stored);
    EXPECT_TRUE(console.lines().empty()) << console.text();
}

// The row name becomes part of the test name, so it must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyVerify, ::testing::ValuesIn(verify_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// For tests outside the table. googletest builds a new fixture object for each test, so edits to
// spec_ do not carry over to the next one.
class LegacyVerifyFixture : public ::testing::Test {
  protected:
    test::ScopedEnv debug_off_{"VDR_DEBUG_HDR", nullptr};
    TempDir dir_;
    LegacyContainerSpec spec_;
};

// verify_backup() reduces the outcome to a bool and leaves the returned word "error" in
// last_verify_error. The detailed call on such a container stores "invalid_ciphertext_range"
// instead, as the table shows.
TEST_F(LegacyVerifyFixture, NoCiphertextThroughVerifyBackupStoresTheReturnedWord) {
    spec_.plaintext.clear();
    const std::string path = dir_ / "empty.orxh";
    test::write_legacy_container(path, spec_);
    BackupImpl core(store_in(dir_));
    EXPECT_FALSE(core.verify_backup(path, spec_.password));
    EXPECT_EQ(core.last_verify_error, "error");
}

// Each row that breaks two rules shows which check comes first. A missing file with an empty
// password reports the file; junk with an empty password reports the password. A directory passes
// the existence check and fails only when its content is needed.
TEST_F(LegacyVerifyFixture, ChecksExistenceBeforePasswordAndPasswordBeforeContent) {
    const std::string file = dir_ / "c.orxh";
    test::write_legacy_container(file, spec_);
    const std::string folder = dir_ / "folder.orxh";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string junk = dir_ / "junk.orxh";
    test::write_file(junk, "not a container at all");
    struct Row {
        std::string path;
        std::string password;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {dir_ / "missing.orxh", "", "file_not_found"},
        {dir_ / "missing.orxh", spec_.password, "file_not_found"},
        {file, "", "empty_password"},
        {junk, "", "empty_password"},
        {folder, "", "empty_password"},
        {folder, spec_.password, "unrecognized_format_or_bad_header"},
        {junk, spec_.password, "unrecognized_format_or_bad_header"},
    };
    for (const Row& row : rows) {
        BackupImpl core(store_in(dir_));
        const Result r = core.verify_backup_detailed(row.path, row.password);
        EXPECT_EQ(r, (Result{false, row.reason})) << row.path << " / '" << row.password << "'";
        EXPECT_EQ(core.last_verify_error, row.reason);
    }
}

// Here "sub" really exists, so the path can be resolved both by the system and by removing
// "sub/.." as text; both ways lead to the same container.
TEST_F(LegacyVerifyFixture, NormalisesARelativePathLexically) {
    ::mkdir((dir_ / "sub").c_str(), 0755);
    test::write_legacy_container(dir_ / "c.orxh", spec_);
    test::ScopedCwd cwd(dir_.path());
    BackupImpl core(store_in(dir_));
    EXPECT_EQ(core.verify_backup_detailed("./sub/../c.orxh", spec_.password), (Result{true, "ok"}));
}

// An iteration count that cannot be turned into a number leaves the call as a ValueError and not
// as a failed Result, so a caller that looks only at the return value is not enough. Null, words
// and an array stand for the unusable kinds.
TEST_F(LegacyVerifyFixture, UnreadableIterationCountIsRaised) {
    for (Json bad : {Json(nullptr), Json("three hundred"), Json::array()}) {
        spec_.edit_header = [bad](Json& h) { h["iterations"] = bad; };
        const std::string path = dir_ / "it.orxh";
        test::write_legacy_container(path, spec_);
        BackupImpl core(store_in(dir_));
        EXPECT_THROW((void)core.verify_backup_detailed(path, spec_.password), ValueError)
            << bad.dump();
    }
}

// An empty text is valid base64 for zero bytes, so the header checks let it pass and the failure
// comes only from the cipher. Such an error is caught, reported as "exception" and printed even
// with diagnostics off.
TEST_F(LegacyVerifyFixture, UnexpectedFailurePrintsOneLineAndGivesException) {
    spec_.edit_header = [](Json& h) { h["iv_b64"] = ""; };  // the cipher refuses an empty nonce
    const std::string path = dir_ / "nonce.orxh";
    test::write_legacy_container(path, spec_);
    BackupImpl core(store_in(dir_));
    ScopedConsoleCapture console;
    EXPECT_EQ(core.verify_backup_detailed(path, spec_.password), (Result{false, "exception"}));
    EXPECT_EQ(core.last_verify_error, "exception");
    ASSERT_EQ(console.lines().size(), 1u) << console.text();
    // Compared as a whole, so the tag, the error type and the message text are all fixed by this
    // test.
    EXPECT_EQ(console.lines()[0], "[VERIFY_V2] ERROR: exception CryptoError nonce AES-GCM vide");
}

// Does not state the outcome itself but compares two runs: the streaming check called directly and
// the general entry point must agree in both the result and the stored word.
TEST_F(LegacyVerifyFixture, StreamContainerIsHandedToTheStreamingVerification) {
    Json h = Json::object();
    h["version"] = 2;
    h["format"] = "stream_v2";
    h["salt_b64"] = _b64e(Bytes(16, 1));
    h["nonce_prefix_b64"] = _b64e(Bytes(8, 2));
    h["iterations"] = 1000;
    const std::string text = serialize_header(h);
    // The length is taken from the text already serialised, so prefix and header cannot disagree.
    // Nothing is appended after the header, so the file carries no encrypted data.
    Bytes file = container_prefix(MAGIC_V2, 2, static_cast<std::uint32_t>(text.size()));
    file.insert(file.end(), text.begin(), text.end());
    const std::string path = dir_ / "stream.orxh";
    test::write_bytes(path, file);

    BackupImpl direct(store_in(dir_));
    const Result expected = direct._verify_backup_v2_streaming(path, spec_.password);
    BackupImpl core(store_in(dir_));
    EXPECT_EQ(core.verify_backup_detailed(path, spec_.password), expected);
    EXPECT_EQ(core.last_verify_error, direct.last_verify_error);
}

// Records what the engine logs.
struct RecordingLogger final : Logger {
    // Static because the factory hands out a new logger on each call; what they record still has
    // to end up in one list that the test can read.
    static std::mutex mutex;
    static std::vector<std::string> records;
    void info(std::string_view m) override { add("INFO " + std::string(m)); }
    void error(std::string_view m) override { add("ERROR " + std::string(m)); }
    // The second argument is dropped, so the expected records need only the message.
    void exception(std::string_view m, std::string_view) override {
        add("EXCEPTION " + std::string(m));
    }
    static void add(std::string s) {
        // Guards the shared list against loggers used from several threads at once. The test
        // itself reads the list directly, after the verification has returned.
        std::lock_guard lock(mutex);
        records.push_back(std::move(s));
    }
};
std::mutex RecordingLogger::mutex;
std::vector<std::string> RecordingLogger::records;

// Installs the recording loggers for one scope. The destructor resets the factory even if the test
// stops early, so later tests in the same program do not go on recording.
struct ScopedLoggerFactory {
    ScopedLoggerFactory() {
        RecordingLogger::records.clear();
        set_logger_factory([](std::string_view) -> std::shared_ptr<Logger> {
            return std::make_shared<RecordingLogger>();
        });
    }
    ~ScopedLoggerFactory() { set_logger_factory(nullptr); }
};

// Success, a failed tag and an unexpected error each leave exactly one record, with its own level.
// The first two name the file without its directory.
TEST_F(LegacyVerifyFixture, LogsOneRecordPerOutcome) {
    ScopedLoggerFactory factory;
    const std::string good = dir_ / "good.orxh";
    test::write_legacy_container(good, spec_);
    // Edited only after good.orxh has been written, so that the first container stays intact and
    // just the second gets the empty nonce.
    spec_.edit_header = [](Json& h) { h["iv_b64"] = ""; };
    const std::string broken = dir_ / "broken.orxh";
    test::write_legacy_container(broken, spec_);
    struct Row {
        std::string path;
        std::string password;
        std::string record;
    };
    const std::vector<Row> rows = {
        {good, spec_.password, "INFO VERIFY OK file=good.orxh"},
        {good, kWrongPassword, "ERROR VERIFY FAIL InvalidTag file=good.orxh"},
        {broken, spec_.password, "EXCEPTION VERIFY FAILED"},
    };
    for (const Row& row : rows) {
        BackupImpl core(store_in(dir_));
        // Cleared after the core is built, so a record made during construction would not be
        // counted.
        RecordingLogger::records.clear();
        // The broken container also prints its error line to the console; the capture keeps it out
        // of the test output.
        ScopedConsoleCapture quiet;
        (void)core.verify_backup_detailed(row.path, row.password);
        // Comparing with a one-element list checks the text and the number of records together.
        EXPECT_EQ(RecordingLogger::records, std::vector<std::string>{row.record});
    }
}

}  // namespace test_legacy_verify
}  // namespace
}  // namespace vdr
