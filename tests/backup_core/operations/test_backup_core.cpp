/*
 * Exercises the small helpers the backup engine rests on (key derivation, Base64, debug output,
 * identifiers, path normalisation) and then the BackupImpl facade. Helpers are compared with fixed
 * answers, with a second implementation or with a pattern. The facade tests work in a temporary
 * directory that is also the working directory, and read outcomes from the returned Result, from
 * last_verify_error and from the captured console. The logging test depends on order: the factory
 * must be installed before the BackupImpl that should use it is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_backup_core {

// An iteration count that is not a positive number, as JSON or as an integer, must give the key of
// 300000 iterations. Whole keys are compared because the count used cannot be seen otherwise.
TEST(EngineHelpers, DeriveKeyFallsBackTo300000) {
    const Bytes salt(16, 7);
    SecureBytes reference = pbkdf2_sha256("pw", salt, 300000);
    for (const Json& it : {Json("abc"), Json(0), Json(-5), Json(nullptr)})
        EXPECT_TRUE(constant_time_equal(_derive_key("pw", salt, it).view(), reference.view()))
            << it.dump();
    EXPECT_TRUE(
        constant_time_equal(_derive_key("pw", salt, std::int64_t{0}).view(), reference.view()));
    // A valid count must be honoured; if it were ignored, the checks above would pass without
    // proving a fallback.
    EXPECT_FALSE(
        constant_time_equal(_derive_key("pw", salt, std::int64_t{1000}).view(), reference.view()));
    // A JSON string of digits counts as a number, so "1000" is used as it is while "abc" above
    // falls back.
    EXPECT_TRUE(constant_time_equal(_derive_key("pw", salt, Json("1000")).view(),
                                    pbkdf2_sha256("pw", salt, 1000).view()));
    // An empty password is accepted at this level and still gives a full 32-byte key; the
    // streaming writer is what refuses it.
    EXPECT_EQ(_derive_key("", salt, std::int64_t{1}).size(), 32u);
}

TEST(EngineHelpers, Pbkdf2KnownAnswer) {
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1, 64), first 32 bytes.
    const std::string salt = "salt";
    // The salt is viewed as its 4 characters, without the terminating zero. Asking for 64 bytes
    // derives two 32-byte blocks, although only the first 8 bytes are compared.
    SecureBytes k = pbkdf2_sha256(
        "passwd", ByteView(reinterpret_cast<const std::uint8_t*>(salt.data()), 4), 1, 64);
    const std::uint8_t expect[8] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f};
    EXPECT_TRUE(constant_time_equal(k.view().first(8), ByteView(expect, 8)));
}

TEST(EngineHelpers, Pbkdf2AgreesWithOpenSsl) {
    // Passwords around the 64-byte HMAC block (longer ones are hashed first),
    // empty and long salts, one and several iterations, keys of one, several
    // and partial 32-byte blocks.
    const std::vector<std::string> passwords = {"",
                                                "p",
                                                std::string(63, 'a'),
                                                std::string(64, 'b'),
                                                std::string(65, 'c'),
                                                std::string(200, '\xe9')};
    const std::vector<Bytes> salts = {Bytes{}, Bytes(1, 0), Bytes(16, 0x5a), Bytes(100, 0xff)};
    for (const std::string& pw : passwords)
        for (const Bytes& salt : salts)
            for (std::uint64_t iterations : {1u, 2u, 1000u})
                for (std::size_t len : {std::size_t{1}, std::size_t{31}, std::size_t{32},
                                        std::size_t{33}, std::size_t{64}, std::size_t{100}}) {
                    // 6 passwords, 4 salts, 3 counts and 6 lengths make 432 comparisons; the
                    // ASSERTs stop at the first mismatch and print the sizes that led to it.
                    const SecureBytes ours = pbkdf2_sha256(pw, salt, iterations, len);
                    const SecureBytes ref = pbkdf2_sha256_openssl(pw, salt, iterations, len);
                    ASSERT_EQ(ours.size(), len);
                    ASSERT_TRUE(constant_time_equal(ours.view(), ref.view()))
                        << "password " << pw.size() << " salt " << salt.size() << " iterations "
                        << iterations << " length " << len;
                }
    // Both ends of the iteration range are refused: zero, and 2^31, one more than a signed 32-bit
    // integer holds.
    EXPECT_THROW((void)pbkdf2_sha256("pw", salts[2], 0), CryptoError);
    EXPECT_THROW((void)pbkdf2_sha256("pw", salts[2], std::uint64_t{1} << 31), CryptoError);
}

TEST(EngineHelpers, Base64) {
    struct Case {
        std::string text;
        // No value means that the text must raise ValueError instead of being decoded.
        std::optional<std::string> bytes;
    };
    // Padding is judged after foreign characters are dropped: "Zm 9v\n" leaves four characters and
    // decodes, while "Zm9" leaves three without the "=" that should complete the group. Text after
    // the padding is refused too.
    std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm 9v\n", "foo"},
        {"Z!m9v", "foo"},  // characters outside the alphabet are dropped
        {"Zm9", std::nullopt},
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zg==", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.bytes) {
            Bytes b = _b64d(c.text);
            EXPECT_EQ(std::string(b.begin(), b.end()), *c.bytes);
            // The round trip starts from the bytes, since a text such as "Z!m9v" comes back as
            // "Zm9v".
            EXPECT_EQ(_b64d(_b64e(b)), b);
        } else {
            EXPECT_THROW((void)_b64d(c.text), ValueError);
        }
    }
    // The bits of fb ff split into 111110, 111111 and 1111 plus two zeros, that is 62, 63 and 60:
    // this reaches the two alphabet characters that are neither letters nor digits.
    EXPECT_EQ(_b64e(Bytes{0xfb, 0xff}), "+/8=");
}

// The switch is a list of exact spellings: "TRUE" turns it on, "True" does not. The variable
// changes between turns, so a value read once and kept would fail here.
TEST(EngineHelpers, DebugSwitch) {
    for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) {
        test::ScopedEnv env("VDR_DEBUG_HDR", on);
        ScopedConsoleCapture cap;
        _vdr_dbg("hello");
        EXPECT_EQ(cap.lines(), std::vector<std::string>{"[VDR_DEBUG] hello"}) << on;
    }
    for (const char* off : {"True", "on", "0", ""}) {
        test::ScopedEnv env("VDR_DEBUG_HDR", off);
        ScopedConsoleCapture cap;
        _vdr_dbg("hello");
        EXPECT_TRUE(cap.lines().empty()) << off;
    }
}

TEST(EngineHelpers, IdentifierAndTimestamps) {
    std::string id = new_backup_id();
    // Sixteen characters in the shape of a version 4 UUID cut short: the fixed 4 is the version
    // digit that opens the third group.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]"))) << id;
    EXPECT_NE(id, new_backup_id());
    Json t = _vdr_timestamp_metadata();
    EXPECT_TRUE(std::regex_match(t["created_at_local"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(t["created_at_utc"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(t["created_at_epoch"].is_number_integer());
}

// A component is special only when it is exactly "." or "..", so "/a/..b" and "/a/..." stay whole,
// and ".." at the root stays at the root. The paths need not exist: the text alone decides.
TEST(EngineHelpers, AbsoluteNormalForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},        {"/a", "/a"},         {"/a/b.c", "/a/b.c"}, {"/a/./b", "/a/b"},
        {"/a/../b", "/b"}, {"/a//b", "/a/b"},    {"/a/", "/a"},        {"/a/.", "/a"},
        {"/..", "/"},      {"/a/..b", "/a/..b"}, {"/a/.b", "/a/.b"},   {"/a/b..", "/a/b.."},
        {"/a/b/..", "/a"}, {"/./a", "/a"},       {"/a/...", "/a/..."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(abs_normalize(in), out) << in;
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    // Asked from the system rather than taken from dir.path(), which may differ when the temporary
    // folder is reached through a link.
    const std::string here = std::filesystem::current_path().string();
    EXPECT_EQ(abs_normalize("x/../y"), here + "/y");
    EXPECT_EQ(abs_normalize("."), here);
}

TEST(EngineFacade, VerifyOnANonContainerAndRestoreOfLegacy) {
    test::TempDir tmp;
    test::ScopedCwd cwd(tmp.path());
    BackupImpl core;
    test::write_file(tmp / "junk.orxh", "not a container");
    EXPECT_FALSE(core.verify_backup(tmp / "junk.orxh", "password-123"));
    EXPECT_EQ(core.last_verify_error, "unrecognized_format_or_bad_header");
    EXPECT_FALSE(core.verify(tmp / "junk.orxh", "x"));
    EXPECT_FALSE(core.verify_file(tmp / "junk.orxh", "x"));
    EXPECT_FALSE(core.verify_integrity(tmp / "junk.orxh", "x"));

    std::string json = R"({"salt_b64": "AA==", "iv_b64": "AA=="})";
    // The prefix carries the length of the JSON that follows. No encrypted data come after it, so
    // the refusal has to rest on the recognised format.
    Bytes pre = container_prefix("ORXBKUP1", 1, static_cast<std::uint32_t>(json.size()));
    test::write_file(tmp / "legacy.orxh", std::string(pre.begin(), pre.end()) + json);
    ScopedConsoleCapture cap;
    EXPECT_EQ(core.restore_backup(tmp / "legacy.orxh", tmp / "out", "password-123"),
              (Result{false, "error"}));
    EXPECT_EQ(cap.lines().back(),
              "ERROR Echec restauration: format legacy non supporte dans ce chemin.");
    EXPECT_EQ(core.restore_backup(tmp / "junk.orxh", tmp / "out", "password-123"),
              (Result{false, "error"}));
    EXPECT_EQ(cap.lines().back(), "ERROR Echec restauration: format non reconnu.");
}

// A refused destination leaves create_backup as an exception, whereas the failed restorations
// above come back as a Result; a caller has to handle both ways.
TEST(EngineFacade, GuardRefusalIsRaised) {
    test::TempDir tmp;
    test::ScopedCwd cwd(tmp.path());
    BackupImpl core;
    EXPECT_THROW((void)core.create_backup(tmp.path(), tmp / "x.zip", "password-123"),
                 StorageGuardError);
    EXPECT_THROW((void)core.create_backup(tmp.path(), "", "password-123"), StorageGuardError);
}

// Stores each call as one line marked I, E or X, so that a single vector shows the order across
// the three kinds of call as well as their text.
struct RecordingLogger final : Logger {
    std::vector<std::string> lines;
    void info(std::string_view m) override { lines.push_back("I " + std::string(m)); }
    void error(std::string_view m) override { lines.push_back("E " + std::string(m)); }
    void exception(std::string_view m, std::string_view f) override {
        lines.push_back("X " + std::string(m) + " | " + std::string(f));
    }
};

TEST(EngineFacade, LoggingHooks) {
    test::TempDir tmp;
    test::ScopedCwd cwd(tmp.path());
    // Static, so that the factory lambda can name it without a capture; it is assigned anew so
    // that a repeated run starts with an empty record.
    static std::shared_ptr<RecordingLogger> logger;
    logger = std::make_shared<RecordingLogger>();
    set_logger_factory([](std::string_view channel) -> std::shared_ptr<Logger> {
        return channel == "backup_core" ? logger : nullptr;
    });
    {
        BackupImpl core;
        core._log_info("BACKUP OK id=%s files=%s bytes=%s elapsed=%.2f", "abc", 3, 1024, 1.234);
        core._log_error("VERIFY FAIL InvalidTag file=%s", "a.orxh");
        try {
            throw ValueError("boom");
        } catch (...) {
            // No exception is passed, so the call belongs inside the handler: the type and text
            // come from the exception being handled.
            core._log_exception("BACKUP FAILED");
        }
    }
    // The factory is shared by the whole program; removing it keeps this logger out of later
    // tests. The recorded lines stay readable through the pointer, and a core built from here on
    // has no logger.
    set_logger_factory(nullptr);
    EXPECT_EQ(logger->lines,
              (std::vector<std::string>{
                  "I BackupCore ready", "I BACKUP OK id=abc files=3 bytes=1024 elapsed=1.23",
                  "E VERIFY FAIL InvalidTag file=a.orxh", "X BACKUP FAILED | ValueError: boom"}));
    BackupImpl silent;
    EXPECT_EQ(silent.log, nullptr);
}

}  // namespace test_backup_core
}  // namespace
}  // namespace vdr
