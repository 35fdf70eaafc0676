// Restoring only some members of a container.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup_core/operations/backup_impl.hpp"
#include "support/container_fixture.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Strings = std::vector<std::string>;

constexpr const char* kPassword = "selection-password-42";

// One container is built once in SetUpTestSuite and shared by the tests, which only read it; each
// test restores into a TempDir of its own. A test that changed the container or the source tree
// would alter what the later tests see.
class SelectiveRestore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();  // NOLINT: suite-wide fixture, freed in TearDownTestSuite
        const std::string src = *dir_ / "home";
        for (const char* rel :
             {"Documents/thesis.tex", "Documents/img/fig1.png", "Documents/img/fig2.png",
              "Music/song.ogg", "notes.txt", "Photos [2020]/beach.jpg", ".config/app.ini"}) {
            // For a nested name this makes the folders above it; for notes.txt the parent is src
            // itself, which create_directories accepts even when it already exists.
            fs::create_directories(fs::path(src + "/" + rel).parent_path());
            // The content is built from the relative path, so it differs from file to file and a
            // member restored under the wrong name fails the content comparison.
            test::write_file(src + "/" + rel, std::string("content of ") + rel);
        }
        // Both links come after the loop because they need notes.txt and the Documents folder to
        // exist. The hard link gives one file two names, so the archive can hold its content under
        // one of them and a link under the other.
        test::make_hardlink(src + "/notes.txt", src + "/Documents/notes_link.txt");
        // The target is resolved from Documents, where the link stands, so it leads back to
        // src/notes.txt.
        test::make_symlink("../notes.txt", src + "/Documents/notes_sym");
        BackupImpl core(std::make_shared<BackupManager>(*dir_ / "h.json"));
        BackupOptions o;
        o.iterations = 1000;
        o.history_file = *dir_ / "h.json";
        o.console = [](std::string_view) {};
        const BackupReport r = core.create_backup_ex(src, container(), kPassword, o);
        ASSERT_TRUE(r.ok()) << r.error.message;
    }
    static void TearDownTestSuite() { delete dir_; }
    // Dereferences dir_, so it can only be called between SetUpTestSuite and TearDownTestSuite.
    static std::string container() { return *dir_ / "box.orxh"; }

    // Only out exists beforehand; out/target is left for the restore to create, which lets a
    // failing test check that it never appeared. An unmatched or refused selection comes back in
    // the report, not as an exception.
    static RestoreReport restore(const TempDir& out, Strings include) {
        BackupImpl core(nullptr);
        RestoreOptions o;
        o.console = [](std::string_view) {};
        o.include = std::move(include);
        return core.restore_backup_ex(container(), out / "target", kPassword, o);
    }

    // Static because the suite-wide hooks run without a fixture object.
    static TempDir* dir_;
};
TempDir* SelectiveRestore::dir_ = nullptr;

struct SelectCase {
    const char* label;
    Strings include;
    // Each entry is a kind letter, a space and the relative path: d folder, f file, l symbolic
    // link. The comparison is on the whole vector, so order counts: folders first, then files,
    // then links.
    Strings tree;  // list_tree of the restored folder
};

