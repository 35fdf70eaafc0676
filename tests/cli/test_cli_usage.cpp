// veldran-cli's command line for people: each command's help, options
// before or after the command, suggestions for a mistyped command, and the
// manual page and completions drawn from the same table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "cli/args.hpp"
#include "cli/cli_runner.hpp"
#include "cli/secret.hpp"
#include "cli/usage.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vdr::cli;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::run_cli;

namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_cli_usage {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Help text with its line breaks and indents as single spaces, as a reader takes it.
std::string flowing(const std::string& text) {
    // Each line feed becomes one space and the spaces right after it are skipped, so "sous\n
    // la source" reads "sous la source". The inner loop stops on the last space and the outer ++i
    // steps past it.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// The documents the build writes beside the tool.
std::string built_document(const std::string& name) {
    // VDR_CLI_PATH is the tool's path set by the build; the documents are looked for in a doc
    // folder next to it, so they must be built before these tests run.
    return (fs::path(VDR_CLI_PATH).parent_path() / "doc" / name).string();
}

// Runs a bash script, gives what it prints (both outputs).
std::string bash_output(const std::string& script) {
    // Lives until the function returns, so the script file is still there while bash reads it.
    const vdr::test::TempDir dir;
    const std::string file = dir / "script.sh";
    vdr::test::write_file(file, script);
    // Errors are merged into the output, so a shell complaint shows up in the text a test
    // compares. Input comes from /dev/null so that a script cannot sit waiting for the keyboard.
    const std::string command = "bash '" + file + "' 2>&1 </dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // With no shell to run, the empty result fails the caller's comparison instead of needing a
    // check of its own.
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    (void)::pclose(pipe);
    return out;
}

// ------------------------------------------------------------------ help per command

struct HelpCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold no spaces or
    // punctuation.
    const char* name;
    std::vector<std::string> args;
    // Each entry may match the raw help or its flowing form; one with a line break in it needs the
    // raw text.
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

// Carries nothing but the parameter type. Instantiated cases run under "Cases/CliCommandHelp", so
// the plain TESTs that reuse the name below form a separate suite.
class CliCommandHelp : public ::testing::TestWithParam<HelpCase> {};

TEST_P(CliCommandHelp, ListsOperandsOptionsAndExitCodes) {
    const HelpCase& c = GetParam();
    const CliRun r = run_cli(c.args);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Help that was asked for is a result, not an error: it goes to standard output and leaves
    // standard error empty.
    EXPECT_TRUE(r.err.empty()) << describe(r);
    // A sentence may be wrapped anywhere, so it is also sought with the breaks removed. The first
    // search keeps entries such as "\n  130  " usable, which check that a code starts its own
    // line.
    for (const auto& s : c.shown)
        EXPECT_TRUE(has(r.out, s) || has(flowing(r.out), s)) << s << "\n" << r.out;
    for (const auto& s : c.not_shown) EXPECT_FALSE(has(r.out, s)) << s << "\n" << r.out;
}

// The entries not to be shown keep the commands apart: --exclude belongs to backup, --include and
// --salvage to restore, and verify has no exit code 3. "Usage :\n" marks the general help, since a
// command's own help continues on that line.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliCommandHelp,
    ::testing::Values(
        HelpCase{"Backup",
                 {"backup", "--help"},
                 {"Usage : veldran-cli backup [OPTIONS] SOURCE DESTINATION", "SOURCE",
                  "DESTINATION", "--iterations N", "--exclude MOTIF", "--exclude-from FICHIER",
                  "--no-default-excludes", "--force", "-q, --quiet", "-h, --help",
                  ".git, .venv, .DS_Store, dist, venv, build, __pycache__ ou node_modules",
                  "à toute profondeur sous la source", "un fichier de ce nom est sauvegardé",
                  "Codes de sortie", "\n  3    sauvegarde incomplète", "\n  130  ", "\n  143  "},
                 {"--include", "--salvage", "--long", "Usage :\n"}},
        HelpCase{"HelpWordBeforeTheCommand",
                 {"help", "backup"},
                 {"Usage : veldran-cli backup [OPTIONS] SOURCE DESTINATION", "--exclude MOTIF"},
                 {"--include"}},
        HelpCase{"HelpFlagBeforeTheCommand",
                 {"--help", "restore"},
                 {"Usage : veldran-cli restore [OPTIONS] CONTENEUR DOSSIER"},
                 {"--exclude"}},
        HelpCase{"Restore",
                 {"restore", "-h"},
                 {"CONTENEUR", "DOSSIER", "--include CHEMIN", "--salvage", "--password-file",
                  "\n  130  ", "\n  143  "},
                 {"--exclude", "--force", "--iterations", "--long"}},
        HelpCase{"Verify",
                 {"verify", "--help"},
                 {"Usage : veldran-cli verify [OPTIONS] CONTENEUR", "--json", "-v, --verbose"},
                 {"--force", "--include", "--iterations", "\n  3  "}},
        HelpCase{"List",
                 {"help", "list"},
                 {"Usage : veldran-cli list [OPTIONS] CONTENEUR", "-l, --long", "--json"},
                 {"--password-file"}},
        HelpCase{"History", {"history", "--help"}, {"backups.json", "--json"}, {"--long"}},
        HelpCase{"General",
                 {"help"},
                 {"Usage :\n", "veldran-cli backup [OPTIONS] SOURCE DESTINATION",
                  "veldran-cli help [COMMANDE]", "--exclude-from FICHIER", "--include CHEMIN",
                  "Codes de sortie"},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliCommandHelp, SameTextWhicheverWayItIsAsked) {
    const CliRun a = run_cli({"backup", "--help"});
    const CliRun b = run_cli({"help", "backup"});
    // A flag before the command must not change the help text either.
    const CliRun c = run_cli({"-q", "backup", "-h"});
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out, c.out);
    // Compares the text built in this process with what the tool printed, so the tests below can
    // call command_help directly and still speak for the tool.
    EXPECT_EQ(command_help(Command::Backup), a.out);
}

TEST(CliCommandHelp, HelpStaysWithinItsWidth) {
    for (const CommandDoc& c : command_docs()) {
        // Help is itself in the table of commands, and its text is the general one.
        const std::string text =
            c.command == Command::Help ? general_help() : command_help(c.command);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // A last line without a line feed ends at the end of the text. start then becomes size
            // + 1, which ends the loop.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            // Counted in code points because the French text has accented letters: counting bytes
            // would charge two for each é and refuse lines that fit.
            EXPECT_LE(vdr::cli::utf8_code_points(line), 92u) << c.word << ": " << line;
            start = end + 1;
        }
    }
}

TEST(CliCommandHelp, EveryExcludedFolderNameIsStated) {
    const std::string help = command_help(Command::Backup);
    // Built from the constant the backup format uses, so changing the default without the help
    // following it fails here. The folder names below are tied to EXCLUDED_DIRS in the same way.
    EXPECT_TRUE(has(help, "défaut " + std::to_string(vdr::DEFAULT_ITERATIONS) + ")"));
    for (std::string_view name : vdr::EXCLUDED_DIRS)
        EXPECT_TRUE(has(help, std::string(name))) << name;
}

// ------------------------------------------------------------------ parsing

struct ParseCase {
    const char* name;
    // Views of string literals, valid for the whole run, so the table can be copied freely by the
    // test framework.
    std::vector<std::string_view> args;
    Command command;
    std::vector<std::string> operands;
    bool quiet;
    // nullopt means the option was not given, which differs from "-", an ordinary value as far as
    // parsing goes.
    std::optional<std::string> password_file;
    std::vector<std::string> exclude;
};

class CliOptionPlace : public ::testing::TestWithParam<ParseCase> {};

// Every field is compared in every case, so an option that leaks into the operands, or an operand
// taken for a value, is caught even where the row is about something else.
TEST_P(CliOptionPlace, BeforeOrAfterTheCommand) {
    const ParseCase& c = GetParam();
    const Invocation inv = parse_arguments(c.args);
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.operands, c.operands);
    EXPECT_EQ(inv.quiet, c.quiet);
    EXPECT_EQ(inv.password_file, c.password_file);
    EXPECT_EQ(inv.exclude, c.exclude);
}

