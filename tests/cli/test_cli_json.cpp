// veldran-cli backup, restore and verify with --json: one object on
// standard output, whatever the outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::EnvList;
using vdr::test::run_cli;
using vdr::test::TempDir;

namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_cli_json {

// Protects the shared container. The table repeats this text in the rows that must open it, so the
// two have to be changed together.
const std::string PASSWORD = "correct horse battery";

// Paths a case refers to: "{src}", "{box}" (an existing container),
// "{new}" (a container not yet written), "{out}", "{missing}".
struct Paths {
    // The member fresh stands behind "{new}"; the others are named like their placeholder.
    std::string src, box, fresh, out, missing;
    // Replaces an argument only when it is a placeholder as a whole: "{out}" becomes a path, while
    // "{out}/x", "--json" and unknown names come back unchanged.
    [[nodiscard]] std::string expand(const std::string& arg) const {
        if (arg == "{src}") return src;
        if (arg == "{box}") return box;
        if (arg == "{new}") return fresh;
        if (arg == "{out}") return out;
        if (arg == "{missing}") return missing;
        return arg;
    }
};

// One command line with the JSON fields it must produce. Paths appear as placeholders because the
// table is built before the folders exist.
struct JsonCase {
    const char* name;
    std::vector<std::string> args;
    const char* password;
    int exit_code;
    // Compared only when the exit code is not 0; the successful rows leave it empty.
    const char* reason;
    // Compared in every row, so success has a value of its own, "none".
    const char* error_code;
    std::vector<std::string> keys;  // the operation's fields that must be there
    const char* err;                // expected on standard error ("" for no check)
};

// Shares one source and one container among all rows. The rows may read them but must not change
// them: new containers and restored files go to a folder of the row's own.
class CliJson : public ::testing::TestWithParam<JsonCase> {
  protected:
    // Runs once, before the first row, and makes the container that the verify and restore rows
    // open.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        paths_.src = *dir_ / "src";
        fs::create_directories(paths_.src + "/sub");
        vdr::test::write_file(paths_.src + "/a.txt", "alpha\n");
        vdr::test::write_file(paths_.src + "/sub/b.txt", "beta\n");
        // Left empty on purpose of the count: it adds no file to the two above, but as an excluded
        // folder it must appear in "excluded_folders".
        fs::create_directories(paths_.src + "/build");
        paths_.box = *dir_ / "box.orxh";
        // Only the name is set; nothing is created there, which is what the missing container row
        // needs.
        paths_.missing = *dir_ / "missing.orxh";
        const CliRun r = run_cli({"backup", paths_.src, paths_.box, "--iterations", "1000", "-q"},
                                 {{"VDR_PASSWORD", PASSWORD}});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
    }
    // Releases the shared folder when the last row is done, not at the end of the program.
    static void TearDownTestSuite() { dir_.reset(); }

    // Static because a new fixture object is made for each row; ordinary members would not carry
    // over from the suite's setup. The pointer delays creating the folder until that setup runs.
    static std::unique_ptr<TempDir> dir_;
    static Paths paths_;
};

std::unique_ptr<TempDir> CliJson::dir_;
Paths CliJson::paths_;