TEST_F(SelectiveRestore, RestoresExactlyTheSelection) {
    // Folders above a selected member are expected too: Documents/img also yields "d Documents",
    // but not the other files of Documents. In the pattern case, *1.png takes fig1.png and leaves
    // fig2.png.
    const std::vector<SelectCase> cases = {
        {"one_file", {"notes.txt"}, {"f notes.txt"}},
        {"folder_brings_its_contents",
         {"Documents/img"},
         {"d Documents", "d Documents/img", "f Documents/img/fig1.png",
          "f Documents/img/fig2.png"}},
        {"pattern",
         {"Documents/img/*1.png", "Music/*"},
         {"d Documents", "d Documents/img", "d Music", "f Documents/img/fig1.png",
          "f Music/song.ogg"}},
        {"double_star_and_trailing_slash",
         {"**/fig2.png", "Music/"},
         {"d Documents", "d Documents/img", "d Music", "f Documents/img/fig2.png",
          "f Music/song.ogg"}},
        {"brackets_taken_as_written",
         {"Photos [2020]"},
         {"d Photos [2020]", "f Photos [2020]/beach.jpg"}},
        {"hidden_folder_by_name", {".config"}, {"d .config", "f .config/app.ini"}},
        {"link_with_its_file",
         {"notes.txt", "Documents/notes_link.txt", "Documents/notes_sym"},
         {"d Documents", "f Documents/notes_link.txt", "f notes.txt", "l Documents/notes_sym"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir out;
        const RestoreReport r = restore(out, c.include);
        ASSERT_TRUE(r.ok()) << r.error.message;
        EXPECT_EQ(test::list_tree(r.final_folder), c.tree);
        // No case selects the whole container, so something must always be counted as skipped.
        EXPECT_GT(r.members_skipped, 0u);
        // The only case that takes the hard link also takes notes.txt, so neither name is left
        // pointing outside the selection.
        EXPECT_TRUE(r.links_outside_selection.empty());
        for (const auto& line : c.tree) {
            // Folders and symbolic links have no content of their own to compare; substr(2) then
            // drops the "f " prefix, turning "f Music/song.ogg" into "Music/song.ogg".
            if (!line.starts_with("f ")) continue;
            EXPECT_EQ(test::read_file(r.final_folder + "/" + line.substr(2)),
                      test::read_file(*dir_ / "home/" + line.substr(2)));
        }
    }
}

TEST_F(SelectiveRestore, AHardLinkWhoseFileIsOutsideTheSelectionIsReported) {
    TempDir out;
    const RestoreReport r = restore(out, {"Documents/notes_link.txt", "Documents/thesis.tex"});
    ASSERT_TRUE(r.ok()) << r.error.message;
    // Whichever name the archive stored the content under, the other one is
    // a link to it: either both come back, or the link is named.
    const Strings tree = test::list_tree(r.final_folder);
    if (std::find(tree.begin(), tree.end(), "f Documents/notes_link.txt") == tree.end())
        EXPECT_EQ(r.links_outside_selection, Strings{"Documents/notes_link.txt"});
    else
        EXPECT_TRUE(r.links_outside_selection.empty());
    // Checked in both outcomes: a link that cannot be restored must not cost the other selected
    // members.
    EXPECT_NE(std::find(tree.begin(), tree.end(), "f Documents/thesis.tex"), tree.end());
}

TEST_F(SelectiveRestore, ANameMatchingNothingFailsBeforeAnythingIsWritten) {
    TempDir out;
    // One selection matches and two do not. That is enough to refuse the whole restore, and the
    // message names just the two, in the order given.
    const RestoreReport r = restore(out, {"notes.txt", "Documents/missing.txt", "Nope/*"});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.code, ErrorCode::IncludeNotFound);
    EXPECT_EQ(r.error.message,
              "Aucun élément de la sauvegarde ne correspond à ces sélections : "
              "Documents/missing.txt, Nope/*");
    EXPECT_FALSE(fs::exists(out / "target"));
    EXPECT_TRUE(test::staging_folders(out.path()).empty());
}

TEST_F(SelectiveRestore, APartialPathIsNotAMatch) {
    TempDir out;
    // Documents begins with these letters, but a selection has to match whole path components.
    // With a single unmatched name the message takes its shorter form.
    const RestoreReport r = restore(out, {"Docu"});
    EXPECT_EQ(r.error.code, ErrorCode::IncludeNotFound);
    EXPECT_EQ(r.error.message, "Aucun élément de la sauvegarde ne correspond à : Docu");
}

TEST_F(SelectiveRestore, TheTargetRuleStillHolds) {
    TempDir out;
    // The restored folder is named after the container without its extension, so box.orxh gives
    // target/box.
    fs::create_directories(out / "target/box");  // the folder a restore there would create
    // The selection itself is valid, so the refusal can only come from the folder already standing
    // there.
    const RestoreReport r = restore(out, {"notes.txt"});
    EXPECT_EQ(r.error.code, ErrorCode::TargetExists);
    EXPECT_TRUE(fs::is_empty(out / "target/box"));
}

// A selection that is a manifest path, byte for byte, names that member only;
// the others are patterns, never trimmed.
TEST(SelectiveRestoreNames, AManifestPathIsTakenLiterally) {
    TempDir tmp;
    const std::string box = tmp / "names.orxh";
    test::ContainerOptions opts;
    nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
    std::vector<test::TarMember> members;
    // Manifest path, member name (a "\" in a name is archived as "/").
    const std::vector<std::pair<std::string, std::string>> files = {
        {"report[1].txt", "report[1].txt"},
        {"report1.txt", "report1.txt"},
        {" lead", " lead"},
        {"lead", "lead"},
        {"*", "*"},
        {"a.txt", "a.txt"},
        {"x\\y", "x/y"},
        {"Photos [2020]/beach.jpg", "Photos [2020]/beach.jpg"},
        {"Photos 2/sea.jpg", "Photos 2/sea.jpg"},
    };
    for (const auto& [path, name] : files) {
        // The size is the length of the name because the next statement stores the name as the
        // member's content. For x\y the two spellings have the same length, 3.
        manifest.push_back({{"path", path}, {"size", name.size()}, {"mtime", 0}});
        members.push_back(test::tar_file(name, name));
    }
    opts.manifest = manifest;
    (void)test::write_container_members(box, members, opts);

    struct Case {
        const char* label;
        Strings include;
        Strings tree;  // empty: refused, the selection naming nothing
    };
    // Several selections would mean something else as patterns: report[1].txt would match
    // report1.txt, * would match many files, and Photos [2020] would match Photos 2. The expected
    // trees show that the literal name wins. report?.txt is no manifest path, so it works as a
    // pattern, and ? covers one character: report1.txt but not report[1].txt. In "f  lead" the
    // second space belongs to the name.
    const std::vector<Case> cases = {
        {"brackets_literal", {"report[1].txt"}, {"f report[1].txt"}},
        {"pattern_without_literal", {"report?.txt"}, {"f report1.txt"}},
        {"leading_blank_kept", {" lead"}, {"f  lead"}},
        {"no_trimming", {"lead "}, {}},
        {"star_named_file", {"*"}, {"f *"}},
        {"backslash_name", {"x\\y"}, {"d x", "f x/y"}},
        {"folder_with_brackets",
         {"Photos [2020]"},
         {"d Photos [2020]", "f Photos [2020]/beach.jpg"}},
        {"many_literals",
         {"a.txt", "lead", "Photos 2/sea.jpg"},
         {"d Photos 2", "f Photos 2/sea.jpg", "f a.txt", "f lead"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir out;
        BackupImpl core(nullptr);
        RestoreOptions o;
        o.console = [](std::string_view) {};
        o.include = c.include;
        const RestoreReport r = core.restore_backup_ex(box, out / "target", opts.password, o);
        if (c.tree.empty()) {
            EXPECT_EQ(r.error.code, ErrorCode::IncludeNotFound);
            EXPECT_FALSE(fs::exists(out / "target"));
            // The query made without restoring must agree with the restore: it returns the refused
            // selection here and nothing for the accepted ones below.
            EXPECT_EQ(core.unmatched_restore_selection(box, c.include), c.include);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error.message;
        EXPECT_EQ(test::list_tree(r.final_folder), c.tree);
        EXPECT_TRUE(core.unmatched_restore_selection(box, c.include).empty());
        for (const auto& line : c.tree) {
            if (line.starts_with("f ")) {
                // Content equals the archived member name, so the listed path is also the expected
                // text: "f x/y" must hold "x/y".
                EXPECT_EQ(test::read_file(r.final_folder + "/" + line.substr(2)), line.substr(2));
            }
        }
    }
}

TEST(SelectiveRestoreHostile, ASelectedHostileNameIsRefused) {
    // A selected member goes through the same checks as in a full restore.
    TempDir tmp;
    const std::string box = tmp / "hostile.orxh";
    test::ContainerOptions opts;
    // The manifest lists ../evil as well, so the selection does match; the refusal is then
    // InvalidArchive and not IncludeNotFound.
    opts.manifest =
        nlohmann::ordered_json::array({{{"path", "ok.txt"}, {"size", 2}, {"mtime", 0}},
                                       {{"path", "../evil"}, {"size", 1}, {"mtime", 0}}});
    (void)test::write_container_members(
        box, {test::tar_file("ok.txt", "ok"), test::tar_file("../evil", "x")}, opts);
    BackupImpl core(nullptr);
    RestoreOptions o;
    o.console = [](std::string_view) {};
    o.include = {"../evil"};
    const RestoreReport r = core.restore_backup_ex(box, tmp / "out", opts.password, o);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.code, ErrorCode::InvalidArchive);
    // Joined to tmp/out, the name ../evil would land here, one level above the target.
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_TRUE(test::staging_folders(tmp / "out").empty());
}

}  // namespace
}  // namespace vdr
