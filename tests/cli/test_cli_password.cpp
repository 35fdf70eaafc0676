// veldran-cli and the password: read from standard input, asked again at the
// terminal, asked only once everything else has been checked, and a warning
// for a weak key derivation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_fixtures.hpp"
#include "cli/cli_runner.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/restore_checks.hpp"
#include "cli/terminal_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"

namespace fs = std::filesystem;
using vdr::test::backup_args;
using vdr::test::CLI_PASSWORD;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::exists_at;
using vdr::test::run_cli;
using vdr::test::run_cli_with_input;
using vdr::test::TempDir;
using vdr::test::TerminalCliProcess;
using vdr::test::with_password;

namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_cli_password {

// Exercises the ways a password can reach veldran-cli: a line on a pipe, entries typed at a
// terminal, or the environment. Some tests call the library functions directly, the others run
// backup, verify and restore and judge the exit code, the messages and the files left behind.
// Terminal tests depend on order: wait for a prompt, type, then collect the result with wait(). No
// state is shared between tests, and the files they write go into a temporary folder of their own.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Returns the root of a tree with one file at the top and one in a subfolder. The folders come
// first because write_file needs them in place. DashReadsStandardInputForEveryCommand compares the
// restored b.txt with "beta\n", so a change of that text has to be made there too.
std::string make_source(const TempDir& dir) {
    const std::string src = dir / "src";
    fs::create_directories(src + "/sub");
    vdr::test::write_file(src + "/a.txt", "alpha\n");
    vdr::test::write_file(src + "/sub/b.txt", "beta\n");
    return src;
}

// ------------------------------------------------------------------ standard input

TEST(CliPasswordInput, FirstLineOfAPipe) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // "secret line\r\nnext\n" ends at the first newline and loses the carriage return before it,
    // which leaves the 11 characters "secret line". End of file ends the line as well. The last
    // two rows both give an empty string: reading refuses nothing, and the length is judged later,
    // as password_too_short shows in the next test.
    for (const Case& c : std::vector<Case>{{"secret line\r\nnext\n", "secret line"},
                                           {"secret line\n", "secret line"},
                                           {"no newline", "no newline"},
                                           {"\n", ""},
                                           {"", ""}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The whole text is written before anything reads it. That works on one thread because
        // these strings are far smaller than a pipe's buffer; a text larger than the buffer would
        // block here for good.
        ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        ::close(fds[1]);
        // The write end is already closed at this point. Were it still open, the rows without a
        // newline would wait for more input instead of meeting end of file.
        const vdr::cli::Secret s = vdr::cli::read_first_line(fds[0], "(pipe)");
        ::close(fds[0]);
        EXPECT_EQ(s.view(), c.expected) << c.written;
    }
}

// One container is carried through backup, verify and restore, each taking its password from its
// own pipe. The backup gets a CRLF line followed by a second line and verify gets a plain one, so
// the runs agree only if both are cut to the same password.
TEST(CliPasswordInput, DashReadsStandardInputForEveryCommand) {
    TempDir dir;
    const std::string src = make_source(dir);
    const std::string container = dir / "c.orxh";
    // No VDR_PASSWORD and no terminal: the password can only come from the pipe.
    CliRun r = run_cli_with_input(backup_args(src, container, {"--password-file", "-", "-q"}),
                                  CLI_PASSWORD + "\r\nignored second line\n");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_FALSE(has(r.err + r.out, CLI_PASSWORD));

    r = run_cli_with_input({"verify", "--password-file", "-", container}, CLI_PASSWORD + "\n");
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // The wrong password goes through the same channel, which shows that verify really uses what
    // it read from the pipe.
    r = run_cli_with_input({"verify", "--password-file", "-", container}, "not the password\n");
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "(auth_failed)")) << describe(r);
    // Covers two variations at once: the option joined with "=" and an input without a final
    // newline. The files land in out/c because the container is called c.orxh and the folder given
    // does not bear that name.
    r = run_cli_with_input({"restore", "--password-file=-", container, dir / "out"}, CLI_PASSWORD);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(vdr::test::read_file(dir / "out/c/sub/b.txt"), "beta\n");
    // An empty standard input is too short for a new backup.
    r = run_cli_with_input(backup_args(src, dir / "d.orxh", {"--password-file", "-"}), "");
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "(password_too_short)")) << describe(r);
    EXPECT_FALSE(exists_at(dir / "d.orxh"));
}

