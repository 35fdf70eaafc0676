// veldran-cli at a terminal: masked password entry, confirmation, the
// terminal's settings given back, the progress line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "cli/terminal_runner.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::run_cli;
using vdr::test::TempDir;
using vdr::test::TerminalCliProcess;

namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_cli_terminal {

// One constant is typed at the prompts, passed in VDR_PASSWORD and searched for in the output, so
// a search that finds nothing concerns the password really used.
const std::string PASSWORD = "typed at the terminal";

std::string make_source(const TempDir& dir) {
    const std::string src = dir / "src";
    fs::create_directories(src);
    // The index goes into the name and into the pseudo_random call: f0 to f3, 300000 bytes each,
    // 1200000 in all.
    for (std::uint32_t i = 0; i < 4; ++i)
        vdr::test::write_file(src + "/f" + std::to_string(i), vdr::test::pseudo_random(300000, i));
    return src;
}

TEST(CliTerminal, BackupAsksTwiceWithoutEcho) {
    TempDir dir;
    const std::string src = make_source(dir);
    const std::string container = dir / "t.orxh";
    TerminalCliProcess p({"backup", src, container, "--iterations", "1000"}, {});
    ASSERT_TRUE(p.wait_for("Mot de passe : ")) << p.transcript();
    // Read after the prompt has appeared; any earlier, the tool might not have switched the echo
    // off yet and the check would race with it.
    EXPECT_FALSE(p.echo_on());
    p.type(PASSWORD + "\n");
    ASSERT_TRUE(p.wait_for("Confirmez le mot de passe : ")) << p.transcript();
    p.type(PASSWORD + "\n");
    const CliRun r = p.wait();
    EXPECT_EQ(r.exit_code, 0) << describe(r) << p.transcript();
    EXPECT_EQ(p.transcript().find(PASSWORD), std::string::npos) << "the password was echoed";
    EXPECT_EQ(r.out.find(PASSWORD), std::string::npos);
    EXPECT_EQ(r.err.find(PASSWORD), std::string::npos);
    EXPECT_TRUE(p.echo_on()) << "echo given back";

    // A second run takes the password from the environment. Its success shows that the typed line
    // reached the container's key without its line break.
    const CliRun v = run_cli({"verify", container}, {{"VDR_PASSWORD", PASSWORD}});
    EXPECT_EQ(v.exit_code, 0) << describe(v);
}

TEST(CliTerminal, SignalAtThePromptGivesTheEchoBack) {
    TempDir dir;
    // The content need not be a container: the signal arrives while the tool still waits for the
    // password.
    vdr::test::write_file(dir / "c.orxh", "any file");
    TerminalCliProcess p({"verify", dir / "c.orxh"}, {});
    ASSERT_TRUE(p.wait_for("Mot de passe : "));
    EXPECT_FALSE(p.echo_on());
    ::kill(p.pid(), SIGINT);
    const CliRun r = p.wait();
    // Checks death by the signal itself, not an exit code, so a calling shell can see the
    // interruption.
    EXPECT_EQ(r.signal, SIGINT) << describe(r);
    EXPECT_TRUE(p.echo_on());
}

TEST(CliTerminal, ProgressLineOnlyOnATerminal) {
    TempDir dir;
    const std::string src = make_source(dir);
    TerminalCliProcess p({"backup", src, dir / "p.orxh", "--iterations", "1000"},
                         {{"VDR_PASSWORD", PASSWORD}}, /*stderr_on_terminal=*/true);
    const CliRun r = p.wait();
    ASSERT_EQ(r.exit_code, 0) << describe(r) << p.transcript();
    // The carriage return brings the cursor back to the line's start, which lets the progress line
    // be redrawn in place.
    EXPECT_NE(p.transcript().find("\rSauvegarde "), std::string::npos) << p.transcript();
    EXPECT_NE(p.transcript().find("100 %"), std::string::npos) << p.transcript();
    EXPECT_NE(p.transcript().find("Sauvegarde terminée"), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "standard output stays clean";

    // Same source and still a terminal on standard error, so --quiet alone accounts for the
    // missing percentage.
    TerminalCliProcess quiet({"backup", src, dir / "q.orxh", "--iterations", "1000", "--quiet"},
                             {{"VDR_PASSWORD", PASSWORD}}, true);
    const CliRun rq = quiet.wait();
    ASSERT_EQ(rq.exit_code, 0) << describe(rq);
    EXPECT_EQ(quiet.transcript().find('%'), std::string::npos) << quiet.transcript();
}

}  // namespace test_cli_terminal
}  // namespace
