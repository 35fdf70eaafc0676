// veldran-cli backup: what a backup may replace, what it leaves out, and
// how it says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_fixtures.hpp"
#include "cli/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::EnvList;
using vdr::test::run_cli;
using vdr::test::TempDir;

namespace {

using vdr::test::backup_args;
// Passed to the runs that must get past the password step; a row that gives no password passes an
// empty EnvList instead.
const EnvList WITH_PASSWORD = vdr::test::with_password();

// Builds a source of two files, one at the top and one a folder down, so a backup has to descend
// to take both. Creating src/sub creates src as well. Tests add their own files to the returned
// path afterwards.
std::string make_source(const TempDir& dir) {
    const std::string src = dir / "src";
    fs::create_directories(src + "/sub");
    vdr::test::write_file(src + "/a.txt", "alpha\n");
    vdr::test::write_file(src + "/sub/b.txt", "beta\n");
    return src;
}

// Reads the history from the work folder that was given to run_cli as its third argument. Text
// that is not valid JSON makes parse throw, which ends the test as a failure.
nlohmann::json history_of(const std::string& work) {
    return nlohmann::json::parse(vdr::test::read_file(work + "/backups.json"));
}

}  // namespace

// ------------------------------------------------------------------ existing container

struct ExistingCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
    // but letters, digits and underscores.
    const char* name;
    const char* existing;  // what lies at the destination before the run
    bool force;
    bool password;  // a password source is given
    int exit_code;
    const char* err;  // expected on standard error
    // Also decides how far the test goes: a row with false stops after the checks on the refusal,
    // a row with true goes on to the history and the new content.
    bool replaced;    // the destination's content changed
};

// Holds no state: each row builds its own source, work folder and destination, so rows can run
// alone or in any order.
class CliExistingContainer : public ::testing::TestWithParam<ExistingCase> {};

// Puts something at the destination, changes the source, backs up onto the same path and compares
// the destination's bytes before and after. A refusal must leave them as they were; a forced run
// must replace them and leave a single history record.
TEST_P(CliExistingContainer, RefusedUnlessForced) {
    const ExistingCase& c = GetParam();
    TempDir dir;
    const std::string src = make_source(dir);
    // Both runs of a "container" row share this folder, so the second run meets the history left
    // by the first. With separate folders the record count below would prove nothing about
    // replacement.
    const std::string work = dir / "work";
    fs::create_directories(work);
    const std::string dest = dir / "c.orxh";
    std::string before;
    // The word "container" is a marker, not content: it asks for a real backup at the destination.
    // Other text is written there as it stands.
    if (std::string(c.existing) == "container") {
        const CliRun first = run_cli(backup_args(src, dest, {"--quiet"}), WITH_PASSWORD, work);
        ASSERT_EQ(first.exit_code, 0) << describe(first);
    } else {
        vdr::test::write_file(dest, c.existing);
    }
    // Added after the first backup, so finding this name in the container later proves that the
    // content comes from the second run.
    vdr::test::write_file(src + "/new.txt", "added later\n");
    // Taken once the destination is in place and before the run under test; read any earlier, it
    // would miss what the first backup wrote.
    before = vdr::test::read_file(dest);

    std::vector<std::string> extra;
    if (c.force) extra.push_back("--force");
    // The unforced rows pass no password, yet must end with the message about the existing file.
    // That holds only while the destination is checked before the password is asked for.
    const CliRun r =
        run_cli(backup_args(src, dest, extra), c.password ? WITH_PASSWORD : EnvList{}, work);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    // Searching for an empty text succeeds at position 0, so a row with an empty err demands
    // nothing of standard error here.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    EXPECT_EQ(vdr::test::read_file(dest) != before, c.replaced);
    // A refusal must name the file it protects. The test ends here because no new container was
    // written for the checks below to look at.
    if (!c.replaced) {
        EXPECT_NE(r.err.find(dest), std::string::npos) << describe(r);
        return;
    }
    // The history holds one record for this file, the new backup's.
    const nlohmann::json history = history_of(work);
    // Counts by path, not by id, since a replaced container could leave an old record under
    // another id. A record without "file_path" reads as an empty path and is not counted. After
    // two backups to one destination the count must still be 1.
    int records = 0;
    for (const auto& [id, record] : history.items())
        if (record.value("file_path", "") == dest) ++records;
    EXPECT_EQ(records, 1) << history.dump(2);
    // Listing is run without passing a password: the names must be readable without one.
    const CliRun list = run_cli({"list", dest, "--json"});
    ASSERT_EQ(list.exit_code, 0) << describe(list);
    EXPECT_NE(list.out.find("new.txt"), std::string::npos) << list.out;
}