// Two passwords are on offer, one from with_password and one typed. The typed one has to win when
// "-" meets a terminal, and the closing verify proves it, since it opens the container with the
// typed text.
TEST(CliPasswordInput, DashOnATerminalIsTheMaskedEntry) {
    TempDir dir;
    const std::string src = make_source(dir);
    const std::string container = dir / "m.orxh";
    // Standard input is the terminal: reading a line from it would echo the password.
    TerminalCliProcess p(backup_args(src, container, {"--password-file", "-"}),
                         with_password("not this one, the typed one"),
                         /*stderr_on_terminal=*/false, /*stdin_on_terminal=*/true);
    ASSERT_TRUE(p.wait_for("Mot de passe : ")) << p.transcript();
    // Checked once the prompt is visible and before a key is sent: echo has to be off by then, or
    // the first characters could show.
    EXPECT_FALSE(p.echo_on());
    p.type("typed at the terminal\n");
    ASSERT_TRUE(p.wait_for("Confirmez le mot de passe : ")) << p.transcript();
    p.type("typed at the terminal\n");
    const CliRun r = p.wait();
    ASSERT_EQ(r.exit_code, 0) << describe(r) << p.transcript();
    EXPECT_FALSE(has(p.transcript(), "typed at the terminal")) << p.transcript();
    EXPECT_EQ(run_cli({"verify", container}, with_password("typed at the terminal")).exit_code, 0);
}

// ------------------------------------------------------------------ asked again at the terminal

struct RetryCase {
    // Becomes the suffix of the test's name through the lambda below, so it must be unique in the
    // table and use only characters GoogleTest accepts there.
    const char* name;
    // What is typed at each prompt, in order.
    std::vector<std::string> entries;
    // Zero promises more than the code itself: the container must then exist and open with "typed
    // at the terminal", so a successful row has to end with that entry typed twice.
    int exit_code;
    std::vector<std::string> transcript;  // shown on the terminal
    std::string err;                      // on standard error ("" for no check)
};

class CliPasswordRetry : public ::testing::TestWithParam<RetryCase> {};

// Feeds one entry to each prompt, then compares the outcome with the row. The number of entries
// must match the number of prompts: with one too many, wait_for would look for a prompt that is
// not coming.
TEST_P(CliPasswordRetry, AsksAgainThreeTimes) {
    const RetryCase& c = GetParam();
    TempDir dir;
    const std::string src = make_source(dir);
    const std::string container = dir / "t.orxh";
    TerminalCliProcess p(backup_args(src, container), {});
    for (const std::string& entry : c.entries) {
        // The first prompt and the confirmation both end in " : ", so the loop need not know which
        // of the two it is answering.
        ASSERT_TRUE(p.wait_for(" : ")) << p.transcript();
        p.type(entry + "\n");
    }
    const CliRun r = p.wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r) << p.transcript();
    for (const auto& s : c.transcript) EXPECT_TRUE(has(p.transcript(), s)) << s << p.transcript();
    if (!c.err.empty()) {
        EXPECT_TRUE(has(r.err, c.err)) << describe(r);
    }
    EXPECT_EQ(exists_at(container), c.exit_code == 0);
    // Echo must be back on after refusals as well as after success, otherwise the user's shell
    // would be left typing blind.
    EXPECT_TRUE(p.echo_on());
    for (const std::string& entry : c.entries) {
        // Very short entries are skipped because they could occur by chance inside a message. For
        // the same reason the longer ones must not be a piece of any prompt or message.
        if (entry.size() > 3) {
            EXPECT_FALSE(has(p.transcript(), entry)) << "echoed: " << entry;
        }
    }
    if (c.exit_code == 0) {
        const CliRun v = run_cli({"verify", container}, with_password("typed at the terminal"));
        EXPECT_EQ(v.exit_code, 0) << describe(v);
    }
}

