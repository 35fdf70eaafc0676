// veldran-cli pieces tested in process: arguments, passwords, progress text,
// free-space check, wording.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli/args.hpp"
#include "cli/command_support.hpp"
#include "cli/disk_space.hpp"
#include "cli/failure.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/progress_line.hpp"
#include "cli/secret.hpp"
#include "support/temp_dir.hpp"

using namespace vdr::cli;
using vdr::test::TempDir;

namespace {

// Taking the vector by value lets the tests pass a braced list. The views point at string
// literals, which outlive the call.
Invocation parse(std::vector<std::string_view> args) {
    return parse_arguments(args);
}

}  // namespace

TEST(CliArgs, OptionsAnywhereAndInBothForms) {
    // One option is given as --name=value and another as two words, with operands between them;
    // the operands must keep their order once the options are taken out.
    Invocation inv = parse(
        {"backup", "--quiet", "src", "--iterations=1000", "dst.orxh", "--password-file", "pw.txt"});
    EXPECT_EQ(inv.command, Command::Backup);
    EXPECT_EQ(inv.operands, (std::vector<std::string>{"src", "dst.orxh"}));
    EXPECT_EQ(inv.iterations, 1000);
    EXPECT_EQ(inv.password_file, "pw.txt");
    EXPECT_TRUE(inv.quiet);

    // After "--" the rest is operands, even words that look like options. So --quiet lands in the
    // operands and the flag stays false.
    inv = parse({"restore", "--", "-odd.orxh", "--quiet"});
    EXPECT_EQ(inv.operands, (std::vector<std::string>{"-odd.orxh", "--quiet"}));
    EXPECT_FALSE(inv.quiet);

    inv = parse({"list", "c.orxh", "--json"});
    EXPECT_TRUE(inv.json);
    EXPECT_EQ(parse({"history"}).command, Command::History);
    EXPECT_EQ(parse({"--version"}).command, Command::Version);
    EXPECT_EQ(parse({"backup", "--help"}).command, Command::Help);
    // An empty optional tells "not given" apart from a given number, which leaves the default to
    // the code that runs the command.
    EXPECT_FALSE(parse({"backup", "a", "b.orxh"}).iterations.has_value());
}

TEST(CliArgs, ShortFormsAndNewOptions) {
    // The four flags are filled by position in the rows below, so their order here must match:
    // quiet, verbose, force, json.
    struct Case {
        std::vector<std::string_view> args;
        bool quiet, verbose, force, json;
    };
    const std::vector<Case> cases = {
        {{"backup", "s", "d.orxh", "-q"}, true, false, false, false},
        {{"backup", "s", "d.orxh", "-v", "--force"}, false, true, true, false},
        {{"backup", "--json", "s", "d.orxh", "--verbose"}, false, true, false, true},
        {{"restore", "c.orxh", "out", "-v", "--json"}, false, true, false, true},
        {{"verify", "-q", "c.orxh", "--json"}, true, false, false, true},
    };
    for (const auto& c : cases) {
        const Invocation inv = parse(c.args);
        EXPECT_EQ(inv.quiet, c.quiet) << c.args.back();
        EXPECT_EQ(inv.verbose, c.verbose) << c.args.back();
        EXPECT_EQ(inv.force, c.force) << c.args.back();
        EXPECT_EQ(inv.json, c.json) << c.args.back();
    }
    // Each row is refused for its own reason: -q against -v, the same flag given twice under two
    // spellings, an option of another command, an unknown letter, and -v where list does not take
    // it.
    for (const std::vector<std::string_view>& bad :
         std::vector<std::vector<std::string_view>>{{"backup", "s", "d.orxh", "-q", "-v"},
                                                    {"backup", "s", "d.orxh", "-q", "--quiet"},
                                                    {"restore", "c.orxh", "out", "--force"},
                                                    {"verify", "c.orxh", "-x"},
                                                    {"list", "c.orxh", "-v"}})
        EXPECT_THROW((void)parse(bad), UsageError) << bad.back();
}

