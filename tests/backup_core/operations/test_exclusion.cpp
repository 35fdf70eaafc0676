// What a backup leaves out: the default folder rules, the user's patterns,
// folders that cannot be read, and links to folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/path_pattern.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_exclusion {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using Strings = std::vector<std::string>;

constexpr const char* kPassword = "exclusion-password-123";

// A home-like tree; every file holds its own relative path.
void make_tree(const std::string& src) {
    // These eleven paths are the ones kAll lists in sorted order; a file added or renamed here has
    // to change there too, because the table cases compare whole archives with that list.
    for (const char* rel :
         {"docs/thesis.txt", "docs/build/chapter.txt", "src/a.c", "src/a.o", "src/sub/b.o",
          "node_modules/pkg/index.js", "cache/tmp.bin", "deep/cache/y.txt", ".hidden/x.o",
          "notes.tmp", "dist/keep_if_defaults_off.txt"}) {
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        write_file(src + "/" + rel, rel);
    }
}

// What one backup gave: the report as returned, and the paths read back from the container itself.
// An empty path list also results from a failed backup, so tests look at the report first.
struct Outcome {
    BackupReport report;
    Strings archived;  // manifest paths, sorted
};

// Runs one backup of the source and then reads its manifest from the container. The container and
// the history lie in the temporary folder beside the source tree, not inside it, so they never
// turn up among the archived paths.
Outcome back_up(const TempDir& tmp, const std::string& source, bool defaults, Strings patterns) {
    BackupImpl core(std::make_shared<BackupManager>(tmp / "history.json"));
    BackupOptions options;
    options.iterations = 1000;
    options.history_file = tmp / "history.json";
    options.console = [](std::string_view) {};
    options.default_excludes = defaults;
    options.exclude_patterns = std::move(patterns);
    // The second member starts empty and is filled only after a successful backup.
    Outcome out{core.create_backup_ex(source, tmp / "out.orxh", kPassword, options), {}};
    if (!out.report.ok()) return out;
    // Only the path is passed, no password. Without a readable header the list stays empty, and a
    // test that expects entries then fails.
    const auto header = core._read_container_header(tmp / "out.orxh");
    if (header)
        for (const auto& e : header->fields.at("manifest"))
            out.archived.push_back(e.at("path").get<std::string>());
    // Sorted so that the comparisons do not depend on the order the manifest keeps.
    std::sort(out.archived.begin(), out.archived.end());
    return out;
}

