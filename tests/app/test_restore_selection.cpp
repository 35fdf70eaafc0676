// The restore page's content tree on real containers: a selective restore holds
// exactly what was checked; a damaged container offers to recover what it can.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <random>

#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "veldran/backup_core.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"
#include "window_test_support.hpp"

namespace vdr::ui {
namespace {

using test::files_below;
using test::wait_until;
using test::write;

// Used both to create the containers and to fill the restore form, so the two must stay the same.
const QString PASSWORD = QStringLiteral("selection password 42");

// The generator is seeded, so the same size and seed give the same bytes again and a test can
// rebuild the expected content instead of keeping it. Random bytes hardly compress, which keeps a
// container about as large as its source.
QByteArray noise(int size, unsigned seed) {
    std::mt19937 gen(seed);
    QByteArray out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// The only folder made below `parent` (the restore's final folder).
QString only_child(const QString& parent) {
    // An empty result stands for no folder as well as for several, so a caller that asserts a
    // non-empty path also asserts that exactly one was made.
    const QStringList kids = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return kids.size() == 1 ? QDir(parent).filePath(kids.front()) : QString();
}

// The index of the tree whose stored path ends with `suffix`.
QModelIndex index_ending(const ContentTree& tree, const QByteArray& suffix) {
    // Walks the tree breadth first and returns the first match, so the shallowest item wins. For
    // "docs/sub" that is the folder itself, as the paths of its files end with their own names. An
    // invalid index means that nothing matched.
    const QAbstractItemModel& m = *tree.model();
    QList<QModelIndex> pending;
    for (int i = 0; i < m.rowCount(); ++i) pending.append(m.index(i, 0));
    while (!pending.isEmpty()) {
        const QModelIndex at = pending.takeFirst();
        if (at.data(ContentTree::PathRole).toByteArray().endsWith(suffix)) return at;
        for (int i = 0; i < m.rowCount(at); ++i) pending.append(m.index(i, 0, at));
    }
    return {};
}

// Ticks the item whose stored path ends with `suffix`, as a click does.
void check_ending(const ContentTree& tree, const QByteArray& suffix) {
    const QModelIndex at = index_ending(tree, suffix);
    ASSERT_TRUE(at.isValid()) << suffix.toStdString();
    // Setting the check state through the model lets it carry the tick over to the children of a
    // folder.
    tree.content_model()->setData(at, Qt::Checked, Qt::CheckStateRole);
}

// Drives the real main window on containers made in the test's own folder. A test writes its
// sources, calls make_container(), then fill_restore(), queues the answers to the expected boxes
// and only then clicks.
class RestoreSelection : public test::WindowTest {
  protected:
    QString make_container(const QString& source) {
        const QString dest = path(QStringLiteral("c.orxh"));
        vdr::BackupCore core;
        const vdr::Result r = core.create_backup(source.toStdString(), dest.toStdString(),
                                                 PASSWORD.toStdString(), 1000);
        // A fatal assertion cannot be used in a function that returns a value, so a failed backup
        // is reported here and the test goes on with the path.
        EXPECT_TRUE(r.ok) << r.reason;
        return dest;
    }

    // The three fields must be filled before the contents are loaded, since listing the container
    // works from the form. On return the listing has finished, whether or not the file was a
    // container.
    void fill_restore(const QString& container, const QString& folder) {
        window->restore().tab()->backup_edit->setText(container);
        window->restore().tab()->restore_edit->setText(folder);
        window->restore().tab()->restore_password->setText(PASSWORD);
        window->restore()._load_restore_contents();
        // The container is listed on a runner: the tree shows it a moment later.
        ASSERT_TRUE(test::wait_until(
            [this] { return !window->restore().restore_contents_pending(); }, 30000));
    }
};

TEST_F(RestoreSelection, TheTreeFollowsTheFormAndHidesForWhatIsNotAContainer) {
    write(path(QStringLiteral("src/a.txt")), "a");
    write(path(QStringLiteral("src/sub/b.txt")), "bb");
    const QString container = make_container(path(QStringLiteral("src")));
    // A plain text file with the container extension: the extension alone must not bring up the
    // tree.
    write(path(QStringLiteral("not-a-backup.orxh")), "hello");

    fill_restore(container, path(QStringLiteral("out")));
    EXPECT_FALSE(window->restore().page()->content_card->isHidden());
    EXPECT_FALSE(window->restore().tab()->btn_restore_selection->isHidden());
    EXPECT_EQ(window->restore().tab()->content_tree->total_files(), 2u);
    EXPECT_TRUE(window->restore().tab()->btn_restore_selection->isEnabled());

    // With nothing ticked there is no selection to restore, so the button is disabled but stays
    // visible. It is hidden only when there is no container to choose from.
    window->restore().tab()->btn_check_none->click();
    EXPECT_FALSE(window->restore().tab()->btn_restore_selection->isEnabled());
    window->restore().tab()->btn_check_all->click();
    EXPECT_TRUE(window->restore().tab()->btn_restore_selection->isEnabled());

    // The form is reused on purpose: the tree still holds the two files of the first container and
    // must be emptied, not just hidden.
    fill_restore(path(QStringLiteral("not-a-backup.orxh")), path(QStringLiteral("out")));
    EXPECT_TRUE(window->restore().page()->content_card->isHidden());
    EXPECT_TRUE(window->restore().tab()->btn_restore_selection->isHidden());
    EXPECT_EQ(window->restore().tab()->content_tree->total_files(), 0u);
}

TEST_F(RestoreSelection, RestoresExactlyTheCheckedFilesAndFolders) {
    write(path(QStringLiteral("src/docs/a.txt")), "a");
    write(path(QStringLiteral("src/docs/sub/b.txt")), "bb");
    write(path(QStringLiteral("src/docs/sub/c.txt")), "ccc");
    write(path(QStringLiteral("src/photos/p.jpg")), noise(3000, 1));
    write(path(QStringLiteral("src/top.txt")), "top");
    const QString container = make_container(path(QStringLiteral("src")));
    fill_restore(container, path(QStringLiteral("out")));

    ContentTree& tree = *window->restore().tab()->content_tree;
    ASSERT_EQ(tree.total_files(), 5u);
    // The selection button is enabled right after a listing, so files start out ticked and must be
    // cleared before choosing some.
    window->restore().tab()->btn_check_none->click();
    check_ending(tree, "docs/sub");
    check_ending(tree, "top.txt");
    // Ticking the folder counts its two files, b.txt and c.txt, and top.txt makes three.
    EXPECT_EQ(tree.checked_files(), 3u);

    // The answer has to be queued before the click that leads to the box.
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    window->restore().tab()->btn_restore_selection->click();
    ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); }));
    ASSERT_EQ(box_texts().filter(QStringLiteral("Restauration terminee avec succes\n")).size(), 1)
        << box_texts().join(QLatin1String(" | ")).toStdString();

    const QString restored = only_child(path(QStringLiteral("out")));
    ASSERT_FALSE(restored.isEmpty());
    std::map<QString, QByteArray> got;
    // Keeps the last three parts of each path, so "base/docs/sub/b.txt" becomes "docs/sub/b.txt".
    // A shorter path such as that of top.txt keeps its leading folders, which is why it is matched
    // by its ending below.
    for (const auto& [rel, content] : files_below(restored))
        got[rel.section(QLatin1Char('/'), -3)] = content;  // without the base folder
    std::map<QString, QByteArray> want{{QStringLiteral("docs/sub/b.txt"), "bb"},
                                       {QStringLiteral("docs/sub/c.txt"), "ccc"}};
    std::map<QString, QByteArray> got_sub;
    QByteArray got_top;
    for (const auto& [rel, content] : got) {
        if (rel.endsWith(QLatin1String("top.txt")))
            got_top = content;
        else
            got_sub[rel] = content;
    }
    // Together with the two content checks, the count shows that docs/a.txt and photos/p.jpg were
    // left out.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got_top, QByteArray("top"));
    EXPECT_EQ(got_sub, want);
}

