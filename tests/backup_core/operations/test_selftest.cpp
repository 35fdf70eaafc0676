/*
 * Runs the program's built-in self-test and then tests the checks it is made of. The first test
 * runs it whole, with the working directory and TMPDIR pointed at empty folders, so that whatever
 * it leaves behind can be seen. The second hands altered copies of the published vectors to the
 * single checks, showing that they can fail and that the detail says which value was wrong. The
 * last covers the comparison of bytes with hex text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup_core/operations/selftest.hpp"
#include "backup_core/platform/console.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

TEST(SelfTest, EveryCheckPassesAndLeavesNothingBehind) {
    test::TempDir cwd;
    test::TempDir tmp;
    // Declared after the two folders, so it is destroyed before them: the process leaves cwd
    // before that folder is removed.
    test::ScopedCwd in_cwd(cwd.path());
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    ScopedConsoleCapture outer;

    const std::vector<SelfTestCheck> checks = run_self_test();

    const std::vector<std::string> names = {
        "AES-256-GCM (vecteur NIST)",
        "PBKDF2-HMAC-SHA256 (vecteur publié)",
        "Authentification rapide de l'en-tête",
        "Source aléatoire",
        "Aller-retour sauvegarde / vérification / restauration",
    };
    // Fatal on purpose: the loop indexes names by the position in checks, and a longer result
    // would read past its end.
    ASSERT_EQ(checks.size(), names.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(checks[i].name);
        EXPECT_EQ(checks[i].name, names[i]);
        EXPECT_TRUE(checks[i].passed) << checks[i].detail;
        EXPECT_FALSE(checks[i].detail.empty());
    }
    // No history file in the working directory, no temporary folder left, and
    // no engine line reaches the caller's console.
    EXPECT_FALSE(std::filesystem::exists(cwd / "backups.json"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(outer.lines().empty()) << outer.text();
}

TEST(SelfTest, AlteredExpectedValuesAreReportedAsFailures) {
    // One hex digit changed in the ciphertext, in the tag, or in the key.
    struct Case {
        const char* name;
        int field;  // 0 ciphertext, 1 tag, 2 key
        const char* detail_word;
    };
    // A changed key still encrypts, but to other bytes, so that case is reported as a ciphertext
    // mismatch.
    const std::vector<Case> cases = {
        {"ciphertext", 0, "texte chiffré"},
        {"tag", 1, "étiquette"},
        {"key", 2, "texte chiffré"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto published = selftest::published_gcm_vectors();
        ASSERT_FALSE(published.empty());
        selftest::GcmVector v = published.back();
        std::string text(c.field == 0 ? v.ciphertext : c.field == 1 ? v.tag : v.key);
        // Swaps the first digit for 0, or for 1 if it was 0, so the text always changes and stays
        // valid hex.
        text[0] = text[0] == '0' ? '1' : '0';
        (c.field == 0 ? v.ciphertext : c.field == 1 ? v.tag : v.key) = text;
        // The intact vector comes first, so a check that stopped after one success would wrongly
        // pass.
        const std::vector<selftest::GcmVector> vectors = {published.front(), v};
        const SelfTestCheck check = selftest::check_gcm_vectors(vectors);
        EXPECT_EQ(check.name, "AES-256-GCM (vecteur NIST)");
        EXPECT_FALSE(check.passed);
        EXPECT_NE(check.detail.find(c.detail_word), std::string::npos) << check.detail;
    }

    selftest::Pbkdf2Vector p = selftest::published_pbkdf2_vector();
    std::string derived(p.derived_hex);
    // Here the last digit changes, 3 to 4 or anything else to 3, so the comparison has to reach
    // the end of the key.
    derived.back() = derived.back() == '3' ? '4' : '3';
    p.derived_hex = derived;
    const SelfTestCheck bad_kdf = selftest::check_pbkdf2_vector(p);
    EXPECT_FALSE(bad_kdf.passed);
    EXPECT_NE(bad_kdf.detail.find("clé dérivée"), std::string::npos) << bad_kdf.detail;

    // Hex that cannot be read fails the check instead of escaping it.
    selftest::GcmVector broken = selftest::published_gcm_vectors().front();
    broken.key = "zz";
    const SelfTestCheck bad_hex = selftest::check_gcm_vectors(std::vector{broken});
    EXPECT_FALSE(bad_hex.passed);
    EXPECT_NE(bad_hex.detail.find("hexadécimal"), std::string::npos) << bad_hex.detail;
    // An empty list must fail, since nothing was verified.
    EXPECT_FALSE(selftest::check_gcm_vectors({}).passed);
}

TEST(SelfTest, HexComparison) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
    struct Case {
        const char* hex;
        bool equal;
    };
    // Three bytes need exactly six digits, in either case. Too few, too many, an odd count (00abf)
    // or a non-hex letter (00abgf) gives false, not an exception.
    const std::vector<Case> cases = {
        {"00abff", true},    {"00ABFF", true}, {"00abfe", false}, {"00ab", false},
        {"00abff00", false}, {"00abf", false}, {"00abgf", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(selftest::matches_hex(bytes, c.hex), c.equal);
    }
    EXPECT_TRUE(selftest::matches_hex({}, ""));
}

}  // namespace
}  // namespace vdr