// Cuts the root and the slash after it: with root "/t/home" (7 characters), "/t/home/docs/build"
// is cut at 8 and gives "docs/build". Each path must lie below the root, as the prefix is not
// checked and the root itself would make substr throw.
Strings relative(const Strings& abs, const std::string& root) {
    Strings out;
    for (const auto& p : abs) out.push_back(p.substr(root.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
}

struct ExclusionCase {
    const char* label;
    bool defaults;
    Strings patterns;
    // Looked up one by one, so their order is free.
    Strings left_out_files;  // manifest paths expected missing
    // Relative to the source and in sorted order, since they are compared with what relative()
    // returns. A skipped folder stands for all below it: node_modules is listed, node_modules/pkg
    // is not.
    Strings excluded_folders;
};

class Exclusions : public ::testing::TestWithParam<ExclusionCase> {};

// Must stay sorted: the expected list is filled in this order and compared element by element with
// the sorted archive paths.
const Strings kAll = {".hidden/x.o",
                      "cache/tmp.bin",
                      "deep/cache/y.txt",
                      "dist/keep_if_defaults_off.txt",
                      "docs/build/chapter.txt",
                      "docs/thesis.txt",
                      "node_modules/pkg/index.js",
                      "notes.tmp",
                      "src/a.c",
                      "src/a.o",
                      "src/sub/b.o"};

// Expects kAll less the files the case names, so a file dropped by mistake fails the test just as
// one kept by mistake does. With "*.o", for example, three of the eleven go and eight must remain.
TEST_P(Exclusions, ArchivesExactlyWhatTheRulesLeave) {
    const ExclusionCase& c = GetParam();
    TempDir tmp;
    const std::string src = tmp / "home";
    make_tree(src);
    const Outcome out = back_up(tmp, src, c.defaults, c.patterns);
    ASSERT_TRUE(out.report.ok()) << out.report.error.message;
    Strings expected;
    for (const auto& p : kAll)
        if (std::find(c.left_out_files.begin(), c.left_out_files.end(), p) ==
            c.left_out_files.end())
            expected.push_back(p);
    EXPECT_EQ(out.archived, expected);
    EXPECT_EQ(relative(out.report.excluded_folders, src), c.excluded_folders);
    // A folder skipped by a rule must not be counted as one that could not be read.
    EXPECT_TRUE(out.report.folders_not_read.empty());
}

// A pattern without a slash applies at any depth, so "cache" drops cache and deep/cache, while
// "deep/cache" counts from the source. "notes.tmp/" leaves the file notes.tmp in, as the slash
// asks for a folder. ".hidden/x.o" falls to "*.o" because x.o is not itself a hidden name, yet
// "*hidden" does not reach the folder. Patterns that match files alone add no excluded folder.
// Labels become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Exclusions,
    ::testing::Values(
        ExclusionCase{"defaults",
                      true,
                      {},
                      {"dist/keep_if_defaults_off.txt", "docs/build/chapter.txt",
                       "node_modules/pkg/index.js"},
                      {"dist", "docs/build", "node_modules"}},
        ExclusionCase{"defaults_off", false, {}, {}, {}},
        ExclusionCase{"name_pattern_files_at_any_depth",
                      false,
                      {"*.o"},
                      {".hidden/x.o", "src/a.o", "src/sub/b.o"},
                      {}},
        ExclusionCase{"name_pattern_folder_at_any_depth",
                      false,
                      {"cache"},
                      {"cache/tmp.bin", "deep/cache/y.txt"},
                      {"cache", "deep/cache"}},
        ExclusionCase{"path_pattern_is_anchored_at_the_source",
                      false,
                      {"deep/cache"},
                      {"deep/cache/y.txt"},
                      {"deep/cache"}},
        ExclusionCase{"double_star_spans_zero_or_more_levels",
                      false,
                      {"src/**/*.o"},
                      {"src/a.o", "src/sub/b.o"},
                      {}},
        ExclusionCase{"trailing_slash_names_folders_only",
                      false,
                      {"notes.tmp/", "sub/"},
                      {"src/sub/b.o"},
                      {"src/sub"}},
        ExclusionCase{"wildcards_do_not_match_hidden_names", false, {"*hidden", "?hidden"}, {}, {}},
        ExclusionCase{
            "a_dot_pattern_matches_hidden_names", false, {".*"}, {".hidden/x.o"}, {".hidden"}},
        ExclusionCase{"user_patterns_add_to_the_defaults",
                      true,
                      {"*.tmp", "./src/a.c"},
                      {"dist/keep_if_defaults_off.txt", "docs/build/chapter.txt",
                       "node_modules/pkg/index.js", "notes.tmp", "src/a.c"},
                      {"dist", "docs/build", "node_modules"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExclusionsPatternSource, UserPatternsFilterTheMatchesOfAPatternSource) {
    TempDir tmp;
    const std::string src = tmp / "home";
    make_tree(src);
    const Outcome out = back_up(tmp, src + "/src/**", true, {"sub"});
    ASSERT_TRUE(out.report.ok()) << out.report.error.message;
    // Paths start below the fixed part of the pattern, hence "a.c" and not "src/a.c"; the user's
    // "sub" took away sub/b.o.
    EXPECT_EQ(out.archived, (Strings{"a.c", "a.o"}));
}

TEST(ExclusionsPatternSource, EverythingExcludedIsANoMatchFailure) {
    TempDir tmp;
    const std::string src = tmp / "home";
    make_tree(src);
    // The exclusion repeats the source pattern, so whatever the source finds is removed again and
    // the backup has nothing to store.
    const Outcome out = back_up(tmp, src + "/src/*.o", true, {"*.o"});
    EXPECT_FALSE(out.report.ok());
    EXPECT_EQ(out.report.error.code, ErrorCode::SourceNotFound);
}

TEST(ExclusionsUnreadable, AFolderThatCannotBeListedIsReported) {
    VDR_RUN_UNPRIVILEGED();  // the superuser reads every folder
    TempDir tmp;
    const std::string src = tmp / "home";
    make_tree(src);
    fs::create_directories(src + "/locked/inner");
    write_file(src + "/locked/inner/secret.txt", "s");
    ASSERT_EQ(::chmod((src + "/locked").c_str(), 0), 0);
    // The mode is put back right after this call, before an assertion can end the test and leave a
    // folder nobody may enter.
    const Outcome out = back_up(tmp, src, true, {});
    ::chmod((src + "/locked").c_str(), 0755);
    ASSERT_TRUE(out.report.ok()) << out.report.error.message;
    // The backup still succeeds. The report names the locked folder by its absolute path, and not
    // inner, which could not be seen.
    EXPECT_EQ(out.report.folders_not_read, Strings{src + "/locked"});
    EXPECT_EQ(std::count(out.archived.begin(), out.archived.end(), "locked/inner/secret.txt"), 0);
}

TEST(ExclusionsLinks, ALinkToAFolderIsStoredAsALinkAndNotWalked) {
    TempDir tmp;
    const std::string src = tmp / "home";
    make_tree(src);
    // The target is relative to the folder of the link, so it also resolves after a restore
    // elsewhere, where docs lies beside it again.
    fs::create_directory_symlink("docs", src + "/docs_link");
    const Outcome out = back_up(tmp, src, true, {});
    ASSERT_TRUE(out.report.ok()) << out.report.error.message;
    // One entry for the link itself, nothing below it.
    EXPECT_EQ(std::count(out.archived.begin(), out.archived.end(), "docs_link"), 1);
    // The slash in the prefix keeps the entry of the link itself out of this count.
    EXPECT_EQ(std::count_if(out.archived.begin(), out.archived.end(),
                            [](const std::string& p) { return p.starts_with("docs_link/"); }),
              0);
    BackupImpl core(nullptr);
    RestoreOptions ro;
    ro.console = [](std::string_view) {};
    const RestoreReport r = core.restore_backup_ex(tmp / "out.orxh", tmp / "back", kPassword, ro);
    ASSERT_TRUE(r.ok()) << r.error.message;
    // lstat looks at the link itself; stat would follow it and show the folder docs.
    const struct stat st = test::lstat_of(r.final_folder + "/docs_link");
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(r.final_folder + "/docs_link"), "docs");
}

TEST(PathPatternUnit, AnchoredPatternsTellTheFoldersLeadingToAMatch) {
    const internal::PathPattern p("a/*/c.txt");
    EXPECT_TRUE(p.may_match_below("a"));
    EXPECT_TRUE(p.may_match_below("a/b"));
    EXPECT_FALSE(p.may_match_below("x"));
    EXPECT_TRUE(p.matches("a/b/c.txt", false));
    EXPECT_FALSE(p.matches("a/b/d/c.txt", false));
    EXPECT_FALSE(internal::PathPattern("a/**").matches("a/.git/x", false));
    EXPECT_TRUE(internal::PathPattern("a/**").matches("a/b/x", false));
}

}  // namespace test_exclusion
}  // namespace
}  // namespace vdr
