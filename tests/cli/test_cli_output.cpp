// What veldran-cli shows by default, with --verbose and with --quiet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_runner.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::run_cli;
using vdr::test::TempDir;

namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_cli_output {

// An empty expectation here demands a silent stream; it does not mean that the stream goes
// unchecked.
struct OutputCase {
    const char* name;
    const char* command;  // backup, verify or restore
    const char* flag;     // "" for none
    const char* out;      // expected on standard output ("" : nothing at all)
    const char* err;      // expected on standard error ("" : nothing at all)
};

// Holds no state; each row makes its own source and container.
class CliOutput : public ::testing::TestWithParam<OutputCase> {};

// Runs one command with at most one flag and checks both streams separately: results belong on
// standard error, the engine's lines on standard output and only with the verbose flag.
TEST_P(CliOutput, EngineLinesOnlyWhenVerbose) {
    const OutputCase& c = GetParam();
    TempDir dir;
    const std::string src = dir / "src";
    fs::create_directories(src);
    vdr::test::write_file(src + "/a.txt", "alpha\n");
    const std::string container = dir / "o.orxh";
    const vdr::test::EnvList env{{"VDR_PASSWORD", "correct horse battery"}};
    const std::string command = c.command;
    std::vector<std::string> args;
    // Backup is itself the run under test and writes the container. The other commands need one
    // beforehand, made by a separate run.
    if (command == "backup") {
        // Strong enough not to be warned about: only the flags decide what is said.
        args = {"backup", src, container, "--iterations", "100000"};
    } else {
        // The low iteration count does not disturb the checks, since what this run prints is never
        // compared.
        const CliRun made =
            run_cli({"backup", src, container, "--iterations", "1000", "-q"}, env, dir.path());
        ASSERT_EQ(made.exit_code, 0) << describe(made);
        args = {command, container};
        // Restore takes a destination folder after the container; verify takes the container
        // alone.
        if (command == "restore") args.push_back(dir / "out");
    }
    // Without this test, a row with no flag would pass an empty string as an extra argument.
    if (*c.flag != '\0') args.emplace_back(c.flag);
    const CliRun r = run_cli(args, env, dir.path());
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Searching for an empty text would always succeed, so silence needs its own check.
    if (*c.out == '\0') {
        EXPECT_TRUE(r.out.empty()) << describe(r);
    } else {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << describe(r);
    }
    if (*c.err == '\0') {
        EXPECT_TRUE(r.err.empty()) << describe(r);
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
        // The ending shared by tags such as [BACKUP_V2] and [VERIFY_V2]. It must be absent from
        // standard error even in the verbose rows.
        EXPECT_EQ(r.err.find("_V2]"), std::string::npos) << describe(r);
    }
}

// The default and verbose rows of a command expect the same closing sentence, so the verbose flag
// may add lines but not replace the result. The quiet rows expect nothing on either stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliOutput,
    ::testing::Values(OutputCase{"BackupDefault", "backup", "", "", "Sauvegarde terminée : "},
                      OutputCase{"BackupVerbose", "backup", "--verbose", "[BACKUP_V2] SUCCESS",
                                 "Sauvegarde terminée : "},
                      OutputCase{"BackupQuiet", "backup", "-q", "", ""},
                      OutputCase{"VerifyDefault", "verify", "", "", "Vérification réussie : "},
                      OutputCase{"VerifyShortVerbose", "verify", "-v", "[VERIFY_V2] SUCCESS",
                                 "Vérification réussie : "},
                      OutputCase{"VerifyQuiet", "verify", "--quiet", "", ""},
                      OutputCase{"RestoreDefault", "restore", "", "", "Restauration terminée : "},
                      OutputCase{"RestoreVerbose", "restore", "-v", "[RESTORE",
                                 "Restauration terminée : "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace test_cli_output
}  // namespace