TEST(CliArgs, IterationValues) {
    // 2147483647 is the largest 32-bit signed value and the last one accepted; 2147483648 is
    // refused below. Leading zeros do not change the base: "0001" is 1.
    const std::vector<std::pair<std::string_view, std::int64_t>> good = {
        {"1", 1}, {"1000", 1000}, {"300000", 300000}, {"2147483647", 2147483647}, {"0001", 1}};
    for (const auto& [text, n] : good) EXPECT_EQ(parse_iterations(text), n) << text;
    // The whole text must be digits. A parser that stopped at the first other character would read
    // "1e5" as 1 and "12a" as 12, and one that skipped blanks would accept " 5".
    for (std::string_view bad :
         {"", "0", "-1", "+5", "1e5", "12a", " 5", "2147483648", "99999999999", "3.5"})
        EXPECT_THROW((void)parse_iterations(bad), UsageError) << bad;
}

TEST(CliPassword, CodePointsNotBytes) {
    EXPECT_EQ(utf8_code_points(""), 0u);
    EXPECT_EQ(utf8_code_points("abc"), 3u);
    // In UTF-8 this is five bytes, two for each é and one for t, but three code points. The
    // padlock below takes four bytes and counts as one.
    EXPECT_EQ(utf8_code_points("été"), 3u);
    EXPECT_EQ(utf8_code_points("🔒x"), 2u);
    // Not const, because building the Secret empties the string it is given. Eleven letters of two
    // bytes each must count as 11, not 22.
    std::string s = "ééééééééééé";
    const Secret secret(s);
    EXPECT_EQ(secret.characters(), 11u);
    EXPECT_TRUE(s.empty()) << "the source copy is wiped";
}

TEST(CliPassword, FirstLineWithoutItsBreak) {
    // Just one "\n" or "\r\n" is dropped. A "\r" with no "\n" after it belongs to the password, as
    // do spaces at either end, and a text that starts with a line break gives an empty password.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret\n", "secret"},   {"secret\r\n", "secret"},
        {"secret", "secret"},     {"secret\nnext\n", "secret"},
        {"\nsecret", ""},         {"a\rb\n", "a\rb"},
        {"secret\r", "secret\r"}, {" spaced out \n", " spaced out "},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(first_line_of(text).view(), line) << text;
}

TEST(CliPassword, ReadsTheFile) {
    TempDir dir;
    vdr::test::write_file(dir / "pw", "mot de passe ok\r\nreste");
    EXPECT_EQ(read_password_file(dir / "pw").view(), "mot de passe ok");
    // Caught by hand, not with EXPECT_THROW, so that the reason code and the path in the message
    // can be checked too.
    try {
        (void)read_password_file(dir / "missing");
        FAIL() << "expected a failure";
    } catch (const CliFailure& e) {
        EXPECT_EQ(e.reason(), "password_file_unreadable");
        EXPECT_NE(std::string(e.what()).find(dir / "missing"), std::string::npos);
    }
}

TEST(CliPassword, MovesAndCompares) {
    // Three separate strings, since each Secret empties its source: building sb from a after sa
    // would compare against an empty text.
    std::string a = "same text";
    std::string b = "same text";
    std::string c = "other";
    Secret sa(a);
    const Secret sb(b);
    const Secret sc(c);
    EXPECT_TRUE(sa.equals(sb));
    EXPECT_FALSE(sa.equals(sc));
    // Done last, as sa must not be relied on once its content has moved.
    Secret moved = std::move(sa);
    EXPECT_EQ(moved.view(), "same text");
}