// A short entry is refused at once, without a confirmation prompt, while a mismatch uses two
// entries. ThreeRefusals therefore spends "court" on the first try, the differing pair on the
// second and "ééé court" on the third. That last entry has 9 characters but 12 bytes in UTF-8, so
// it is refused only if the minimum of 12 counts characters. The final message gives the reason of
// the last refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliPasswordRetry,
    ::testing::Values(
        RetryCase{"TooShortThenGood",
                  {"court", "typed at the terminal", "typed at the terminal"},
                  0,
                  {"Le mot de passe doit contenir au moins 12 caractères ; nouvel essai (2 sur 3)"},
                  ""},
        RetryCase{"MismatchThenGood",
                  {"typed at the terminal", "typed at the terminal!", "typed at the terminal",
                   "typed at the terminal"},
                  0,
                  {"Les mots de passe ne correspondent pas ; nouvel essai (2 sur 3)"},
                  ""},
        RetryCase{"GoodOnTheThirdTry",
                  {"court", "typed at the terminal", "other entry here", "typed at the terminal",
                   "typed at the terminal"},
                  0,
                  {"nouvel essai (2 sur 3)", "nouvel essai (3 sur 3)"},
                  ""},
        RetryCase{"ThreeRefusals",
                  {"court", "typed at the terminal", "other entry here", "ééé court"},
                  2,
                  {"nouvel essai (3 sur 3)"},
                  "Le mot de passe doit contenir au moins 12 caractères : trois saisies "
                  "refusées, rien n'a été modifié (password_attempts_exhausted)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ checks before the password

struct BeforeCase {
    const char* name;
    std::vector<std::string> args;  // "{src}", "{box}" (a container), "{dir}" expanded
    std::string err;
};

class CliChecksBeforePassword : public ::testing::TestWithParam<BeforeCase> {};

// Each refusal comes at a terminal without any password prompt: nothing typed
// is ever wasted on a run that cannot go on.
TEST_P(CliChecksBeforePassword, RefusedWithoutAsking) {
    const BeforeCase& c = GetParam();
    TempDir dir;
    const std::string src = make_source(dir);
    const std::string box = dir / "box.orxh";
    // A real container has to exist before the refusals are tried: ExistingContainer and the two
    // ExistingTarget rows point at it through {box}.
    ASSERT_EQ(run_cli(backup_args(src, box, {"-q"}), with_password()).exit_code, 0);
    // Serves two rows. Restoring box.orxh into "restored" resolves to restored/box, which exists;
    // giving restored/box directly resolves to that same folder.
    fs::create_directories(dir / "restored/box");
    std::vector<std::string> args;
    // Taken by value because the placeholders are replaced in place while the table stays const.
    // Each key is replaced once per argument, at its first occurrence.
    for (std::string a : c.args) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{src}", src},
                                         {"{box}", box},
                                         {"{dir}", dir.path()}}) {
            if (const auto at = a.find(key); at != std::string::npos)
                a.replace(at, key.size(), value);
        }
        args.push_back(a);
    }
    TerminalCliProcess p(args, {});
    const CliRun r = p.wait();
    EXPECT_EQ(r.exit_code, 1) << describe(r) << p.transcript();
    EXPECT_TRUE(has(r.err, c.err)) << describe(r);
    // The capital M picks out the first prompt, which comes before any confirmation, so its
    // absence means that nothing was asked.
    EXPECT_FALSE(has(p.transcript(), "Mot de passe")) << p.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliChecksBeforePassword,
    ::testing::Values(
        BeforeCase{"MissingSource",
                   {"backup", "{dir}/nothing", "{dir}/n.orxh"},
                   "Échec de la sauvegarde : source introuvable : "},
        BeforeCase{"PatternInAMissingFolder",
                   {"backup", "{dir}/nothing/*.txt", "{dir}/n.orxh"},
                   "source introuvable : "},
        BeforeCase{"RefusedDestination", {"backup", "{src}", "{dir}/n.zip"}, "(StorageGuardError)"},
        BeforeCase{"ExistingContainer", {"backup", "{src}", "{box}"}, "(container_exists)"},
        BeforeCase{
            "MissingContainer", {"restore", "{dir}/none.orxh", "{dir}/x"}, "fichier introuvable"},
        BeforeCase{"ExistingTarget",
                   {"restore", "{box}", "{dir}/restored"},
                   "Échec de la restauration : le dossier cible existe déjà : "},
        BeforeCase{"ExistingTargetNamedAsTheContainer",
                   {"restore", "{box}", "{dir}/restored/box"},
                   "(restore_target_exists)"},
        BeforeCase{"VerifyMissingContainer", {"verify", "{dir}/none.orxh"}, "(file_not_found)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliChecksBeforePassword, RestoreTooLargeForTheTargetFileSystem) {
    // A failure rather than a skip, so that a run without root does not pass with this check left
    // out.
    if (::geteuid() != 0) GTEST_FAIL() << "the small volume is a tmpfs mounted as root";
    TempDir dir;
    fs::create_directories(dir / "src");
    // 3 << 20 is 3,145,728 bytes, three times the 1 MiB volume mounted below. Pseudo-random
    // content hardly compresses, so the container stays about as large.
    vdr::test::write_file(dir / "src/big.bin", vdr::test::pseudo_random(3 << 20, 5));
    const std::string box = dir / "big.orxh";
    ASSERT_EQ(run_cli(backup_args(dir / "src", box, {"-q"}), with_password()).exit_code, 0);
    // Declared after dir and so destroyed before it: the folder under the mount has to outlive the
    // mount.
    vdr::test::TmpfsMount small(dir / "small", "1m");
    ASSERT_TRUE(small.mounted()) << "tmpfs mount refused";
    // No password source at all: only a refusal ahead of the password gives exit 1.
    const CliRun r = run_cli({"restore", box, dir / "small"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(has(r.err, "Espace disque insuffisant : ")) << describe(r);
    EXPECT_TRUE(has(r.err, "(insufficient_space)")) << describe(r);
    EXPECT_TRUE(fs::is_empty(dir / "small"));
}

TEST(CliChecksBeforePassword, RestoreTargetAsTheEngineNamesIt) {
    using vdr::cli::restore_target;
    // The container's name without its extension is added to the folder, unless the last part of
    // the path is already that name or that name followed by an underscore. "docs_2024" is
    // therefore kept as it is, while "docsx" merely begins with the same letters and gets "/docs"
    // added.
    EXPECT_EQ(restore_target("/b/docs.orxh", "/out"), "/out/docs");
    EXPECT_EQ(restore_target("/b/docs.orxh", "/out/docs"), "/out/docs");
    EXPECT_EQ(restore_target("/b/docs.orxh", "/out/docs_2024"), "/out/docs_2024");
    EXPECT_EQ(restore_target("/b/docs.orxh", "/out/docsx"), "/out/docsx/docs");
    // A value means there is a problem, nullopt that the restore fits. Half of UINT64_MAX is about
    // 9.2 × 10^18 bytes, more than a root volume has free, whereas one byte asks for next to
    // nothing.
    EXPECT_TRUE(vdr::cli::restore_space_problem("/", UINT64_MAX / 2).has_value());
    EXPECT_FALSE(vdr::cli::restore_space_problem("/", 1).has_value());
}

// ------------------------------------------------------------------ weak key derivation

struct IterationsCase {
    const char* name;
    std::vector<std::string> extra;
    bool warned;
};

class CliWeakIterations : public ::testing::TestWithParam<IterationsCase> {};

TEST_P(CliWeakIterations, WarnsWithoutRefusing) {
    const IterationsCase& c = GetParam();
    TempDir dir;
    const std::string src = make_source(dir);
    std::vector<std::string> args{"backup", src, dir / "w.orxh"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun r = run_cli(args, with_password());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(exists_at(dir / "w.orxh"));
    // Compared with the row's flag, so the test fails both on a missing warning and on one that
    // should not be there.
    EXPECT_EQ(has(r.err, "Avertissement : --iterations "), c.warned) << describe(r);
    EXPECT_TRUE(r.out.empty() || !has(r.out, "Avertissement")) << describe(r);
}

// The limit itself is accepted: 99999 warns and 100000 does not. The -q and --json rows show that
// neither option silences the warning, which goes to standard error and so stays out of the JSON
// on standard output.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliWeakIterations,
    ::testing::Values(IterationsCase{"Weak", {"--iterations", "1000"}, true},
                      IterationsCase{"WeakEvenWhenQuiet", {"--iterations", "99999", "-q"}, true},
                      IterationsCase{"WeakWithJson", {"--iterations", "5000", "--json"}, true},
                      IterationsCase{"AtTheLimit", {"--iterations", "100000", "-q"}, false},
                      IterationsCase{"Default", {"-q"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliWeakIterations, Wording) {
    // nullopt stands for the option not being given. The default of 300000 lies above the limit,
    // so there is nothing to warn about.
    EXPECT_EQ(vdr::cli::weak_iterations_warning(std::nullopt), std::nullopt);
    EXPECT_EQ(vdr::cli::weak_iterations_warning(100000), std::nullopt);
    EXPECT_EQ(vdr::cli::weak_iterations_warning(99999),
              "Avertissement : --iterations 99999 est inférieur à 100000 ; la clé de cette "
              "sauvegarde se devine plus vite par force brute (défaut 300000)");
}

}  // namespace test_cli_password
}  // namespace
