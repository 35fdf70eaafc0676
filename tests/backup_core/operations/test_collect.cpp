/*
 * Checks which files a source text stands for, be it a folder, a single file or a pattern. Each
 * test lays out a small tree in a temporary directory, calls _collect_files and compares the base
 * folder, the files relative to it and the empty folders noted on the way. _collect_empty_dirs
 * makes a walk of its own, whose result must equal the one noted during a folder's collection.
 * Failures are told apart by the text of NotFoundError.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Cuts the base folder and one slash from each path: with base "/t/s", "/t/s/a/b" becomes "a/b".
// This needs files below base_dir and a base without a trailing slash. Sorting hides the listing
// order, which the file system decides.
std::vector<std::string> rel(const CollectedSource& c) {
    std::vector<std::string> out;
    for (const auto& f : c.files.to_strings()) out.push_back(f.substr(c.base_dir.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
}

// Returns the message of the expected error, or a marker when none is thrown, so that a missing
// error shows up as a text mismatch. Other exception types pass through and fail the test.
std::string not_found_message(BackupImpl& core, std::optional<std::string_view> src) {
    try {
        (void)core._collect_files(src);
    } catch (const NotFoundError& e) {
        return e.what();
    }
    return "<no error>";
}

class Collect : public ::testing::Test {
  protected:
    TempDir tmp;
    std::shared_ptr<BackupManager> store;
    BackupImpl core{nullptr};
    std::string root() const { return tmp.path(); }
};

// Exclusion goes by folder name and starts below the source: "a/b/build" and ".git" are pruned
// with all they hold, while the source "build" is walked. A regular file is kept even under an
// excluded name, hence a/.DS_Store.
TEST_F(Collect, WalkPrunesExcludedFoldersBelowTheSourceOnly) {
    std::string src = tmp / "build";  // the source itself may bear an excluded name
    fs::create_directories(src + "/a/node_modules/x");
    fs::create_directories(src + "/a/b/build");
    fs::create_directories(src + "/.git");
    fs::create_directories(src + "/only_git/.git");
    fs::create_directories(src + "/empty/inner");
    write_file(src + "/top.txt", "t");
    write_file(src + "/a/node_modules/x/skip.js", "s");
    write_file(src + "/a/b/build/skip.o", "s");
    write_file(src + "/.git/config", "s");
    write_file(src + "/a/b/keep.txt", "k");
    write_file(src + "/a/.DS_Store", "file named like an excluded folder");
    fs::create_directory_symlink(src + "/a", src + "/link_to_dir");
    fs::create_symlink(src + "/top.txt", src + "/link_to_file");
    // The broken link and the FIFO are listed like files, so the collection must neither need a
    // link's target nor open what it finds; opening a FIFO could block.
    fs::create_symlink(src + "/missing", src + "/broken_link");
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);

    CollectedSource c = core._collect_files(src);
    EXPECT_EQ(c.base_dir, src);
    EXPECT_EQ(rel(c), (std::vector<std::string>{"a/.DS_Store", "a/b/keep.txt", "broken_link",
                                                "fifo", "link_to_dir", "link_to_file", "top.txt"}));
    // only_git counts as empty because its one child is excluded; unreported, it would vanish from
    // the backup. For empty/inner the deepest folder is enough, since its path carries the parent.
    EXPECT_EQ(core._collect_empty_dirs(src), (std::vector<std::string>{"empty/inner", "only_git"}));
    // The collection's own walk notes the same empty folders.
    EXPECT_EQ(c.empty_dirs, core._collect_empty_dirs(src));
}

// Only the order between levels is checked, by position in the list; the order of siblings depends
// on the file system and is left open.
TEST_F(Collect, OrderIsTheListingOrderTopDown) {
    std::string src = tmp / "s";
    fs::create_directories(src + "/d1/d2");
    write_file(src + "/d1/d2/deep", "x");
    write_file(src + "/d1/mid", "x");
    write_file(src + "/top", "x");
    CollectedSource c = core._collect_files(src);
    ASSERT_EQ(c.files.size(), 3u);
    // Files of a folder come before anything of its sub-folders.
    const std::vector<std::string> files = c.files.to_strings();
    auto pos = [&](const std::string& n) {
        return std::find(files.begin(), files.end(), src + "/" + n) - files.begin();
    };
    EXPECT_LT(pos("top"), pos("d1/mid"));
    EXPECT_LT(pos("d1/mid"), pos("d1/d2/deep"));
}

// Blanks around the source are trimmed, and the base is the folder that holds the file, so the
// name relative to it is just "c.txt".
TEST_F(Collect, SingleFileGivesItsFolder) {
    fs::create_directories(tmp / "a/b");
    write_file(tmp / "a/b/c.txt", "c");
    CollectedSource c = core._collect_files("  " + (tmp / "a/b/c.txt") + " ");
    EXPECT_EQ(c.base_dir, tmp / "a/b");
    EXPECT_EQ(c.files.to_strings(), std::vector<std::string>{tmp / "a/b/c.txt"});
}

TEST_F(Collect, Patterns) {
    fs::create_directories(tmp / "a/x/deep");
    fs::create_directories(tmp / "a/y");
    write_file(tmp / "a/x/1.txt", "1");
    write_file(tmp / "a/y/2.txt", "2");
    write_file(tmp / "a/x/deep/3.txt", "3");
    write_file(tmp / "a/x/.hidden.txt", "h");
    write_file(tmp / "a/x/other.md", "m");
    test::ScopedCwd cwd(tmp.path());
    struct Case {
        std::string pattern;
        std::string base;
        std::vector<std::string> files;
    };
    std::vector<Case> cases = {
        {"a/*/[12].txt", "a", {"x/1.txt", "y/2.txt"}},
        {tmp / "a/x/*.txt", "a/x", {"1.txt"}},
        {"a/x/.*.txt", "a/x", {".hidden.txt"}},
        {"a/x/?.txt", "a/x", {"1.txt"}},
        {"a/**/*.txt", "a", {"x/1.txt", "x/deep/3.txt", "y/2.txt"}},
        {"a/x/*", "a/x", {"1.txt", "other.md"}},  // folders that match are dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        CollectedSource got = core._collect_files(c.pattern);
        // The base comes back absolute even when the pattern was relative to the working
        // directory.
        EXPECT_EQ(got.base_dir, tmp / c.base);
        EXPECT_EQ(rel(got), c.files);
    }
}