// In ValueFirst, "pw" must be consumed as the option's value or it would be read as the command.
// BothSides wants one list across the command, in the order typed: "*.o" then "tmp". After a
// leading "--", the first word is still the command.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliOptionPlace,
    ::testing::Values(ParseCase{"QuietFirst",
                                {"-q", "backup", "a", "b.orxh"},
                                Command::Backup,
                                {"a", "b.orxh"},
                                true,
                                std::nullopt,
                                {}},
                      ParseCase{"ValueFirst",
                                {"--password-file", "pw", "restore", "c.orxh", "d"},
                                Command::Restore,
                                {"c.orxh", "d"},
                                false,
                                "pw",
                                {}},
                      ParseCase{"BothSides",
                                {"--exclude", "*.o", "-q", "backup", "a", "--exclude=tmp", "b"},
                                Command::Backup,
                                {"a", "b"},
                                true,
                                std::nullopt,
                                {"*.o", "tmp"}},
                      ParseCase{"StandardInputAsPasswordFile",
                                {"verify", "--password-file", "-", "c.orxh"},
                                Command::Verify,
                                {"c.orxh"},
                                false,
                                "-",
                                {}},
                      ParseCase{"DoubleDashBeforeTheCommand",
                                {"--", "list", "c.orxh"},
                                Command::List,
                                {"c.orxh"},
                                false,
                                std::nullopt,
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliOptionPlace, QuietBeforeListIsRefusedAsForeignToIt) {
    // -q belongs to backup, restore and verify; list has no progress to hide.
    EXPECT_THROW((void)parse_arguments(std::vector<std::string_view>{"-q", "list", "c.orxh"}),
                 UsageError);
}

TEST(CliOptionPlace, HelpTopics) {
    // EXPECT and not ASSERT inside the lambda: an ASSERT returns without a value, which does not
    // compile in a function that returns one.
    auto topic = [](std::vector<std::string_view> args) {
        const Invocation inv = parse_arguments(args);
        EXPECT_EQ(inv.command, Command::Help);
        return inv.help_topic;
    };
    EXPECT_EQ(topic({"help"}), std::nullopt);
    EXPECT_EQ(topic({"--help"}), std::nullopt);
    EXPECT_EQ(topic({"help", "verify"}), Command::Verify);
    EXPECT_EQ(topic({"list", "--help"}), Command::List);
    EXPECT_EQ(topic({"--json", "history", "-h"}), Command::History);
    // Help about help has no page of its own, so it gives no topic, like a plain "help".
    EXPECT_EQ(topic({"help", "help"}), std::nullopt);
}

struct MistakeCase {
    const char* name;
    std::vector<std::string> args;
    // A part of the message is enough, so a row can state just the piece it is about, such as the
    // suggestion.
    std::string message;                      // expected on standard error
    bool suggests;                            // a "vouliez-vous dire" follows
    // A default member value, so rows about the command word can leave it out. Rows about an
    // option name the command's own help instead.
    std::string hint = "veldran-cli --help";  // the help the error points to
};

class CliMistakes : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(CliMistakes, UsageErrorWithTheNearestWord) {
    const MistakeCase& c = GetParam();
    const CliRun r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    // Nothing may reach standard output, where a script could take it for a result.
    EXPECT_TRUE(r.out.empty()) << describe(r);
    EXPECT_TRUE(has(r.err, c.message)) << describe(r);
    // Compared both ways: a suggestion that should not be there fails just like one that is
    // missing.
    EXPECT_EQ(has(r.err, "vouliez-vous dire"), c.suggests) << describe(r);
    EXPECT_TRUE(has(r.err, "Essayez « " + c.hint + " » pour l'aide.")) << describe(r);
}

// An option that exists for another command, such as --salvage with backup, is reported as unknown
// for this one and gets no suggestion, whether it stands before or after the command. A typo like
// --exlude is one letter from --exclude and gets one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliMistakes,
    ::testing::Values(
        MistakeCase{"Bakup",
                    {"bakup", "a", "b.orxh"},
                    "commande inconnue : « bakup » ; vouliez-vous dire « backup » ?",
                    true},
        MistakeCase{"Lsit", {"lsit", "c.orxh"}, "vouliez-vous dire « list » ?", true},
        MistakeCase{"Restor", {"-q", "restor"}, "vouliez-vous dire « restore » ?", true},
        MistakeCase{"HelpTopic", {"help", "verfy"}, "vouliez-vous dire « verify » ?", true},
        MistakeCase{
            "FarFromAnything", {"compress", "x"}, "commande inconnue : « compress »", false},
        MistakeCase{"OptionTypo",
                    {"backup", "a", "b.orxh", "--exlude", "x"},
                    "option inconnue pour « backup » : « --exlude » ; vouliez-vous dire "
                    "« --exclude » ?",
                    true,
                    "veldran-cli backup --help"},
        MistakeCase{"ForeignOption",
                    {"backup", "a", "b.orxh", "--salvage"},
                    "option inconnue pour « backup » : « --salvage »",
                    false,
                    "veldran-cli backup --help"},
        MistakeCase{"ForeignOptionBeforeTheCommand",
                    {"--long", "backup", "a", "b.orxh"},
                    "option inconnue pour « backup » : « --long »",
                    false,
                    "veldran-cli backup --help"},
        MistakeCase{"OnlyOptions", {"-q"}, "commande manquante", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliMistakes, NearestWordByEditDistance) {
    EXPECT_EQ(edit_distance("bakup", "backup"), 1u);
    EXPECT_EQ(edit_distance("", "list"), 4u);
    EXPECT_EQ(edit_distance("verify", "verify"), 0u);
    // Three edits: k to s, e to i, and a g added at the end.
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("lsit", "list"), 1u);  // two letters swapped
    EXPECT_EQ(edit_distance("verfiy", "verify"), 1u);
    EXPECT_EQ(edit_distance("ab", "ba"), 1u);
    // A swapped pair may not be edited again afterwards. If it could, dropping b and then swapping
    // a and c would give "ca" in two edits; the expected 3 fixes the simpler rule.
    EXPECT_EQ(edit_distance("abc", "ca"), 3u);
    const std::vector<std::string_view> words{"backup", "restore", "verify", "list"};
    // One swap away from "backup", so counting swaps as one edit matters for suggestions too.
    EXPECT_EQ(nearest_word("bakcup", words), "backup");
    EXPECT_EQ(nearest_word("lis", words), "list");
    // With no word near enough the answer is empty, not the least distant word, which would
    // suggest something unrelated.
    EXPECT_EQ(nearest_word("zzzzzz", words), std::nullopt);
    EXPECT_EQ(nearest_word("ls", words), std::nullopt);  // two edits on two letters
}

// ------------------------------------------------------------------ manual page, completions

TEST(CliManualPage, BuiltPageNamesEveryOptionAndCommand) {
    const std::string page = vdr::test::read_file(built_document("veldran-cli.1"));
    ASSERT_FALSE(page.empty());
    // Once the built page equals the generated text, the checks that follow hold for both.
    EXPECT_EQ(page, manual_page()) << "the built page is out of date";
    EXPECT_TRUE(has(page, ".TH VELDRAN-CLI 1"));
    for (const OptionDoc& o : option_docs()) {
        std::string roff_name;
        // The page writes each hyphen as "\-", so that roff prints a real minus sign: --long is
        // sought as "\-\-long".
        for (char ch : o.name) roff_name += ch == '-' ? std::string("\\-") : std::string(1, ch);
        // A long name either opens the bold line or follows a short form and a comma, as in "-l,
        // --long".
        EXPECT_TRUE(has(page, ".B " + roff_name) || has(page, ", " + roff_name))
            << "option missing from the manual page: " << o.name;
    }
    // The line feed closes the match, so a longer heading that merely begins with this word does
    // not count.
    for (const CommandDoc& c : command_docs())
        EXPECT_TRUE(has(page, ".SS " + std::string(c.word) + "\n")) << c.word;
    for (const char* code : {".B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 130\n", ".B 143\n"})
        EXPECT_TRUE(has(page, code)) << code;
    // No line of text may be taken for a roff request.
    std::size_t start = 0;
    // The same walk over lines as in the width test, again allowing for a last line without a line
    // feed.
    while (start < page.size()) {
        auto end = page.find('\n', start);
        if (end == std::string::npos) end = page.size();
        const std::string line = page.substr(start, end - start);
        // Roff reads a line that starts with a dot or an apostrophe as a request, and would drop
        // or misread it if it were prose.
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            // The requests the page may use. Wrapped text that happened to start a line with
            // ".git" would match none of them and be reported. A new request in the generator has
            // to be added here.
            const bool known = line.starts_with(".\\\"") || line.starts_with(".TH ") ||
                               line.starts_with(".SH ") || line.starts_with(".SS ") ||
                               line.starts_with(".B ") || line.starts_with(".I ") ||
                               line == ".TP" || line == ".PP" || line == ".RS" || line == ".RE" ||
                               line == ".nf" || line == ".fi" || line == ".nh";
            EXPECT_TRUE(known) << line;
        }
        start = end + 1;
    }
}