// Crosses two kinds of existing file with and without --force. The rule concerns the file's
// presence, not its format, so plain text is protected just like a container.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliExistingContainer,
    ::testing::Values(
        // Refused before any password is needed: none is given.
        ExistingCase{"ContainerWithoutForce", "container", false, false, 1,
                     "Le conteneur existe déjà : ", false},
        ExistingCase{"OtherFileWithoutForce", "not a container", false, false, 1,
                     "(container_exists)", false},
        ExistingCase{"ContainerWithForce", "container", true, true, 0, "", true},
        ExistingCase{"OtherFileWithForce", "not a container", true, true, 0, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ incomplete backups

enum class Hindrance { None, UnreadableFile, HistoryLocked };

// One obstacle per row, with the exit code and warning it must lead to. Code 3 stands for a backup
// that was written but has something to report, as opposed to 0 for a complete one.
struct IncompleteCase {
    const char* name;
    Hindrance hindrance;
    // Warnings about missing files or an unsaved history must come through even when this is true.
    bool quiet;
    int exit_code;
    const char* err;  // expected on standard error ("" for none)
};

class CliIncompleteBackup : public ::testing::TestWithParam<IncompleteCase> {};

// Sets up the obstacle before the backup, checks how the run reports it, then verifies the
// container. An exit code of 3 must never mean a damaged container.
TEST_P(CliIncompleteBackup, ExitCodeAndWarning) {
    const IncompleteCase& c = GetParam();
    // Root reads files whatever their permission bits.
    if (c.hindrance == Hindrance::UnreadableFile) VDR_RUN_UNPRIVILEGED();
    TempDir dir;
    const std::string src = make_source(dir);
    const std::string work = dir / "work";
    fs::create_directories(work);
    if (c.hindrance == Hindrance::UnreadableFile) {
        // Written first and stripped of its permissions afterwards: once the mode is 0, an
        // unprivileged process can no longer open it. It is the one file counted in the expected
        // "1 fichier non sauvegardé".
        vdr::test::write_file(src + "/locked.txt", "secret\n");
        ::chmod((src + "/locked.txt").c_str(), 0);
    }
    // A folder where the history's lock file goes: no save can take the lock.
    if (c.hindrance == Hindrance::HistoryLocked)
        fs::create_directories(work + "/backups.json.lock");

    const std::string dest = dir / "i.orxh";
    std::vector<std::string> extra;
    if (c.quiet) extra.push_back("--quiet");
    const CliRun r = run_cli(backup_args(src, dest, extra), WITH_PASSWORD, work);
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    // A row without an expected text is not left unchecked: it takes the other branch, which
    // demands that no unexpected warning appears.
    if (*c.err != '\0') {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    } else {
        // No warning but the one about the tests' deliberately weak key derivation.
        std::string other_lines;
        std::size_t start = 0;
        // Cuts standard error into lines, accepting a last line without a newline. For "ab\ncd",
        // start goes 0, 3, 6: the second search finds nothing, end becomes the size 5, and start =
        // 6 ends the loop.
        while (start < r.err.size()) {
            auto end = r.err.find('\n', start);
            if (end == std::string::npos) end = r.err.size();
            const std::string line = r.err.substr(start, end - start);
            // Drops lines by their exact beginning, so a reworded warning about iterations would
            // be kept and fail the complete rows.
            if (!line.starts_with("Avertissement : --iterations ")) other_lines += line + "\n";
            start = end + 1;
        }
        // The first letter is left off so that both "Avertissement" and "avertissements" are
        // caught whatever their capital.
        EXPECT_EQ(other_lines.find("vertissement"), std::string::npos) << describe(r);
    }
    // The warning must also tell which history file could not be saved, with its full path, in the
    // quiet row as well.
    if (c.hindrance == Hindrance::HistoryLocked) {
        EXPECT_NE(r.err.find(work + "/backups.json"), std::string::npos) << describe(r);
    }
    // The container itself is whole in every case.
    const CliRun v = run_cli({"verify", dest, "--quiet"}, WITH_PASSWORD, work);
    EXPECT_EQ(v.exit_code, 0) << describe(v);
}

// The history obstacle appears with and without --quiet and expects the same text both times,
// which pins down that the flag does not silence it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliIncompleteBackup,
    ::testing::Values(
        IncompleteCase{"Complete", Hindrance::None, false, 0, ""},
        IncompleteCase{"CompleteQuiet", Hindrance::None, true, 0, ""},
        IncompleteCase{"UnreadableFile", Hindrance::UnreadableFile, true, 3,
                       "Terminé avec avertissements : 1 fichier non sauvegardé"},
        IncompleteCase{"HistoryNotSaved", Hindrance::HistoryLocked, false, 3,
                       "Avertissement : l'historique des sauvegardes n'a pas pu être enregistré"},
        IncompleteCase{"HistoryNotSavedQuiet", Hindrance::HistoryLocked, true, 3,
                       "Avertissement : l'historique des sauvegardes n'a pas pu être enregistré"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ exclusion rules

struct ExclusionCase {
    // Describes one choice of flags and what standard error must and must not hold. The texts are
    // searched as fragments, so a trailing newline in one of them pins the end of a line.
    const char* name;
    std::vector<std::string> flags;
    bool with_excluded;                 // the source holds folders the rules leave out
    std::vector<std::string> said;      // expected on standard error
    std::vector<std::string> not_said;  // absent from standard error
    // Checked both ways: false means that none of the folder paths may appear on a line of their
    // own.
    bool listed;                        // each excluded folder's path is on standard error
};

class CliExclusions : public ::testing::TestWithParam<ExclusionCase> {};

// Backs up a source with or without excluded folders, checks the summary against the row, then
// reads the container's listing to confirm that the rule was applied and not merely announced.
TEST_P(CliExclusions, SummaryCountsAndListsTheFoldersLeftOut) {
    const ExclusionCase& c = GetParam();
    TempDir dir;
    const std::string src = make_source(dir);
    // The folders sit at different depths, one directly under the source and two a level down, so
    // the count of 3 also proves that the rules reach below the top. The list is built even when
    // the folders are not created: their paths must then stay unmentioned.
    const std::vector<std::string> excluded{src + "/Documents/build", src + "/node_modules",
                                            src + "/sub/.git"};
    if (c.with_excluded) {
        for (const auto& folder : excluded) {
            fs::create_directories(folder);
            vdr::test::write_file(folder + "/inside.txt", "left out\n");
        }
        // Bears a name like those of the excluded folders but is a regular file, so it must be
        // archived and must not raise the count from 3 to 4. Its parent was created by the loop
        // above.
        vdr::test::write_file(src + "/Documents/dist", "a file, not a folder\n");
    }
    const std::string dest = dir / "x.orxh";
    const CliRun r = run_cli(backup_args(src, dest, c.flags), WITH_PASSWORD);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (const auto& text : c.said)
        EXPECT_NE(r.err.find(text), std::string::npos) << text << describe(r);
    for (const auto& text : c.not_said)
        EXPECT_EQ(r.err.find(text), std::string::npos) << text << describe(r);
    // The two leading spaces and the newline match a whole line of the list, so a path mentioned
    // inside another message does not count as listed.
    for (const auto& folder : excluded)
        EXPECT_EQ(r.err.find("  " + folder + "\n") != std::string::npos, c.listed)
            << folder << describe(r);

    // The rule itself: the folders' content is not in the container, a file
    // bearing one of the names is.
    const CliRun list = run_cli({"list", dest, "--json"});
    ASSERT_EQ(list.exit_code, 0) << describe(list);
    // All the excluded folders hold a file of this same name, so one search covers them all.
    EXPECT_EQ(list.out.find("inside.txt"), std::string::npos) << list.out;
    if (c.with_excluded) {
        EXPECT_NE(list.out.find("Documents/dist"), std::string::npos) << list.out;
    }
}

// The default summary carries a hint about --verbose; with the flag, the sentence ends right after
// "exclusion", which the newline checks. The fragment "exclu" in the silent rows rules out any
// wording of the summary, singular or plural.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliExclusions,
    ::testing::Values(
        ExclusionCase{"CountByDefault",
                      {},
                      true,
                      {"3 dossiers exclus par les règles d'exclusion (--verbose pour les lister)"},
                      {},
                      false},
        ExclusionCase{"ListedWithVerbose",
                      {"--verbose"},
                      true,
                      {"3 dossiers exclus par les règles d'exclusion\n"},
                      {"--verbose pour les lister"},
                      true},
        ExclusionCase{"ListedWithShortVerbose", {"-v"}, true, {"3 dossiers exclus"}, {}, true},
        ExclusionCase{"QuietSaysNothing", {"-q"}, true, {}, {"exclu"}, false},
        ExclusionCase{"NothingExcluded", {"--verbose"}, false, {}, {"exclu"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A pattern source takes the files its pattern matches, folders named like
// the default exclusions included: the summary names only the folders whose
// files the user's exclusions really left out. An exclusion written as an
// absolute path or climbing with ".." that matched nothing is pointed out.
TEST(CliExclusionsPattern, SummaryNamesOnlyWhatWasLeftOut) {
    // Local to the test because its rows contain paths under src, which are known only once the
    // temporary folder exists.
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::vector<std::string> said;
        std::vector<std::string> not_said;
        std::vector<std::string> archived;      // in the container
        std::vector<std::string> not_archived;  // left out
    };
    TempDir dir;
    const std::string src = dir / "proj/src";
    // Creating the parent of "a.c" creates the source folder itself. Each file holds its own
    // relative path as content.
    for (const char* rel : {"a.c", "sub/b.c", "node_modules/m.js", "build/o.o"}) {
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        vdr::test::write_file(src + "/" + rel, rel);
    }
    // The rows show how an exclusion is read: relative to the source. "/sub" therefore removes
    // sub, while the full path of the same folder matches nothing, brings a warning and leaves
    // sub/b.c in the container. The first row also keeps node_modules and build, which the pattern
    // matches.
    const std::vector<Case> cases = {
        {"relative exclusion",
         {"--exclude", "sub", "-v"},
         {"1 dossier exclu par les règles d'exclusion\n  " + src + "/sub\n"},
         {"node_modules\n", "build\n", "correspond à l'exclusion"},
         {"a.c", "node_modules/m.js", "build/o.o"},
         {"sub/b.c"}},
        {"absolute exclusion matching nothing",
         {"--exclude", src + "/sub", "-v"},
         {"Avertissement : aucun élément de la source ne correspond à l'exclusion : " + src +
          "/sub (les exclusions sont relatives au dossier source)"},
         {"exclu par"},
         {"a.c", "sub/b.c"},
         {}},
        {"climbing exclusion matching nothing",
         {"--exclude", "../src/sub"},
         {"ne correspond à l'exclusion : ../src/sub"},
         {"exclu par"},
         {"sub/b.c"},
         {}},
        {"absolute name that matches",
         {"--exclude", "/sub"},
         {"1 dossier exclu"},
         {"correspond à l'exclusion"},
         {"a.c"},
         {"sub/b.c"}},
    };
    // Gives the containers the names x0.orxh, x1.orxh and so on. Sharing one name would make the
    // second backup fail, since an existing file is refused without --force.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = dir / ("x" + std::to_string(n++) + ".orxh");
        const CliRun r = run_cli(backup_args(src + "/**", dest, c.flags), WITH_PASSWORD);
        // A failure here ends the whole test, so the remaining rows are not run.
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        for (const auto& text : c.said)
            EXPECT_NE(r.err.find(text), std::string::npos) << text << describe(r);
        for (const auto& text : c.not_said)
            EXPECT_EQ(r.err.find(text), std::string::npos) << text << describe(r);
        const CliRun list = run_cli({"list", dest});
        ASSERT_EQ(list.exit_code, 0) << describe(list);
        // The newlines on both sides demand a full line, so "a.c" would not be satisfied by
        // "sub/a.c". The name must therefore follow at least one other line of output.
        for (const auto& rel : c.archived)
            EXPECT_NE(list.out.find("\n" + rel + "\n"), std::string::npos) << rel << list.out;
        for (const auto& rel : c.not_archived)
            EXPECT_EQ(list.out.find("\n" + rel + "\n"), std::string::npos) << rel << list.out;
    }
}

// Pins the wording users rely on to learn what is left out by default and how to see it; renaming
// an option or a listed folder must be matched here.
TEST(CliExclusionsHelp, HelpStatesTheRule) {
    const CliRun r = run_cli({"--help"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    for (const char* text : {"Exclusions", ".git", "node_modules", "__pycache__",
                             "à toute profondeur", "-v, --verbose", "-q, --quiet"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// Code 2 sets a faulty command line apart from a refused backup, which gives 1. The test creates
// neither path, so the conflict between the flags has to be reported ahead of any missing source.
TEST(CliExclusionsHelp, QuietAndVerboseTogetherAreAUsageError) {
    const CliRun r = run_cli({"backup", "a", "b.orxh", "-q", "-v"});
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_NE(r.err.find("--quiet et --verbose s'excluent"), std::string::npos) << describe(r);
}