// "Restaurer" with some files ticked asks whether the selection or everything is meant.
TEST_F(RestoreSelection, RestoreWithSomeFilesTickedAsksWhichRestoreIsMeant) {
    write(path(QStringLiteral("src/a.txt")), "a");
    write(path(QStringLiteral("src/b.txt")), "bb");
    write(path(QStringLiteral("src/c.txt")), "ccc");
    const QString container = make_container(path(QStringLiteral("src")));
    // One row is a full run of the question: how many files are ticked, which button is pressed
    // and how many files must come out.
    struct Case {
        const char* name;
        QMessageBox::StandardButton answer;
        int ticked;            // a.txt, then b.txt
        std::size_t restored;  // files; 0: no restore at all
    };
    // "everything" restores 3 files although 2 are ticked, so the answer overrides the ticks. "one
    // file" is there for the singular wording of the question.
    const std::vector<Case> cases = {
        {"selection", QMessageBox::Apply, 2, 2},
        {"everything", QMessageBox::YesToAll, 2, 3},
        {"cancelled", QMessageBox::Cancel, 2, 0},
        {"one file", QMessageBox::Apply, 1, 1},
    };
    for (const Case& c : cases) {
        // Each case has its own output folder, so only_child() sees just what that case restored.
        const QString out = path(QStringLiteral("out_") + QString::fromUtf8(c.name));
        ASSERT_TRUE(QDir().mkpath(out));
        // The checks below read the boxes from index 0, so the record must start afresh for each
        // case.
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        fill_restore(container, out);
        ContentTree& tree = *window->restore().tab()->content_tree;
        ASSERT_EQ(tree.total_files(), 3u) << c.name;
        window->restore().tab()->btn_check_none->click();
        check_ending(tree, "a.txt");
        if (c.ticked > 1) check_ending(tree, "b.txt");
        MessageBoxSeam::setNextAnswer(c.answer);
        // When the question is cancelled no second box appears, and this answer goes unused.
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);  // the success box
        // This is the general restore button, not the one for the selection, hence the question.
        window->restore().tab()->btn_restore->click();
        ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); })) << c.name;
        const QStringList texts = box_texts();
        ASSERT_GE(texts.size(), 1) << c.name;
        // Noun and participle agree with the count: one ticked file gives "1 fichier coché sur
        // 3.", two give "2 fichiers cochés sur 3."
        EXPECT_EQ(texts[0], QStringLiteral("%1 sur 3.\n\nRestaurer la sélection ou toute la "
                                           "sauvegarde ?")
                                .arg(c.ticked == 1 ? QStringLiteral("1 fichier coché")
                                                   : QStringLiteral("2 fichiers cochés")))
            << c.name;
        EXPECT_EQ(MessageBoxSeam::shown()[0].buttons,
                  (QStringList{QStringLiteral("Annuler"), QStringLiteral("Tout restaurer"),
                               QStringLiteral("Restaurer la sélection")}))
            << c.name;
        const QString restored = only_child(out);
        // Cancelling must leave no folder, and the question must be the only box shown.
        if (c.restored == 0) {
            EXPECT_TRUE(restored.isEmpty()) << c.name;
            EXPECT_EQ(texts.size(), 1) << c.name;
            continue;
        }
        ASSERT_FALSE(restored.isEmpty()) << c.name;
        EXPECT_EQ(files_below(restored).size(), c.restored) << c.name;
    }
}