struct CompletionCase {
    const char* name;
    // The first word is the tool's own name, as bash passes it, so the command normally sits at
    // index 1.
    std::vector<std::string> words;  // the command line, the last word being completed
    // Empty when nothing should be offered.
    std::string expected;            // COMPREPLY, space separated
};

class CliBashCompletion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CliBashCompletion, OffersCommandsAndEachCommandsOptions) {
    const CompletionCase& c = GetParam();
    // Completed in a folder holding a password file and a container.
    const vdr::test::TempDir here;
    // These two files are what file completion can find: "p" leads to pw.txt and "c." to c.orxh.
    // They also let the rows that expect nothing prove that no file was offered.
    vdr::test::write_file(here / "pw.txt", "x\n");
    vdr::test::write_file(here / "c.orxh", "x");
    std::string words;
    // Each word is quoted, so it becomes exactly one element of COMP_WORDS and bash does not
    // expand it.
    for (const auto& w : c.words) words += " '" + w + "'";
    // Stands in for an interactive shell: it loads the completion, sets the variables bash would
    // set, calls the function and prints the reply joined by spaces. For veldran-cli, -q, ver,
    // COMP_CWORD is 3 - 1 = 2, the index of the word being completed.
    const std::string script = "cd '" + here.path() + "' && source '" +
                               built_document("veldran-cli.bash") + "'; COMP_WORDS=(" + words +
                               "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                               "; _veldran_cli; echo \"${COMPREPLY[*]}\"\n";
    const std::string out = bash_output(script);
    // echo adds the line feed, so an empty reply is "\n". Errors from bash are in the same output
    // and make the comparison fail.
    EXPECT_EQ(out, c.expected + "\n") << script;
}