TEST_F(Collect, NotFoundMessages) {
    fs::create_directories(tmp / "only_empty/sub");
    // A near miss for the last check: "Photos [2021]" does not exist and is read as a pattern,
    // where the brackets stand for one character, 2, 0 or 1. That does not match "Photos [2020]".
    fs::create_directories(tmp / "Photos [2020]");
    write_file(tmp / "Photos [2020]/p.jpg", "p");
    EXPECT_EQ(not_found_message(core, std::nullopt), "Source vide (aucun chemin fourni).");
    EXPECT_EQ(not_found_message(core, "   "), "Source vide (aucun chemin fourni).");
    EXPECT_EQ(not_found_message(core, tmp / "nope"), "Source non trouvee: " + (tmp / "nope"));
    EXPECT_EQ(not_found_message(core, tmp / "*.none"),
              "Aucun fichier ne correspond au motif: " + (tmp / "*.none"));
    EXPECT_EQ(not_found_message(core, tmp / "only_empty"),
              "Dossier source vide (aucun fichier a sauvegarder): " + (tmp / "only_empty"));
    // A pattern that names nothing as written.
    EXPECT_EQ(not_found_message(core, tmp / "Photos [2021]"),
              "Aucun fichier ne correspond au motif: " + (tmp / "Photos [2021]"));
}

// A source that exists as written is taken as written, brackets and all;
// only one that names nothing is expanded as a pattern.
TEST_F(Collect, ExistingNamesWithBracketsAreTakenLiterally) {
    write_file(tmp / "report[1].txt", "the report");
    // The wrong answer on purpose: this is the file that "report[1].txt" would match if it were
    // read as a pattern.
    write_file(tmp / "report1.txt", "another file");
    write_file(tmp / "draft2.txt", "draft");
    fs::create_directories(tmp / "Photos [2024]/sub");
    write_file(tmp / "Photos [2024]/p.jpg", "p");
    write_file(tmp / "Photos [2024]/sub/q.jpg", "q");
    test::ScopedCwd cwd(tmp.path());
    struct Case {
        std::string source;
        std::string base;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {"report[1].txt", "", {"report[1].txt"}},
        {tmp / "report[1].txt", "", {"report[1].txt"}},
        {"Photos [2024]", "Photos [2024]", {"p.jpg", "sub/q.jpg"}},
        {" Photos [2024]/ ", "Photos [2024]", {"p.jpg", "sub/q.jpg"}},
        {"draft[2].txt", "", {"draft2.txt"}},  // names nothing: a pattern
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const CollectedSource got = core._collect_files(c.source);
        // An empty base in the table stands for the temporary directory itself.
        EXPECT_EQ(got.base_dir, c.base.empty() ? tmp.path() : tmp / c.base);
        EXPECT_EQ(rel(got), c.files);
    }
}

// A link to a folder is stored as a link, wherever it leads; a folder that
// holds nothing else is not empty.
TEST_F(Collect, LinksToFoldersAreCollectedAsLinks) {
    const std::string src = tmp / "src";
    fs::create_directories(src + "/real/inner");
    fs::create_directories(src + "/holder");
    fs::create_directories(src + "/void");
    fs::create_directories(tmp / "elsewhere");
    write_file(src + "/real/inner/f.txt", "f");
    write_file(tmp / "elsewhere/g.txt", "not to be walked");
    fs::create_directory_symlink("real", src + "/inside");
    fs::create_directory_symlink(tmp / "elsewhere", src + "/outside");
    fs::create_directory_symlink("../real", src + "/holder/only_link");
    // Both the link's name and its target are excluded folder names, yet the link is kept:
    // exclusion applies to real folders. The real node_modules created next is pruned.
    fs::create_directory_symlink("node_modules", src + "/build");  // a link, not a folder
    fs::create_directories(src + "/node_modules");

    const CollectedSource c = core._collect_files(src);
    EXPECT_EQ(rel(c), (std::vector<std::string>{"build", "holder/only_link", "inside", "outside",
                                                "real/inner/f.txt"}));
    // Only "void" is reported: holder contains a link, and the pruned node_modules is not an empty
    // folder to be restored.
    EXPECT_EQ(core._collect_empty_dirs(src), std::vector<std::string>{"void"});
    EXPECT_EQ(c.empty_dirs, core._collect_empty_dirs(src));
}

// An unset empty_dirs says that no walk was made, which is not the same as an empty list saying
// that a walk found none; a caller must not confuse the two.
TEST_F(Collect, EmptyDirsOfANonFolderIsEmpty) {
    write_file(tmp / "f", "x");
    // A single file's backup takes the empty folders of its parent from the
    // parent's own walk, which its collection did not make.
    EXPECT_FALSE(core._collect_files(tmp / "f").empty_dirs.has_value());
    // A file and a missing path both give an empty list without an exception.
    EXPECT_TRUE(core._collect_empty_dirs(tmp / "f").empty());
    EXPECT_TRUE(core._collect_empty_dirs(tmp / "missing").empty());
}

}  // namespace
}  // namespace vdr