TEST_F(RestoreSelection, ADamagedContainerOffersToRecoverEveryIntactFile) {
    // Three 5 MiB files of noise: about four 4 MiB frames; damage in the second frame
    // cuts the files whose data lies in it, and spares the last one.
    for (int i = 0; i < 3; ++i)
        write(path(QStringLiteral("src/f%1.bin").arg(i)), noise(5 * 1024 * 1024, 10 + i));
    const QString container = make_container(path(QStringLiteral("src")));
    {
        // The inner block closes the file, and so writes out the change, before the restore opens
        // it.
        QFile f(container);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // The container is about 15 MiB, so its middle lies near 7.5 MiB, inside the second frame
        // (4 to 8 MiB). f0 (0 to 5) and f1 (5 to 10) both reach into that frame, while f2 (10 to
        // 15) does not.
        const qint64 at = f.size() / 2;
        ASSERT_TRUE(f.seek(at));
        QByteArray byte = f.read(1);
        // Flipping a bit changes the byte whatever its value was; writing a fixed value could
        // leave it as it was.
        byte[0] = static_cast<char>(byte[0] ^ 0x40);
        // Reading the byte moved the position on by one, so it must be set back before writing.
        ASSERT_TRUE(f.seek(at));
        ASSERT_EQ(f.write(byte), 1);
    }
    fill_restore(container, path(QStringLiteral("out")));

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // recover what can be
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);   // the recovery's summary
    window->restore().tab()->btn_restore->click();
    // Waiting for the summary box as well keeps the wait from ending after the failed restore but
    // before the recovery has reported.
    ASSERT_TRUE(wait_until([&] {
        return !window->restore().restore_running() &&
               box_texts().filter(QStringLiteral("Récupération partielle")).size() == 1;
    })) << box_texts().join(QLatin1String(" | ")).toStdString();

    const QStringList texts = box_texts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts[0].startsWith(QStringLiteral(
        "Fichier de sauvegarde invalide ou corrompu.\n\nDiagnostic : conteneur endommagé : "
        "la trame ")));
    EXPECT_TRUE(texts[0].contains(QStringLiteral("Récupérer ce qui peut l'être ?")));
    EXPECT_TRUE(texts[1].contains(QStringLiteral("Fichiers perdus :")));

    // Only the recovery made a folder; every file in it is whole.
    const QString restored = only_child(path(QStringLiteral("out")));
    ASSERT_FALSE(restored.isEmpty());
    const auto got = files_below(restored);
    // At least one file must be saved and at least one lost; the exact number is left open because
    // it depends on where the data falls in the frames.
    EXPECT_GE(got.size(), 1u);
    EXPECT_LT(got.size(), 3u);
    for (const auto& [rel, content] : got) {
        const QString name = rel.section(QLatin1Char('/'), -1);
        // The digit in the name gives the seed back: "f2.bin" yields 2, so its content must equal
        // noise with seed 12.
        const int index = name.mid(1, 1).toInt();
        EXPECT_EQ(content, noise(5 * 1024 * 1024, 10 + index)) << rel.toStdString();
        // The summary must agree with the disk: a file cannot be both restored and reported as
        // lost.
        EXPECT_FALSE(texts[1].contains(name))
            << "restored yet listed as lost: " << name.toStdString();
    }
}

TEST_F(RestoreSelection, DecliningTheRecoveryLeavesNothingBehind) {
    for (int i = 0; i < 2; ++i)
        write(path(QStringLiteral("src/f%1.bin").arg(i)), noise(5 * 1024 * 1024, 20 + i));
    const QString container = make_container(path(QStringLiteral("src")));
    {
        QFile f(container);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(f.size() / 2));
        ASSERT_EQ(f.write("XXXX", 4), 4);
    }
    fill_restore(container, path(QStringLiteral("out")));
    MessageBoxSeam::setNextAnswer(QMessageBox::No);
    window->restore().tab()->btn_restore->click();
    ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); }));
    // Lets work already queued in the event loop run, so that a recovery started despite the
    // refusal would show up in the checks below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->restore().restore_running());
    ASSERT_EQ(box_texts().size(), 1);
    EXPECT_TRUE(box_texts()[0].contains(QStringLiteral("Récupérer ce qui peut l'être ?")));
    // Hidden entries are included so that a leftover temporary file or folder counts too. The list
    // is also empty if the output folder was never created.
    EXPECT_TRUE(QDir(path(QStringLiteral("out")))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
}

}  // namespace
}  // namespace vdr::ui