// AfterAValueTakingOption checks that 5 is skipped as the value of --iterations and list is found
// as the command. NoOperand and NumberValue both end in "c", which matches c.orxh, yet must offer
// nothing: history takes no operand and a count is not a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliBashCompletion,
    ::testing::Values(
        CompletionCase{"Command", {"veldran-cli", "ba"}, "backup"},
        CompletionCase{"CommandAfterAnOption", {"veldran-cli", "-q", "ver"}, "verify"},
        CompletionCase{"RestoreOption", {"veldran-cli", "restore", "--inc"}, "--include"},
        CompletionCase{"NotAnotherCommandsOption", {"veldran-cli", "backup", "--inc"}, ""},
        CompletionCase{
            "BackupExcludes", {"veldran-cli", "backup", "--ex"}, "--exclude --exclude-from"},
        CompletionCase{"AfterAValueTakingOption",
                       {"veldran-cli", "--iterations", "5", "list", "--l"},
                       "--long"},
        CompletionCase{"HelpTopic", {"veldran-cli", "help", "hi"}, "history"},
        CompletionCase{"PasswordFile", {"veldran-cli", "verify", "--password-file", "p"}, "pw.txt"},
        CompletionCase{"Operand", {"veldran-cli", "list", "c."}, "c.orxh"},
        CompletionCase{"NoOperand", {"veldran-cli", "history", "c"}, ""},
        CompletionCase{"NumberValue", {"veldran-cli", "backup", "--iterations", "c"}, ""},
        CompletionCase{"PlanWord", {"veldran-cli", "pl"}, "plan"},
        CompletionCase{"PlanSubcommand", {"veldran-cli", "plan", "r"}, "run remove"},
        CompletionCase{"PlanPruneOption", {"veldran-cli", "plan", "prune", "--d"}, "--dry-run"},
        CompletionCase{"PlanAddDest", {"veldran-cli", "plan", "add", "x", "--de"}, "--dest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliBashCompletion, LoadsAndRegisters) {
    // complete -p prints the registration in a form bash can read back. The && keeps it from
    // running if the file fails to load, so the output then holds the error instead.
    const std::string out = bash_output("source '" + built_document("veldran-cli.bash") +
                                        "' && complete -p veldran-cli\n");
    EXPECT_EQ(out, "complete -F _veldran_cli veldran-cli\n");
}

TEST(CliZshCompletion, BuiltFileIsTheTables) {
    const std::string text = vdr::test::read_file(built_document("_veldran-cli"));
    EXPECT_EQ(text, zsh_completion());
    // zsh's completion system reads this tag from the first line to know which command the file
    // serves, so nothing may come before it.
    EXPECT_TRUE(text.starts_with("#compdef veldran-cli\n"));
    for (const CommandDoc& c : command_docs()) {
        // "plan add" is offered as "add" once "plan" is typed.
        const std::string word(c.word.starts_with("plan ") ? c.word.substr(5) : c.word);
        // The opening quote and the colon enclose the word, so it must be a complete entry with a
        // description after it, not a piece of another word.
        EXPECT_TRUE(has(text, "'" + word + ":")) << c.word;
        for (Opt opt : c.options) EXPECT_TRUE(has(text, std::string(option_doc(opt).name)));
    }
}

}  // namespace test_cli_usage
}  // namespace