// Expands the placeholders, runs the command and checks the fields common to all outcomes, then
// those of the operation when it succeeded.
TEST_P(CliJson, OneObjectOnStandardOutput) {
    const JsonCase& c = GetParam();
    TempDir run_dir;
    // A copy, so that setting the row's own fresh and out leaves the shared paths untouched.
    Paths paths = paths_;
    paths.fresh = run_dir / "fresh.orxh";
    paths.out = run_dir / "out";
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(paths.expand(a));
    const CliRun r = run_cli(args, {{"VDR_PASSWORD", c.password}}, run_dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);

    // Exactly one line, and that line one object.
    ASSERT_FALSE(r.out.empty()) << describe(r);
    // An object spread over several lines would give more than one newline, and output without a
    // final newline would give none; both fail.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
    // Needed after parsing because a bare number or an array is valid JSON too.
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["command"], args.front());
    // These fields must agree with the real exit code: a row ending with 1 needs "ok" false and
    // "exit_code" 1. If a field is missing, reading it yields null and the comparison fails.
    EXPECT_EQ(j["ok"], c.exit_code == 0);
    EXPECT_EQ(j["exit_code"], c.exit_code);
    if (c.exit_code != 0) {
        EXPECT_EQ(j["reason"], c.reason) << r.out;
        // The text is meant for people, so its wording is left free; a missing message still
        // fails, because null cannot be converted to a string.
        EXPECT_FALSE(j["message"].get<std::string>().empty()) << r.out;
    }
    EXPECT_EQ(j["error_code"], c.error_code) << r.out;
    // Must stay ahead of the reads of these same fields below: j[...] adds a missing key as null,
    // after which contains would be true for a field the program never wrote.
    for (const auto& key : c.keys) EXPECT_TRUE(j.contains(key)) << key << " in " << r.out;
    if (*c.err != '\0') {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    }

    // The two files are a.txt and sub/b.txt. The array comparison is exact, so a further excluded
    // folder, or build reported by a relative path, fails.
    if (args.front() == "backup" && c.exit_code == 0) {
        EXPECT_EQ(j["container_path"], paths.fresh);
        EXPECT_EQ(j["files_written"], 2);
        EXPECT_EQ(j["excluded_folders"], nlohmann::json::array({paths.src + "/build"}));
        EXPECT_EQ(j["history_saved"], true);
    }
    // The files land in a folder named after the container inside the chosen one: box.orxh
    // restored to out gives out/box. Reading a file back proves that the reported folder is the
    // real one.
    if (args.front() == "restore" && c.exit_code == 0) {
        EXPECT_EQ(j["final_folder"], paths.out + "/box");
        EXPECT_EQ(j["user_files"], 2);
        EXPECT_EQ(vdr::test::read_file(paths.out + "/box/a.txt"), "alpha\n");
    }
    if (args.front() == "verify" && c.exit_code == 0) {
        EXPECT_GE(j["frames_checked"], 1);
    }
}

// Failures can share an "error_code" and differ in "reason": a wrong password gives "error" for
// restore and "auth_failed" for verify, with the same code for both. Those rows also list keys,
// since a failed operation still reports its own fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliJson,
    ::testing::Values(JsonCase{"BackupSucceeds",
                               {"backup", "{src}", "{new}", "--iterations", "1000", "--json"},
                               "correct horse battery",
                               0,
                               "",
                               "none",
                               {"backup_id", "container_size", "bytes_written",
                                "files_not_archived"},
                               "Sauvegarde terminée"},
                      JsonCase{"BackupOntoAnExistingContainer",
                               {"backup", "{src}", "{box}", "--json"},
                               "correct horse battery",
                               1,
                               "container_exists",
                               "refused",
                               {},
                               "(container_exists)"},
                      JsonCase{"BackupPasswordTooShort",
                               {"backup", "{src}", "{new}", "--json"},
                               "short",
                               1,
                               "password_too_short",
                               "refused",
                               {},
                               "(password_too_short)"},
                      JsonCase{"BackupRefusedByTheGuard",
                               {"backup", "{src}", "wrong.zip", "--json"},
                               "correct horse battery",
                               1,
                               "StorageGuardError",
                               "destination_refused",
                               {},
                               ""},
                      JsonCase{"RestoreSucceeds",
                               {"restore", "{box}", "{out}", "--json", "--quiet"},
                               "correct horse battery",
                               0,
                               "",
                               "none",
                               {"members", "bytes_restored"},
                               ""},
                      JsonCase{"RestoreWrongPassword",
                               {"restore", "{box}", "{out}", "--json"},
                               "not the right password",
                               1,
                               "error",
                               // One frame only: damage is not ruled out.
                               "wrong_password_or_damaged",
                               {"final_folder"},
                               "Échec de la restauration"},
                      JsonCase{"VerifySucceeds",
                               {"verify", "{box}", "--json"},
                               "correct horse battery",
                               0,
                               "",
                               "none",
                               {"bytes_checked"},
                               ""},
                      // With --verbose the engine's lines go to standard error.
                      JsonCase{"VerifyVerbose",
                               {"verify", "{box}", "--json", "-v"},
                               "correct horse battery",
                               0,
                               "",
                               "none",
                               {"frames_checked"},
                               "[VERIFY_V2]"},
                      JsonCase{"VerifyMissingContainer",
                               {"verify", "{missing}", "--json"},
                               "correct horse battery",
                               1,
                               "file_not_found",
                               "container_not_found",
                               {},
                               "fichier introuvable"},
                      JsonCase{"VerifyWrongPassword",
                               {"verify", "{box}", "--json"},
                               "not the right password",
                               1,
                               "auth_failed",
                               // One frame only: damage is not ruled out.
                               "wrong_password_or_damaged",
                               {"frames_checked"},
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace test_cli_json
}  // namespace
