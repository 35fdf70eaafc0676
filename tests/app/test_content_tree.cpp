/*
 * Checks the tree in which the files of a backup are ticked for a restore. Entries go in as plain
 * file paths; the tree builds the folders from them, passes a tick down to the children and up to
 * the parents, and hands back the shortest list of paths that covers what is checked. Items are
 * addressed by their stored bytes, while the model shows an escaped form of the name. The
 * remaining tests cover hostile names, the cost of one click on a large folder and size totals
 * that would overflow.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "views/content_tree.hpp"

namespace vdr::ui {
namespace {

// Six files and no folder entries: the folders exist just as parts of the paths. The sizes add up
// to 3937, and they differ so that a wrong selection also gives a wrong byte count.
std::vector<ContentEntry> sample() {
    return {
        {"Documents/thèse/chapitre1.odt", 1000, 1700000000},
        {"Documents/thèse/chapitre2.odt", 2000, 1700000000},
        {"Documents/notes.txt", 30, 1700000000},
        {"Photos/2024/a.jpg", 400, 1700000000},
        {"Photos/2024/b.jpg", 500, 1700000000},
        {"lisez-moi.txt", 7, 1700000000},
    };
}

// Takes a copy and sorts it, so the tests compare which paths were selected without fixing the
// order in which the tree lists them.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// With everything checked, each top-level item stands for all it holds, so three paths cover the
// six files.
TEST(ContentTree, EverythingStartsCheckedAndTheSelectionIsTheTopLevel) {
    ContentTree tree;
    tree.set_entries(sample());
    EXPECT_EQ(tree.total_files(), 6u);
    EXPECT_EQ(tree.checked_files(), 6u);
    EXPECT_EQ(tree.checked_bytes(), 3937);
    EXPECT_TRUE(tree.everything_checked());
    EXPECT_EQ(sorted(tree.selected_paths()),
              (std::vector<std::string>{"Documents", "Photos", "lisez-moi.txt"}));
    // Folders first, then files, each by name.
    const QAbstractItemModel& m = *tree.model();
    ASSERT_EQ(m.rowCount(), 3);
    EXPECT_EQ(m.index(0, 0).data().toString(), QStringLiteral("Documents"));
    EXPECT_EQ(m.index(1, 0).data().toString(), QStringLiteral("Photos"));
    EXPECT_EQ(m.index(2, 0).data().toString(), QStringLiteral("lisez-moi.txt"));
    const QModelIndex docs = tree.index_for("Documents");
    ASSERT_TRUE(docs.isValid());
    EXPECT_EQ(m.index(0, 0, docs).data().toString(), QString::fromUtf8("thèse"));
    EXPECT_EQ(m.index(1, 0, docs).data().toString(), QStringLiteral("notes.txt"));
    // Column 1 holds the size. The number and its unit are joined by U+202F, a narrow no-break
    // space, so an ordinary space in the expected text would not match.
    EXPECT_EQ(m.index(1, 1, docs).data().toString(), QString::fromUtf8("30\u202Fo"));
}

TEST(ContentTree, CheckingAFolderChecksItsChildrenAndThePathsFollow) {
    ContentTree tree;
    tree.set_entries(sample());
    // Attached after set_entries, so signals sent while loading are not recorded.
    QSignalSpy spy(&tree, &ContentTree::selection_changed);
    tree.set_all_checked(false);
    EXPECT_EQ(tree.checked_files(), 0u);
    EXPECT_TRUE(tree.selected_paths().empty());

    // The tick goes down to both chapters and up to Documents, which becomes partial because
    // notes.txt is still off. The selection names the folder and not its two files.
    tree.set_check_state("Documents/thèse", Qt::Checked);
    EXPECT_EQ(tree.check_state("Documents/thèse/chapitre1.odt"), Qt::Checked);
    EXPECT_EQ(tree.check_state("Documents/thèse/chapitre2.odt"), Qt::Checked);
    EXPECT_EQ(tree.check_state("Documents"), Qt::PartiallyChecked);
    EXPECT_EQ(tree.check_state("Documents/notes.txt"), Qt::Unchecked);
    EXPECT_EQ(tree.selected_paths(), (std::vector<std::string>{"Documents/thèse"}));
    EXPECT_EQ(tree.checked_files(), 2u);
    EXPECT_EQ(tree.checked_bytes(), 3000);
    ASSERT_FALSE(spy.isEmpty());
    // The signal carries the number of checked files and their bytes, the same figures as the
    // getters.
    EXPECT_EQ(spy.last().at(0).toULongLong(), 2u);
    EXPECT_EQ(spy.last().at(1).toLongLong(), 3000);

    // One file out of a checked folder: the folder is named by its remaining files.
    tree.set_check_state("Photos", Qt::Checked);
    // Photos and Photos/2024 are now both partial, so neither may be named: that would bring b.jpg
    // back. The selection goes down to the one file left.
    tree.set_check_state("Photos/2024/b.jpg", Qt::Unchecked);
    EXPECT_EQ(tree.check_state("Photos"), Qt::PartiallyChecked);
    EXPECT_EQ(sorted(tree.selected_paths()),
              (std::vector<std::string>{"Documents/thèse", "Photos/2024/a.jpg"}));

    // Every file of a folder checked one by one: the folder is named once.
    tree.set_check_state("Documents/notes.txt", Qt::Checked);
    // With thèse already checked, notes.txt was the last file missing. Documents turns fully
    // checked by itself and takes the place of the longer paths.
    EXPECT_EQ(tree.check_state("Documents"), Qt::Checked);
    EXPECT_EQ(sorted(tree.selected_paths()),
              (std::vector<std::string>{"Documents", "Photos/2024/a.jpg"}));
    EXPECT_FALSE(tree.everything_checked());
}

struct NameCase {
    const char* raw;
    const char* shown;  // UTF-8
};

class SafeDisplayName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeDisplayName, ShowsEveryByteWithoutLettingItActOnTheScreen) {
    const NameCase& c = GetParam();
    EXPECT_EQ(safe_display_name(c.raw), QString::fromUtf8(c.shown)) << c.raw;
}

// Control characters become \x escapes, and so does each byte that is not valid UTF-8: in c3 28
// the first byte is escaped and the second stays "(". U+009B is valid UTF-8 and shows its code
// point, not its two bytes. Backslashes are doubled so that a name containing a typed \x0a cannot
// pass for an escaped newline. The U+202E literal is split because the "e" after \xae would be
// read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeDisplayName,
    ::testing::Values(NameCase{"rapport.pdf", "rapport.pdf"}, NameCase{"été 2024", "été 2024"},
                      NameCase{"a\nb", "a\\x0ab"}, NameCase{"\x1b[31mrouge", "\\x1b[31mrouge"},
                      NameCase{"bad\xff", "bad\\xff"}, NameCase{"\xc3\x28", "\\xc3("},
                      NameCase{"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a UTF-8 surrogate
                      NameCase{"\xc0\xaf", "\\xc0\\xaf"},           // overlong "/"
                      NameCase{"txt.\xe2\x80\xae"
                               "exe",
                               "txt.\\u202eexe"},
                      NameCase{"a\\b", "a\\\\b"}, NameCase{"\xc2\x9b", "\\x9b"}));

TEST(ContentTree, HostileNamesAreShownLiterallyAndKeptAsTheyAre) {
    ContentTree tree;
    tree.set_entries({{"../../etc/passwd", 10, 0},
                      {"/abs/x", 1, 0},
                      {"ok/\x1b]0;titre\x07.txt", 2, 0},
                      {"x", 3, 0},
                      {"x/y", 4, 0}});
    // Every name is a plain item; nothing is dropped or merged.
    EXPECT_EQ(tree.total_files(), 5u);
    // The parts of a path are stored as they come and not resolved, so ".." is an ordinary folder
    // item at the top level.
    const QModelIndex dotdot = tree.index_for("..");
    ASSERT_TRUE(dotdot.isValid());
    EXPECT_EQ(dotdot.data().toString(), QStringLiteral(".."));
    const QModelIndex escape = tree.index_for("ok/\x1b]0;titre\x07.txt");
    ASSERT_TRUE(escape.isValid());
    EXPECT_EQ(escape.data().toString(), QStringLiteral("\\x1b]0;titre\\x07.txt"));
    // A file and a folder with one name stay two items.
    int named_x = 0;
    // Looks at top-level rows, where the file "x" and the folder holding "x/y" must both appear.
    // The x below /abs is deeper and does not count.
    for (int i = 0; i < tree.model()->rowCount(); ++i)
        named_x += tree.model()->index(i, 0).data().toString() == QStringLiteral("x") ? 1 : 0;
    EXPECT_EQ(named_x, 2);
    // The selection hands back the stored bytes: the restore, not the tree, decides
    // what may be written, and refuses these names.
    tree.set_all_checked(false);
    tree.set_check_state("../../etc/passwd", Qt::Checked);
    // passwd is the one file below the first "..", so checking it fills the whole chain and the
    // selection shortens to the top item.
    EXPECT_EQ(tree.selected_paths(), (std::vector<std::string>{".."}));
    tree.set_check_state("ok/\x1b]0;titre\x07.txt", Qt::Checked);
    EXPECT_EQ(sorted(tree.selected_paths()), (std::vector<std::string>{"..", "ok"}));
}

// One click on a folder is one pass over what it holds: the selection is counted
// once per click, never once per file below (that made a click quadratic).
TEST(ContentTree, OneClickOnALargeFolderCountsTheSelectionOnce) {
    // Ten subfolders of 1000 files each, chosen by i % 10, so f3 lies in sub3. With other.txt that
    // makes 10001 files.
    std::vector<ContentEntry> entries;
    for (int i = 0; i < 10000; ++i)
        entries.push_back({"big/sub" + std::to_string(i % 10) + "/f" + std::to_string(i), 1, 0});
    entries.push_back({"other.txt", 5, 0});
    ContentTree tree;
    tree.set_entries(entries);
    QSignalSpy spy(&tree, &ContentTree::selection_changed);

    struct Step {
        const char* item;
        Qt::CheckState state;
        std::uint64_t files;
        Qt::CheckState big;
        // Left empty where the selection is not compared in that step.
        std::vector<std::string> paths;
    };
    // Each step starts from the state the one before it left. Checking sub3 again changes a single
    // file, 10000 to 10001, and must make big whole; dropping sub7 takes away 1000 files and
    // leaves 9001.
    const std::vector<Step> steps = {
        {"big", Qt::Unchecked, 1, Qt::Unchecked, {"other.txt"}},
        {"big", Qt::Checked, 10001, Qt::Checked, {"big", "other.txt"}},
        {"big/sub3/f3", Qt::Unchecked, 10000, Qt::PartiallyChecked, {}},
        {"big/sub3", Qt::Checked, 10001, Qt::Checked, {"big", "other.txt"}},
        {"big/sub7", Qt::Unchecked, 9001, Qt::PartiallyChecked, {}},
    };
    int signals_before = 0;
    for (const Step& st : steps) {
        tree.set_check_state(st.item, st.state);
        // One signal for each click, whether it touches one file or ten thousand.
        EXPECT_EQ(spy.count(), signals_before + 1) << st.item;
        signals_before = spy.count();
        EXPECT_EQ(tree.checked_files(), st.files) << st.item;
        EXPECT_EQ(tree.check_state("big"), st.big) << st.item;
        if (!st.paths.empty()) {
            EXPECT_EQ(sorted(tree.selected_paths()), st.paths) << st.item;
        }
    }
    // A partly checked folder is named by its fully checked subfolders, not file by file.
    std::vector<std::string> expected{"other.txt"};
    for (int k = 0; k < 10; ++k)
        if (k != 7) expected.push_back("big/sub" + std::to_string(k));
    EXPECT_EQ(sorted(tree.selected_paths()), sorted(expected));
}

TEST(ContentTree, SizeTotalsStopAtTheLargestFigure) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t a;
        std::int64_t b;
        std::int64_t sum;
    };
    // A sum that would pass the largest value stays there, and a negative size counts as nothing:
    // 5 + -1 gives 5.
    for (const Case c : {Case{1, 2, 3}, Case{max, 1, max}, Case{max - 1, max, max}, Case{5, -1, 5},
                         Case{0, max, max}})
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;

    // Crafted sizes in a clear header: the total never turns negative.
    ContentTree tree;
    tree.set_entries({{"a", max, 0}, {"b", max, 0}, {"c", -1, 0}, {"d", 10, 0}});
    EXPECT_EQ(tree.checked_bytes(), max);
    // The total must be summed again from what is still checked: max + 10 stops at max.
    // Subtracting the size of "a" from the capped total would give 0 instead.
    tree.set_check_state("a", Qt::Unchecked);
    EXPECT_EQ(tree.checked_bytes(), max);
    tree.set_check_state("b", Qt::Unchecked);
    // Only "d" still adds anything; the -1 of "c" counts as 0 and does not pull the total down to
    // 9.
    EXPECT_EQ(tree.checked_bytes(), 10);
}

}  // namespace
}  // namespace vdr::ui