TEST(CliProgress, Wording) {
    EXPECT_EQ(format_bytes(0), "0 o");
    EXPECT_EQ(format_bytes(1023), "1023 o");
    EXPECT_EQ(format_bytes(1536), "1,5 Ko");
    // 314573 / 1048576 is just over 0.3, hence "12,3". The decimal mark is a comma, as in French.
    EXPECT_EQ(format_bytes(12LL * 1048576 + 314573), "12,3 Mo");
    EXPECT_EQ(format_bytes(5LL << 30), "5,0 Go");
    EXPECT_EQ(format_duration(0), "00:00");
    EXPECT_EQ(format_duration(75), "01:15");
    // 3725 = 3600 + 2 * 60 + 5. The hour appears without padding and only once there is one; 75
    // seconds stay in the two-part form.
    EXPECT_EQ(format_duration(3725), "1:02:05");

    vdr::OperationProgress p;
    // Deliberately different from 2048 / 4096, which is 50 %: the line must show the percentage it
    // is given, not work one out from the bytes.
    p.percent = 42;
    p.processed_bytes = 2048;
    p.total_bytes = 4096;
    p.files_processed = 3;
    p.files_total = 9;
    p.speed_bps = 1024;
    p.eta_seconds = 2;
    EXPECT_EQ(render_progress("Sauvegarde", p),
              "Sauvegarde  42 % • 2,0 Ko / 4,0 Ko • 3/9 fichiers • 1,0 Ko/s • reste 00:02");
    // Fields left at their defaults drop their part of the line: no total, no file count, no
    // speed, no time left. The percentage is padded to three columns, so 7, 42 and 100 take the
    // same width.
    vdr::OperationProgress bare;
    bare.percent = 7;
    bare.processed_bytes = 10;
    EXPECT_EQ(render_progress("Restauration", bare), "Restauration   7 % • 10 o");
    // Cut by characters, not bytes: the first three bytes would hold just "ét".
    EXPECT_EQ(fit_columns("été au lac", 3), "été");
    EXPECT_EQ(fit_columns("abc", 10), "abc");
}

TEST(CliDiskSpace, NearestExistingFolderAndDecision) {
    TempDir dir;
    EXPECT_EQ(nearest_existing_folder(dir.path()), dir.path());
    // None of the three levels exists, so the search climbs until it reaches the temporary folder.
    EXPECT_EQ(nearest_existing_folder(dir / "not/yet/there"), dir.path());
    EXPECT_EQ(nearest_existing_folder("/"), "/");
    EXPECT_TRUE(free_bytes_near(dir / "not/yet/there").has_value());

    EXPECT_TRUE(clearly_too_small(99, 100));
    // Exactly enough room is accepted; the refusal starts one byte below the need.
    EXPECT_FALSE(clearly_too_small(100, 100));
    EXPECT_FALSE(clearly_too_small(0, 0));
    EXPECT_EQ(insufficient_space_message(1000, 5000),
              "Espace disque insuffisant : 1000 octets libres, 5000 nécessaires");

    vdr::test::write_file(dir / "a", std::string(300, 'x'));
    vdr::test::write_file(dir / "b", std::string(700, 'y'));

    // What a folder's file systems hold bounds what the folder can hold.
    if (const auto bound = bytes_in_use_under(dir.path())) {
        // 300 + 700 bytes were just written, so a known bound cannot be lower. Some systems may
        // give no figure, and then there is nothing to compare.
        EXPECT_GE(*bound, 1000u);
    }
}

TEST(CliWording, FailureLinesAndPrintableText) {
    EXPECT_EQ(lower_first("Conteneur endommagé : la trame 2 ne s'authentifie pas"),
              "conteneur endommagé : la trame 2 ne s'authentifie pas");
    // The first letter is two bytes in UTF-8 and stays as it is, while the plain C above is
    // lowered.
    EXPECT_EQ(lower_first("Écrit"), "Écrit");
    EXPECT_EQ(verify_reason_text("auth_failed"), "mot de passe incorrect (ou en-tête modifié)");
    // The escape and line feed bytes each become "?", so the text can neither command the terminal
    // nor start a new line. The harmless "[2J" that followed the escape is kept.
    EXPECT_EQ(printable("a\x1b[2Jb\nc"), "a?[2Jb?c");
    EXPECT_EQ(without_final_period("mot de passe vide."), "mot de passe vide");
}
