// veldran-cli: exclusions at backup time, selective restore, sorted and long
// listings, and salvage of a damaged container.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
using Strings = std::vector<std::string>;

namespace {

const std::string PASSWORD = "correct horse battery";
// Must stay below PASSWORD: globals of one source file are initialised in the order they are
// written, and this one copies that string.
const EnvList WITH_PASSWORD = {{"VDR_PASSWORD", PASSWORD}};

// The content of each file is its own relative path, so its size is the length of that path:
// src/a.o holds 7 bytes, which the long listing test relies on. The tree mixes folders that the
// default rules leave out (build, node_modules) with others that they keep. A file added here
// changes the expected lists of the tables below.
std::string make_home(const TempDir& dir) {
    const std::string src = dir / "home";
    for (const char* rel : {"Documents/build/these.tex", "Documents/notes.txt", "src/a.c",
                            "src/a.o", "node_modules/x/i.js", "cache/c.bin"}) {
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        vdr::test::write_file(src + "/" + rel, rel);
    }
    return src;
}

// Reads the paths from the container itself, without giving a password. The check is an EXPECT
// because ASSERT macros need a function that returns void. The sort is by byte value, so
// "Documents" comes before "cache", and the expected lists must follow that order.
Strings manifest_paths(const std::string& container) {
    const CliRun list = run_cli({"list", container, "--json"});
    EXPECT_EQ(list.exit_code, 0) << describe(list);
    Strings out;
    const nlohmann::json listing = nlohmann::json::parse(list.out);
    for (const auto& e : listing.at("manifest")) out.push_back(e.at("path").get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

// Every file under root, relative, sorted.
Strings files_under(const std::string& root) {
    Strings out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    // Byte order again, as in manifest_paths, so the expected lists of both tables are written the
    // same way.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ------------------------------------------------------------------ exclusions

struct ExcludeOptionCase {
    // Becomes part of the test's name, so it must be unique in its table and made of letters,
    // digits and underscores.
    const char* name;
    Strings extra;             // options after SOURCE DESTINATION
    const char* exclude_file;  // content of an --exclude-from file (nullptr: none)
    Strings archived;
    // Counts folders left out as a whole. Files dropped by a pattern such as *.o are missing from
    // the archived list but do not count here.
    std::size_t excluded_folders;
};

class CliExcludeOptions : public ::testing::TestWithParam<ExcludeOptionCase> {};

TEST_P(CliExcludeOptions, ArchiveWhatTheOptionsLeave) {
    const ExcludeOptionCase& c = GetParam();
    TempDir dir;
    const std::string src = make_home(dir);
    const std::string dest = dir / "c.orxh";
    Strings args{"backup", src, dest, "--iterations", "1000", "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The pointer separates a case with no --exclude-from option at all from one that passes a
    // file, even an empty one.
    if (c.exclude_file) {
        vdr::test::write_file(dir / "excl.txt", c.exclude_file);
        args.push_back("--exclude-from");
        args.push_back(dir / "excl.txt");
    }
    const CliRun run = run_cli(args, WITH_PASSWORD, dir.path());
    ASSERT_EQ(run.exit_code, 0) << describe(run);
    // The container's manifest and the backup's own report are checked separately, so a report
    // that disagrees with what was archived is caught.
    EXPECT_EQ(manifest_paths(dest), c.archived);
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report.at("excluded_folders").size(), c.excluded_folders) << run.out;
    EXPECT_TRUE(report.at("folders_not_read").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliExcludeOptions,
    ::testing::Values(
        ExcludeOptionCase{"default_rules",
                          {},
                          nullptr,
                          {"Documents/notes.txt", "cache/c.bin", "src/a.c", "src/a.o"},
                          2},
        ExcludeOptionCase{"no_default_excludes",
                          {"--no-default-excludes"},
                          nullptr,
                          {"Documents/build/these.tex", "Documents/notes.txt", "cache/c.bin",
                           "node_modules/x/i.js", "src/a.c", "src/a.o"},
                          0},
        ExcludeOptionCase{"repeated_exclude",
                          {"--exclude", "*.o", "--exclude", "cache"},
                          nullptr,
                          {"Documents/notes.txt", "src/a.c"},
                          3},
        ExcludeOptionCase{"exclude_from_skips_comments_and_blank_lines",
                          {"--no-default-excludes"},
                          "# build outputs\n\n*.o\n  \nsrc/**/*.c\n",
                          {"Documents/build/these.tex", "Documents/notes.txt", "cache/c.bin",
                           "node_modules/x/i.js"},
                          0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliExcludeOptionsUsage, UnreadableExcludeFromIsAUsageError) {
    TempDir dir;
    const std::string src = make_home(dir);
    const CliRun run = run_cli({"backup", src, dir / "c.orxh", "--iterations", "1000",
                                "--exclude-from", dir / "missing.txt"},
                               WITH_PASSWORD, dir.path());
    // Exit 2 marks a usage error. The backup must stop before it creates a container, since going
    // on without the rules would archive files the user wanted left out.
    EXPECT_EQ(run.exit_code, 2) << describe(run);
    EXPECT_NE(run.err.find("--exclude-from : fichier illisible"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "c.orxh"));
}

TEST(CliExcludeOptionsUsage, AnUnreadableFolderMakesTheBackupIncomplete) {
    VDR_RUN_UNPRIVILEGED();  // the superuser reads every folder
    TempDir dir;
    const std::string src = make_home(dir);
    fs::create_directories(src + "/locked");
    vdr::test::write_file(src + "/locked/f.txt", "x");
    // Mode 0 stops an ordinary user from listing the folder. The mode is put back right after the
    // run and before any check, so a failed expectation cannot leave a folder that the cleanup is
    // unable to enter.
    ASSERT_EQ(::chmod((src + "/locked").c_str(), 0), 0);
    const CliRun run = run_cli({"backup", src, dir / "c.orxh", "--iterations", "1000", "--json"},
                               WITH_PASSWORD, dir.path());
    ::chmod((src + "/locked").c_str(), 0755);
    // Exit 3 means that the work was done but something is missing, unlike 1 for a failure and 2
    // for a usage error. The report names the folder by its full path, not relative to the source.
    EXPECT_EQ(run.exit_code, 3) << describe(run);
    EXPECT_NE(run.err.find("1 dossier illisible non sauvegardé"), std::string::npos) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out).at("folders_not_read"),
              nlohmann::json::array({src + "/locked"}));
}

// ------------------------------------------------------------------ selective restore and list

namespace {

// Default exclusions are turned off so that the container holds all six files, build and
// node_modules included. A failed backup is reported here, but the caller still receives the path
// and goes on.
std::string backed_up_home(const TempDir& dir) {
    const std::string src = make_home(dir);
    const std::string dest = dir / "home.orxh";
    const CliRun run =
        run_cli({"backup", src, dest, "--iterations", "1000", "--quiet", "--no-default-excludes"},
                WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    return dest;
}

}  // namespace

// For a case that should fail, the restored list is not read; the test then checks that the final
// folder does not exist.
struct IncludeCase {
    const char* name;
    Strings includes;
    int exit_code;
    Strings restored;     // files under the final folder
    const char* err_has;  // on standard error
};

class CliInclude : public ::testing::TestWithParam<IncludeCase> {};

TEST_P(CliInclude, RestoresOnlyTheSelection) {
    const IncludeCase& c = GetParam();
    TempDir dir;
    const std::string box = backed_up_home(dir);
    Strings args{"restore", box, dir / "out"};
    // Each entry gets its own --include, so one case can mix folders, files and patterns.
    for (const auto& i : c.includes) {
        args.push_back("--include");
        args.push_back(i);
    }
    const CliRun run = run_cli(args, WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << describe(run);
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    if (c.exit_code == 0)
        EXPECT_EQ(files_under(dir / "out/home"), c.restored);
    else
        EXPECT_FALSE(fs::exists(dir / "out/home"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliInclude,
    ::testing::Values(IncludeCase{"folder",
                                  {"Documents"},
                                  0,
                                  {"Documents/build/these.tex", "Documents/notes.txt"},
                                  "Sélection : 2 fichier(s) restauré(s)"},
                      IncludeCase{"file_and_pattern",
                                  {"src/*.c", "cache/c.bin"},
                                  0,
                                  {"cache/c.bin", "src/a.c"},
                                  "Restauration terminée"},
                      IncludeCase{
                          "unknown_name",
                          {"src/a.c", "Documents/absent.txt"},
                          1,
                          {},
                          "aucun élément de la sauvegarde ne correspond à : Documents/absent.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliIncludeChecks, AnUnknownNameIsRefusedBeforeThePasswordIsAsked) {
    TempDir dir;
    const std::string box = backed_up_home(dir);
    // No password source at all: the refusal must come first.
    const CliRun run = run_cli({"restore", box, dir / "out", "--include", "nothing/here", "--json"},
                               {}, dir.path());
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_NE(run.err.find("Échec de la restauration : aucun élément de la sauvegarde ne "
                           "correspond à : nothing/here (include_not_found)"),
              std::string::npos)
        << run.err;
    // The refusal is also given on standard output as JSON, with the same code that ends the
    // message on standard error.
    EXPECT_EQ(nlohmann::json::parse(run.out).at("error_code"), "include_not_found");
    // Not even the target folder may be created, which is stricter than the table above, where
    // only out/home is checked.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(CliList, MembersSortedAndLongAddsSizeAndTime) {
    TempDir dir;
    const std::string box = backed_up_home(dir);
    const CliRun plain = run_cli({"list", box});
    ASSERT_EQ(plain.exit_code, 0) << describe(plain);
    // The leading newline ties the first path to the start of a line, and ends_with means that
    // nothing may follow the last one. Together they fix the order and the exact set of paths.
    const std::string expected_paths =
        "\nDocuments/build/these.tex\nDocuments/notes.txt\ncache/c.bin\nnode_modules/x/i.js\n"
        "src/a.c\nsrc/a.o\n";
    EXPECT_TRUE(plain.out.ends_with(expected_paths)) << plain.out;
    EXPECT_EQ(plain.out.find("TAILLE"), std::string::npos);

    const CliRun long_run = run_cli({"list", box, "--long"});
    ASSERT_EQ(long_run.exit_code, 0) << describe(long_run);
    EXPECT_NE(long_run.out.find("TAILLE  MODIFIÉ LE"), std::string::npos) << long_run.out;
    // "src/a.o" holds its own 7-byte path; the line shows its size, then a date.
    const auto at = long_run.out.find("  src/a.o\n");
    ASSERT_NE(at, std::string::npos) << long_run.out;
    // Takes the text between the previous newline and the two spaces before the path. With the
    // newline at 10 and those spaces at 40, it starts at 11 and is 29 characters long, so the path
    // itself is not searched.
    const std::string line = long_run.out.substr(long_run.out.rfind('\n', at) + 1,
                                                 at - long_run.out.rfind('\n', at) - 1);
    // The spaces on both sides matter: a size of 17, or a 7 inside the date, does not match.
    EXPECT_NE(line.find(" 7  "), std::string::npos) << line;
    EXPECT_NE(line.find("20"), std::string::npos) << line;  // a year
}

// Names read from the container never drive the terminal: C0 and C1
// controls (the 8-bit CSI too) and bidirectional overrides are escaped as
// the console lines escape them.
TEST(CliList, ControlAndBidiCharactersAreEscaped) {
    TempDir dir;
    const std::string src = dir / "src";
    fs::create_directories(src);
    // The name is written to disk as raw bytes; shown is what the listing must print for it. Some
    // literals below are split in two because a \x escape takes every hexadecimal digit that
    // follows: without the split, "\x9b31m" would be read as one longer escape.
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"a\x1b[2J.txt", "a\\x1b[2J.txt"},
        {"b\xc2\x9b"
         "31m.txt",
         "b\\xc2\\x9b31m.txt"},
        {"c\x9b"
         "31m.txt",
         "c\\x9b31m.txt"},
        {"d\xe2\x80\xae"
         "txt.exe",
         "d\\u202etxt.exe"},
        {"e\xe2\x81\xa6"
         "x",
         "e\\u2066x"},
        {"f\\back slash\xc3\xa9", "f\\back slash\xc3\xa9"},
    };
    for (const auto& c : cases) vdr::test::write_file(src + "/" + c.name, "x");
    const std::string box = dir / "names.orxh";
    const CliRun backup =
        run_cli(vdr::test::backup_args(src, box, {"--quiet"}), vdr::test::with_password());
    ASSERT_EQ(backup.exit_code, 0) << describe(backup);
    // The plain and the long listing are both checked. The name ends the line in each of them, so
    // one search for the name and a newline serves both.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", box}, std::vector<std::string>{"list", box, "--long"}}) {
        const CliRun run = run_cli(args);
        ASSERT_EQ(run.exit_code, 0) << describe(run);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown);
            EXPECT_NE(run.out.find(c.shown + "\n"), std::string::npos) << run.out;
        }
        for (const char* raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"})
            EXPECT_EQ(run.out.find(raw), std::string::npos) << raw;
        // Looks at single bytes, to catch a lone 9b as well as one inside a pair. The cast is
        // needed where char is signed: 0x9b would be negative there and never equal the constant.
        for (const char c : run.out) EXPECT_FALSE(static_cast<unsigned char>(c) == 0x9b) << run.out;
    }
}

// ------------------------------------------------------------------ salvage

namespace {

// Reads a big-endian number: bytes 00 00 01 02 give 258. Each byte is widened before its shift, so
// a high first byte does not overflow a signed int. Nothing checks the range; the caller must make
// sure that pos + 3 is inside the vector.
std::uint32_t be32_at(const std::vector<std::uint8_t>& b, std::size_t pos) {
    return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
           (std::uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

// A backup of a 9 MiB file (frames 0 to 2) and a small one, frame 1 damaged.
std::string damaged_container(const TempDir& dir) {
    const std::string src = dir / "data";
    fs::create_directories(src);
    // Pseudo-random data does not compress, so the 9 MiB really spread over several frames and
    // frame 1 falls inside this file.
    vdr::test::write_file(src + "/big.bin", vdr::test::pseudo_random(9u << 20, 7));
    vdr::test::write_file(src + "/small.txt", "still here\n");
    const std::string box = dir / "data.orxh";
    const CliRun run =
        run_cli({"backup", src, box, "--iterations", "1000", "--quiet"}, WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    std::vector<std::uint8_t> bytes = vdr::test::read_bytes(box);
    // The header's length is stored at offset 10 and the header starts at 14. After it come the
    // frames, each one a 4-byte length followed by that many bytes. With a header of 200 bytes,
    // frame 0 is at 214; if its length is 1000, frame 1 is at 214 + 4 + 1000 = 1218.
    const std::size_t frames = 14 + be32_at(bytes, 10);
    const std::size_t frame1 = frames + 4 + be32_at(bytes, frames);
    // The 4 steps over the frame's own length, which stays intact, so the frames after this one
    // can still be found. The XOR always changes the byte, and at() throws if the container is
    // shorter than expected.
    bytes.at(frame1 + 4 + 12345) ^= 0x01;
    vdr::test::write_bytes(box, bytes);
    return box;
}

}  // namespace

TEST(CliSalvage, WithoutSalvageADamagedContainerFails) {
    TempDir dir;
    const std::string box = damaged_container(dir);
    const CliRun run = run_cli({"restore", box, dir / "out"}, WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    // Without --salvage it is all or nothing: small.txt is not left behind either, though the
    // salvage test below shows that it can be recovered.
    EXPECT_FALSE(fs::exists(dir / "out/data"));
}

TEST(CliSalvage, SalvageRestoresTheRestAndListsTheLoss) {
    TempDir dir;
    const std::string box = damaged_container(dir);
    const CliRun run =
        run_cli({"restore", box, dir / "out", "--salvage", "--json"}, WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, 3) << describe(run);
    EXPECT_NE(run.err.find("Restauration partielle : 1 trame endommagée, 1 fichier perdu (dont 1 "
                           "coupé)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("  big.bin (coupé par une trame endommagée)"), std::string::npos)
        << run.err;
    EXPECT_EQ(vdr::test::read_file(dir / "out/data/small.txt"), "still here\n");
    // A file that lost a part must not be left under its real name, where it would pass for a
    // complete one.
    EXPECT_FALSE(fs::exists(dir / "out/data/big.bin"));
    const auto j = nlohmann::json::parse(run.out);
    // An error code is set although files were restored, so a script that reads only this field
    // does not take the result for a full success.
    EXPECT_EQ(j.at("error_code"), "salvaged");
    EXPECT_EQ(j.at("salvaged"), true);
    // Frames are counted from 0, so this is the very frame that damaged_container changed.
    EXPECT_EQ(j.at("damaged_frames"), nlohmann::json::array({1}));
    EXPECT_EQ(j.at("lost_members"), nlohmann::json::array({"big.bin"}));
    // A cut file is listed twice, among the lost members and among the cut ones, so the two lists
    // must not be added up.
    EXPECT_EQ(j.at("cut_members"), nlohmann::json::array({"big.bin"}));
}

// Names of lost files reach the terminal with their controls escaped: an
// 8-bit CSI and a right-to-left override cannot drive or reorder the output.
TEST(CliSalvage, LostNamesAreEscaped) {
    TempDir dir;
    const std::string src = dir / "data";
    fs::create_directories(src);
    // Holds a right-to-left override and a lone 9b byte, so the name as a whole is not valid
    // UTF-8. The literal is split because the letter b is a hexadecimal digit and would be read as
    // part of the escape before it.
    const std::string name =
        "r\xe2\x80\xae"
        "b\x9b"
        "[2J.bin";
    vdr::test::write_file(src + "/" + name, vdr::test::pseudo_random(9u << 20, 9));
    const std::string box = dir / "data.orxh";
    const CliRun made =
        run_cli({"backup", src, box, "--iterations", "1000", "--quiet"}, WITH_PASSWORD, dir.path());
    ASSERT_EQ(made.exit_code, 0) << describe(made);
    std::vector<std::uint8_t> bytes = vdr::test::read_bytes(box);
    const std::size_t frames = 14 + be32_at(bytes, 10);
    // The same steps as in damaged_container, in one expression: past the header, past frame 0,
    // past the length of frame 1, then into its data.
    bytes.at(frames + 4 + be32_at(bytes, frames) + 4 + 12345) ^= 0x01;  // frame 1
    vdr::test::write_bytes(box, bytes);

    const CliRun run =
        run_cli({"restore", box, dir / "out", "--salvage"}, WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, 3) << describe(run);
    EXPECT_NE(run.err.find("  r\\xe2\\x80\\xaeb\\x9b[2J.bin (coupé"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(run.err.find('\x9b'), std::string::npos);
}

// A container that lost its last frame is incomplete, never a success.
TEST(CliSalvage, ACutContainerIsIncomplete) {
    TempDir dir;
    const std::string src = dir / "data";
    fs::create_directories(src);
    vdr::test::write_file(src + "/big.bin", vdr::test::pseudo_random(9u << 20, 7));
    const std::string box = dir / "data.orxh";
    const CliRun made =
        run_cli({"backup", src, box, "--iterations", "1000", "--quiet"}, WITH_PASSWORD, dir.path());
    ASSERT_EQ(made.exit_code, 0) << describe(made);
    std::vector<std::uint8_t> bytes = vdr::test::read_bytes(box);
    std::size_t pos = 14 + be32_at(bytes, 10);
    std::size_t last = pos;
    // Walks the frames by their lengths, and last keeps the start of the latest one. With frames
    // at 214, 1218 and 2222 in 3000 bytes, pos reaches 3000 and the loop ends with last at 2222.
    // The condition also keeps be32_at inside the vector.
    while (pos + 4 <= bytes.size()) {
        last = pos;
        pos += 4 + be32_at(bytes, pos);
    }
    bytes.resize(last);  // the last frame gone, at a frame boundary
    vdr::test::write_bytes(box, bytes);
    const CliRun run =
        run_cli({"restore", box, dir / "out", "--salvage"}, WITH_PASSWORD, dir.path());
    EXPECT_EQ(run.exit_code, 3) << describe(run);
    EXPECT_NE(run.err.find("conteneur tronqué"), std::string::npos) << run.err;
    // No frame is damaged here, only missing, so the message must speak of a truncated container
    // and not of zero damaged frames.
    EXPECT_EQ(run.err.find("0 trame"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Restauration terminée"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out/data/big.bin"));
}

TEST(CliSalvage, WrongPasswordStaysAWrongPassword) {
    TempDir dir;
    // The container is damaged as well, so both problems are present at once. With --salvage, a
    // wrong password must still end in exit 1 with its own message, and not in exit 3 as a partial
    // restore that lists lost files.
    const std::string box = damaged_container(dir);
    const CliRun run = run_cli({"restore", box, dir / "out", "--salvage"},
                               {{"VDR_PASSWORD", "a completely different one"}}, dir.path());
    EXPECT_EQ(run.exit_code, 1) << describe(run);
    EXPECT_NE(run.err.find("mot de passe incorrect"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out/data"));
}
