/*
 * Checks the backup and restore forms, first alone and then inside the main window. A tab holds
 * the fields and buttons, and the page built from it takes those same widgets into its rows, so a
 * test can type in the page and read the result from the tab. In the window, file dialogs, message
 * boxes, the clock and the security test are replaced by prepared answers, which must be in place
 * before the click that uses them. Log lines are buffered, so the journal is flushed before it is
 * read.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <future>
#include <memory>

#include "model/clock.hpp"
#include "shell/backup_controller.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "views/backup_page.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/restore_page.hpp"
#include "views/summary_card.hpp"
#include "widgets/building_blocks.hpp"

namespace vdr::ui {
namespace {

// Finds a form row by its exact title, anywhere below the page. Returns null when no row matches.
GroupedRow* row_titled(QWidget* page, const QString& title) {
    for (GroupedRow* row : page->findChildren<GroupedRow*>()) {
        if (row->title_label()->text() == title) return row;
    }
    return nullptr;
}

// Reads a colour as painted, not as declared in a style sheet. The grabbed image counts device
// pixels, so the 6 logical pixels are scaled: at a ratio of 2 the sample is taken at x = 12. The
// image height is already in device pixels and needs no scaling.
QColor colour_at_left_edge(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(static_cast<int>(6 * image.devicePixelRatio()), image.height() / 2);
}

// ---- building blocks

TEST(BuildingBlocks, HeaderShowsTrueBadgesAfterTheStretch) {
    HeaderV2 header(QStringLiteral("Sauvegarde"), QStringLiteral("sous-titre"));
    auto* layout = header.layout();
    // One item for the title block, one stretch and three badges. The ASSERT guards the fixed
    // indices used below.
    ASSERT_EQ(layout->count(), 5);
    EXPECT_NE(layout->itemAt(1)->spacerItem(), nullptr);
    QStringList badges;
    for (int i = 2; i < 5; ++i) {
        auto* chip = qobject_cast<JargonChip*>(layout->itemAt(i)->widget());
        ASSERT_NE(chip, nullptr);
        badges << chip->text();
    }
    EXPECT_EQ(badges, (QStringList{QStringLiteral("AES-256-GCM"), QStringLiteral("PBKDF2-SHA256"),
                                   QStringLiteral("Trames authentifiées")}));

    // With false as third argument both the badges and the stretch are left out, which leaves two
    // items.
    HeaderV2 bare(QStringLiteral("T"), QStringLiteral("S"), false);
    EXPECT_EQ(bare.layout()->count(), 2);
    EXPECT_TRUE(bare.findChildren<JargonChip*>().isEmpty());
}

TEST(BuildingBlocks, RowWrapsTheGivenWidgetsWithoutCopyingThem) {
    // Declared before the rows, so it is destroyed after them. By then the edit and the button
    // belong to the row, which deletes them.
    QWidget old_parent;
    auto* old_layout = new QVBoxLayout(&old_parent);
    auto* edit = new QLineEdit(&old_parent);
    auto* button = new QPushButton(QStringLiteral("Parcourir"), &old_parent);
    old_layout->addWidget(edit);
    old_layout->addWidget(button);
    QString seen;
    // Connected before the move: if the row made a new field instead of taking this one, typing in
    // it would not reach this listener.
    QObject::connect(edit, &QLineEdit::textChanged, [&seen](const QString& t) { seen = t; });

    GroupedRow row(QStringLiteral("ico-source"), QStringLiteral("Source"), edit, button);
    // Qt takes a widget out of its old layout when it gets a new parent, so both items are gone.
    EXPECT_EQ(old_layout->count(), 0);  // moved out of the old arrangement
    EXPECT_EQ(edit->parentWidget(), &row);
    EXPECT_EQ(row.icon_tile()->size(), QSize(54, 54));
    QTest::keyClicks(edit, QStringLiteral("/data"));
    EXPECT_EQ(seen, QStringLiteral("/data"));

    // An icon name that does not exist still gives a tile of the full size, so the titles of all
    // rows stay aligned.
    GroupedRow no_action(QStringLiteral("absent-icon"), QStringLiteral("Titre"),
                         new QLineEdit(&old_parent));
    EXPECT_EQ(no_action.layout()->count(), 2);  // tile, then the stretching column
    EXPECT_EQ(no_action.icon_tile()->size(), QSize(54, 54));
}

// ---- backup page

class BackupPageTest : public ::testing::Test {
  protected:
    // The listener is connected between building the tab and building the page, so the tests can
    // tell whether connections made on the tab survive the rearrangement.
    void SetUp() override {
        tab = std::make_unique<BackupTab>();
        QObject::connect(tab->source_edit, &QLineEdit::textChanged,
                         [this](const QString& t) { typed = t; });
        page = std::make_unique<BackupPageV2>(tab.get());
    }
    // Declared before the page, so the page is destroyed first and the tab it was built from
    // outlives it.
    std::unique_ptr<BackupTab> tab;
    std::unique_ptr<BackupPageV2> page;
    QString typed;
};

TEST_F(BackupPageTest, TypingIntoThePageFillsTheTabsField) {
    QLineEdit* held = tab->source_edit;
    GroupedRow* row = row_titled(page.get(), QStringLiteral("Source"));
    ASSERT_NE(row, nullptr);
    auto* field = row->findChild<QLineEdit*>();
    // Compares pointers: the row must hold the tab's own field, not a second one kept in step with
    // it.
    ASSERT_EQ(field, held);
    QTest::keyClicks(field, QStringLiteral("/home/ana/docs"));
    EXPECT_EQ(tab->source_edit->text(), QStringLiteral("/home/ana/docs"));
    EXPECT_EQ(typed, QStringLiteral("/home/ana/docs"));  // connected before the page existed
    // The two action buttons also move into the page, although they sit in no titled row.
    EXPECT_TRUE(page->isAncestorOf(tab->btn_backup));
    EXPECT_TRUE(page->isAncestorOf(tab->btn_test));
}

TEST_F(BackupPageTest, FormCardHoldsFourRowsInOrderAndTheStrengthMeter) {
    auto* card = page->findChild<QFrame*>(QStringLiteral("FormCard"));
    ASSERT_NE(card, nullptr);
    auto* rows = card->layout();
    // Four rows between dividers, the strength meter right under the password's row.
    ASSERT_EQ(rows->count(), 8);
    // layout() is null for an item that holds a widget, so this also proves that position 5 is a
    // nested layout.
    QLayout* meter = rows->itemAt(5)->layout();
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->itemAt(0)->widget(), tab->strength_bar);
    EXPECT_EQ(meter->itemAt(1)->widget(), tab->strength_label);
    QStringList titles;
    for (int i = 0, k = 0; i < rows->count(); ++i) {
        // The meter breaks the alternation of rows and dividers, so it is skipped and k counts the
        // other items. Position 4 is the password row with k = 4, position 6 a divider with k = 5,
        // position 7 the last row with k = 6.
        if (i == 5) continue;
        QWidget* w = rows->itemAt(i)->widget();
        if (k++ % 2 == 1) {
            EXPECT_NE(qobject_cast<Divider*>(w), nullptr) << i;
        } else {
            auto* row = qobject_cast<GroupedRow*>(w);
            ASSERT_NE(row, nullptr) << i;
            titles << row->title_label()->text();
        }
    }
    EXPECT_EQ(titles,
              (QStringList{QStringLiteral("Source"), QStringLiteral("Destination"),
                           QStringLiteral("Mot de passe"), QStringLiteral("Confirmation")}));
    EXPECT_EQ(row_titled(page.get(), QStringLiteral("Mot de passe"))->findChild<QLineEdit*>(),
              tab->password_edit);
}

TEST_F(BackupPageTest, EyeButtonsToggleTheirOwnFieldOnly) {
    EXPECT_EQ(tab->password_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab->btn_toggle_pw->toolTip(), QStringLiteral("Afficher le mot de passe"));
    // The cache key changes with the icon's content, so two different keys prove that the picture
    // was replaced.
    const qint64 hidden_icon = tab->btn_toggle_pw->icon().cacheKey();
    QTest::mouseClick(tab->btn_toggle_pw, Qt::LeftButton);
    EXPECT_EQ(tab->password_edit->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(tab->btn_toggle_pw->toolTip(), QStringLiteral("Masquer le mot de passe"));
    EXPECT_FALSE(tab->btn_toggle_pw->icon().isNull());  // eye-off.svg beside the tests
    EXPECT_NE(tab->btn_toggle_pw->icon().cacheKey(), hidden_icon);
    // The button shows its state by icon alone, with no text standing in for it.
    EXPECT_TRUE(tab->btn_toggle_pw->text().isEmpty());
    // The other field and its tooltip must not follow the click.
    EXPECT_EQ(tab->confirm_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab->btn_toggle_confirm->toolTip(), QStringLiteral("Afficher le mot de passe"));
    QTest::mouseClick(tab->btn_toggle_pw, Qt::LeftButton);
    EXPECT_EQ(tab->password_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab->btn_toggle_pw->toolTip(), QStringLiteral("Afficher le mot de passe"));

    // Now the other way round: the confirmation is revealed while the password stays hidden.
    QTest::mouseClick(tab->btn_toggle_confirm, Qt::LeftButton);
    EXPECT_EQ(tab->confirm_edit->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(tab->password_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab->btn_toggle_confirm->size(), QSize(36, 36));
}

TEST_F(BackupPageTest, ButtonLooks) {
    EXPECT_EQ(tab->btn_browse_source->styleSheet(), browse_button_look());
    EXPECT_EQ(tab->btn_browse_dest->styleSheet(), browse_button_look());
    EXPECT_EQ(tab->btn_backup->styleSheet(), launch_button_look());
    EXPECT_TRUE(tab->btn_test->styleSheet().contains(QStringLiteral("transparent")));
    // Sizes are read once before the page is shown and again after the layout has run, which could
    // otherwise stretch or squeeze the buttons.
    EXPECT_EQ(tab->btn_browse_source->size(), QSize(120, 38));
    EXPECT_EQ(tab->btn_backup->size(), QSize(240, 40));
    EXPECT_EQ(tab->btn_test->size(), QSize(170, 36));
    EXPECT_EQ(tab->btn_backup->cursor().shape(), Qt::PointingHandCursor);

    page->resize(1000, 1400);
    page->show();
    // Lets the pending show and layout events run; the sizes and pixels read below depend on them.
    QApplication::processEvents();
    EXPECT_EQ(tab->btn_browse_source->size(), QSize(120, 38));
    EXPECT_EQ(tab->btn_backup->size(), QSize(240, 40));
    EXPECT_EQ(tab->btn_toggle_pw->size(), QSize(36, 36));
    // Sampling the pixels shows that the look is really applied, which the comparison of style
    // sheet texts above cannot tell.
    EXPECT_EQ(colour_at_left_edge(tab->btn_backup), QColor(QStringLiteral("#5038F2")));
    EXPECT_EQ(colour_at_left_edge(tab->btn_browse_source), QColor(QStringLiteral("#F7F5FF")));
    // The disabled state has a colour of its own in the same style sheet, so no new style has to
    // be set.
    tab->btn_backup->setEnabled(false);
    EXPECT_EQ(colour_at_left_edge(tab->btn_backup), QColor(QStringLiteral("#C7C5F4")));
}

TEST_F(BackupPageTest, PlaceholderColourAndWarning) {
    page->show();
    QApplication::processEvents();
    for (QLineEdit* edit :
         {tab->source_edit, tab->dest_edit, tab->password_edit, tab->confirm_edit}) {
        EXPECT_EQ(edit->palette().color(QPalette::PlaceholderText),
                  QColor(QStringLiteral("#596A86")));
    }
    auto* warning = page->findChild<QLabel*>(QStringLiteral("WarningLabel"));
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->wordWrap());
    // The page's two members point to the card's own widgets, so whoever updates one updates the
    // other.
    EXPECT_EQ(page->progress_bar, page->progress_card->progress_bar);
    EXPECT_EQ(page->progress_label, page->progress_card->progress_label);
}

TEST_F(BackupPageTest, ThePageScrollsRatherThanSqueezes) {
    QScrollArea area;
    // The area resizes the page to its viewport, but never below the page's minimum size; that is
    // what makes it scroll.
    area.setWidgetResizable(true);
    // setWidget takes ownership, so the unique_ptr has to let go or the page would be deleted
    // twice. From here the fixture's page pointer is null.
    area.setWidget(page.release());
    auto* inner = static_cast<BackupPageV2*>(area.widget());
    const QSize minimum = inner->minimumSizeHint();
    EXPECT_EQ(minimum, inner->layout()->minimumSize());
    // Half of the needed height: the page must keep its full height and the scroll bar must get a
    // range.
    area.resize(minimum.width(), minimum.height() / 2);
    area.show();
    QApplication::processEvents();
    EXPECT_GE(inner->height(), minimum.height());
    EXPECT_GT(area.verticalScrollBar()->maximum(), 0);
    // Blocks stacked top to bottom never overlap.
    auto* layout = inner->layout();
    // Starts at -1 so that a first block at the very top passes.
    int bottom = -1;
    for (int i = 0; i < layout->count(); ++i) {
        const QRect g = layout->itemAt(i)->geometry();
        // Empty stretches have no height and cover nothing, so they are left out of the
        // comparison.
        if (g.height() == 0) continue;
        // QRect::bottom() is top plus height minus one, so a block right below another starts one
        // past this value.
        EXPECT_GE(g.top(), bottom) << i;
        bottom = g.bottom();
    }
}

TEST_F(BackupPageTest, LongFiguresNeverWidenThePage) {
    // Shown at the smallest size it asks for, where a longer text has no spare room to hide in.
    page->resize(page->minimumSizeHint());
    page->show();
    QApplication::processEvents();
    const int before = page->minimumSizeHint().width();
    EXPECT_LE(before, 892 - 20);  // fits the content frame at the window's minimum width
    // A verification has no data, speed or time figures, so three of the card's values change to
    // the long "Sans objet" text.
    page->progress_card->bind_context(
        std::make_shared<OperationContext>("v", OperationType::VERIFY));
    page->summary_card->set_status(
        QStringLiteral("Erreur lors de la sauvegarde : le volume de destination est plein"));
    // Makes sure the long text is really there; otherwise the width check below would prove
    // nothing.
    ASSERT_EQ(page->progress_card->_data_value->text(),
              QStringLiteral("Sans objet pour cette opération"));
    // The minimum size is worked out again once the layout has handled the new texts.
    QApplication::processEvents();
    EXPECT_LE(page->minimumSizeHint().width(), before);
}

// ---- restore page

TEST(RestorePage, ArrangesTheTabsWidgets) {
    // Declared before the page, which takes over its widgets, so it outlives the page.
    RestoreTab tab;
    QString typed;
    QObject::connect(tab.backup_edit, &QLineEdit::textChanged,
                     [&typed](const QString& t) { typed = t; });
    RestorePageV2 page(&tab);
    GroupedRow* row = row_titled(&page, QStringLiteral("Fichier de sauvegarde"));
    ASSERT_NE(row, nullptr);
    // Typed through the page's row, then read from the tab's field and from the listener connected
    // before the page was built.
    QTest::keyClicks(row->findChild<QLineEdit*>(), QStringLiteral("/x.orxh"));
    EXPECT_EQ(tab.backup_edit->text(), QStringLiteral("/x.orxh"));
    EXPECT_EQ(typed, QStringLiteral("/x.orxh"));
    EXPECT_NE(row_titled(&page, QStringLiteral("Dossier de restauration")), nullptr);
    EXPECT_EQ(row_titled(&page, QStringLiteral("Mot de passe"))->findChild<QLineEdit*>(),
              tab.restore_password);
    // A limit, not a fixed height; the height really given is checked below, once the page is laid
    // out.
    EXPECT_EQ(page.form_card->maximumHeight(), 260);
    EXPECT_TRUE(page.findChildren<SummaryCard*>().isEmpty());

    page.resize(1000, 900);
    page.show();
    // The rectangles below mean something only after the layout has run.
    QApplication::processEvents();
    EXPECT_LE(page.form_card->height(), 260);
    const QRect card = page.restore_progress_card->geometry();
    const QRect button = tab.btn_restore->geometry();
    EXPECT_GT(button.top(), card.bottom());
    EXPECT_EQ(button.right(), card.right());  // aligned right under the card
}

TEST(RestorePage, EyeButtonTwiceReturnsToHidden) {
    RestoreTab tab;
    // No page is built here: the tab connects its eye button by itself, so the toggle works
    // without any arrangement around it.
    QTest::mouseClick(tab.btn_toggle_restore_pw, Qt::LeftButton);
    EXPECT_EQ(tab.restore_password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(tab.btn_toggle_restore_pw->toolTip(), QStringLiteral("Masquer le mot de passe"));
    QTest::mouseClick(tab.btn_toggle_restore_pw, Qt::LeftButton);
    EXPECT_EQ(tab.restore_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(tab.btn_toggle_restore_pw->toolTip(), QStringLiteral("Afficher le mot de passe"));
}

// ---- the pages in the window

class WindowPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both seams are cleared before the window exists, so nothing it does while starting meets
        // an answer left by an earlier test.
        FileDialog::reset();
        MessageBoxSeam::reset();
        window = std::make_unique<MainWindow>();
        // Flushed first and cleared second: lines still waiting from the window's start would
        // otherwise arrive later and spoil tests that count journal lines.
        window->_flush_logs();
        window->log_output()->clear();
    }
    void TearDown() override {
        FileDialog::reset();
        MessageBoxSeam::reset();
        // An invalid date takes away the fixed time that a test may have set, so it does not reach
        // the next test.
        Clock::setNow(QDateTime());
    }
    // Flushes before reading, because a message just logged may still wait in the buffer and be
    // absent from the widget.
    QString journal() {
        window->_flush_logs();
        return window->log_output()->toPlainText();
    }
    std::unique_ptr<MainWindow> window;
};

TEST_F(WindowPagesTest, PagesSitInScrollAreasAtIndicesZeroAndOne) {
    // The stack holds the scroll areas, not the pages, so code that wants a page has to go through
    // widget() or the controller.
    auto* backup_area = qobject_cast<QScrollArea*>(window->stack_widget()->widget(0));
    auto* restore_area = qobject_cast<QScrollArea*>(window->stack_widget()->widget(1));
    ASSERT_NE(backup_area, nullptr);
    ASSERT_NE(restore_area, nullptr);
    EXPECT_EQ(backup_area->widget(), window->backup().page());
    EXPECT_EQ(restore_area->widget(), window->restore().page());
    EXPECT_TRUE(backup_area->widgetResizable());
    for (QScrollArea* area : {backup_area, restore_area}) {
        EXPECT_FALSE(area->widget()->autoFillBackground());  // transparent on the window
        EXPECT_FALSE(area->viewport()->autoFillBackground());
    }
    // The backup page has no sideways scroll bar, so it must fit the width; the test on long
    // figures keeps its minimum width from growing. The restore page may scroll sideways.
    EXPECT_EQ(backup_area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(restore_area->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    // The areas are no Tab stop of their own.
    EXPECT_EQ(backup_area->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(restore_area->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowPagesTest, RestoreBrowseButtonsCopyTheBackupLook) {
    const QPushButton* reference = window->backup().tab()->btn_browse_source;
    for (QPushButton* button : {window->restore().tab()->btn_browse_backup,
                                window->restore().tab()->btn_browse_restore}) {
        EXPECT_EQ(button->styleSheet(), reference->styleSheet());
        EXPECT_EQ(button->styleSheet(), browse_button_look());
        EXPECT_EQ(button->size(), reference->size());
        // Equal minimum and maximum mean a fixed size, so the layout cannot stretch these buttons
        // away from the reference.
        EXPECT_EQ(button->minimumSize(), button->maximumSize());
        EXPECT_EQ(button->font(), reference->font());
        EXPECT_EQ(button->iconSize(), reference->iconSize());
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    }
}

TEST_F(WindowPagesTest, StartButtonsFollowThePage) {
    window->show();
    QApplication::processEvents();
    // The state before any switch: both buttons are unhidden, and the rule below applies from the
    // first switch on.
    EXPECT_FALSE(window->backup().tab()->btn_backup->isHidden());
    EXPECT_FALSE(window->restore().tab()->btn_restore->isHidden());  // as the forms left them
    struct Step {
        int page;
        bool backup_shown;
        bool restore_shown;
    };
    // Only page 0 shows the backup button, and the other three show the restore button. The last
    // steps go back and forth to prove that each switch undoes the one before.
    for (const Step& step : {Step{2, false, true}, Step{3, false, true}, Step{0, true, false},
                             Step{1, false, true}, Step{0, true, false}}) {
        window->_switch_premium_page(step.page);
        // isHidden() reports the button's own flag. isVisible() would also be false when its page
        // is merely not the current one, which is not what is tested.
        EXPECT_EQ(!window->backup().tab()->btn_backup->isHidden(), step.backup_shown) << step.page;
        EXPECT_EQ(!window->restore().tab()->btn_restore->isHidden(), step.restore_shown)
            << step.page;
    }
}

TEST_F(WindowPagesTest, DialogsFillTheFieldsAndTheJournal) {
    // Fixes the time so that the proposed file name can be predicted: 5 March 2024, 14:07:09
    // becomes backup_20240305_140709.
    Clock::setNow(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
    // The person picks a folder for the destination, and the field gets that folder with the dated
    // file name added.
    FileDialog::setNextDirName(QStringLiteral("/Volumes/Disk"));
    QTest::mouseClick(window->backup().tab()->btn_browse_dest, Qt::LeftButton);
    EXPECT_EQ(window->backup().tab()->dest_edit->text(),
              QStringLiteral("/Volumes/Disk/backup_20240305_140709.orxh"));
    // Checked before the request is read, since reading an empty optional is undefined.
    ASSERT_TRUE(FileDialog::lastRequest().has_value());
    EXPECT_EQ(FileDialog::lastRequest()->kind, FileDialog::Kind::ExistingDirectory);
    EXPECT_EQ(FileDialog::lastRequest()->caption,
              QStringLiteral("Choisir le dossier de destination pour la sauvegarde"));

    // For the source the chosen folder goes into the field as it is, with nothing added.
    FileDialog::setNextDirName(QStringLiteral("/home/ana/docs"));
    QTest::mouseClick(window->backup().tab()->btn_browse_source, Qt::LeftButton);
    EXPECT_EQ(window->backup().tab()->source_edit->text(), QStringLiteral("/home/ana/docs"));
    EXPECT_EQ(FileDialog::lastRequest()->caption, QStringLiteral("Choisir un dossier"));

    // The backup to restore is an existing file, so this button asks for a file with a filter and
    // not for a folder.
    FileDialog::setNextFileName(QStringLiteral("/media/b.orxh"));
    QTest::mouseClick(window->restore().tab()->btn_browse_backup, Qt::LeftButton);
    EXPECT_EQ(window->restore().tab()->backup_edit->text(), QStringLiteral("/media/b.orxh"));
    EXPECT_EQ(FileDialog::lastRequest()->kind, FileDialog::Kind::OpenFile);
    EXPECT_EQ(FileDialog::lastRequest()->caption, QStringLiteral("Choisir un fichier"));
    EXPECT_EQ(FileDialog::lastRequest()->filter, QStringLiteral("VELDRAN Backup (*.orxh)"));
    EXPECT_TRUE(FileDialog::lastRequest()->directory.isEmpty());

    FileDialog::setNextDirName(QStringLiteral("/tmp/out"));
    QTest::mouseClick(window->restore().tab()->btn_browse_restore, Qt::LeftButton);
    EXPECT_EQ(window->restore().tab()->restore_edit->text(), QStringLiteral("/tmp/out"));

    // One journal line for each of the four dialogs, in the order of the clicks.
    const QStringList lines = journal().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);
    // Compared from the closing bracket on, which leaves out what the journal writes before the
    // message.
    EXPECT_TRUE(lines[0].endsWith(
        QStringLiteral("] Destination sélectionnée: /Volumes/Disk/backup_20240305_140709.orxh")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] Dossier sélectionné: /home/ana/docs")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("] Fichier sélectionné: /media/b.orxh")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("] Dossier sélectionné: /tmp/out")));
}

TEST_F(WindowPagesTest, CancelledDialogsChangeNothing) {
    window->backup().tab()->source_edit->setText(QStringLiteral("/avant"));
    window->backup().tab()->dest_edit->setText(QStringLiteral("/avant.orxh"));
    window->restore().tab()->backup_edit->setText(QStringLiteral("/b.orxh"));
    // Pairs a browse button with the field it fills.
    struct Case {
        QPushButton* button;
        QLineEdit* field;
    };
    for (const Case& c :
         {Case{window->backup().tab()->btn_browse_source, window->backup().tab()->source_edit},
          Case{window->backup().tab()->btn_browse_dest, window->backup().tab()->dest_edit},
          Case{window->restore().tab()->btn_browse_backup, window->restore().tab()->backup_edit},
          Case{window->restore().tab()->btn_browse_restore,
               window->restore().tab()->restore_edit}}) {
        // Read just before the click, so it also covers the restore folder field, which this test
        // does not fill.
        const QString before = c.field->text();
        // The same empty answer is queued for all four buttons, including those that ask for a
        // folder.
        FileDialog::setNextFileName(QString());  // cancelled
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_EQ(c.field->text(), before);
        EXPECT_TRUE(FileDialog::lastRequest().has_value());  // a dialog was asked for
        // Forgets the last request, so the check in the next round cannot pass on this round's
        // dialog.
        FileDialog::reset();
    }
    // A cancelled dialog leaves no trace in the journal either; the fixture has emptied it, so
    // nothing at all may be there.
    EXPECT_TRUE(journal().isEmpty());
}

// What is not encrypted is said where encryption is claimed: the clear header keeps
// names, sizes and dates readable without the password.
TEST_F(WindowPagesTest, TheClearHeaderIsNamedWhereEncryptionIsClaimed) {
    // Searched from the window by object name, because the two labels need not share a page.
    for (const char* name : {"BackupFooterInfo", "ContentClearNote"}) {
        const auto* label = window->findChild<QLabel*>(QString::fromUtf8(name));
        ASSERT_NE(label, nullptr) << name;
        // Checks key words rather than whole sentences, so the wording around them may change as
        // long as the facts are still told.
        EXPECT_TRUE(label->text().contains(QStringLiteral("noms, tailles et dates")))
            << name << ": " << label->text().toStdString();
        EXPECT_TRUE(label->text().contains(QStringLiteral("lisibles")) &&
                    label->text().contains(QStringLiteral("sans le mot de passe")))
            << name << ": " << label->text().toStdString();
    }
}

TEST_F(WindowPagesTest, SecurityTestPassesOnlyWhenEveryCheckPasses) {
    struct Case {
        std::vector<SecurityCheckResult> results;
        bool all_passed;
    };
    // An empty list counts as a failure: a test that checked nothing must not tell the person that
    // all is well.
    const std::vector<Case> cases{
        {{{QStringLiteral("AES-256-GCM"), true, QStringLiteral("vecteurs publiés")},
          {QStringLiteral("PBKDF2"), true, QStringLiteral("RFC 7914")}},
         true},
        {{{QStringLiteral("AES-256-GCM"), true, QStringLiteral("vecteurs publiés")},
          {QStringLiteral("Source aléatoire"), false, QStringLiteral("octets répétés")}},
         false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // The same window serves all cases, so the boxes and the log are cleared each round; the
        // checks below would otherwise find lines of the round before.
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        window->log_output()->clear();
        // Holds the security test open until the promise is fulfilled, so the state while running
        // can be checked without racing against its end.
        std::promise<void> release;
        // A shared future can be copied along with the lambda that holds it; a plain one would
        // make the lambda move-only.
        std::shared_future<void> released = release.get_future().share();
        window->seams().security_test_runner = [released, results = c.results] {
            // The wait must not happen on the window's thread: the click below has to return while
            // the runner is still held, and the release comes from the test itself.
            released.wait();
            return results;
        };
        // Created before the click, so the signal cannot be missed.
        QSignalSpy finished(&window->backup(), &BackupController::security_test_finished);
        QTest::mouseClick(window->backup().tab()->btn_test, Qt::LeftButton);
        // The button is already disabled when the click returns, which is what makes the second
        // click below do nothing.
        EXPECT_FALSE(window->backup().tab()->btn_test->isEnabled());
        EXPECT_TRUE(window->backup().security_test_running());
        QTest::mouseClick(window->backup().tab()->btn_test,
                          Qt::LeftButton);  // ignored while running
        // Lets the runner return; its results reach the window while wait() runs the event loop.
        release.set_value();
        ASSERT_TRUE(finished.wait(10000));
        // A second run started by the second click would show up here as another signal, or as a
        // second box below.
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.first().first().toBool(), c.all_passed);
        EXPECT_TRUE(window->backup().tab()->btn_test->isEnabled());

        const auto boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1u);
        const QString log = journal();
        // Each check gets its own journal line with its verdict, including those that passed in a
        // failed run.
        for (const auto& check : c.results) {
            EXPECT_TRUE(log.contains(check.name + (check.passed ? QStringLiteral(" : réussi")
                                                                : QStringLiteral(" : échec"))))
                << log.toStdString();
        }
        // The closing line is written whatever the outcome, so its presence alone does not mean
        // success.
        EXPECT_TRUE(log.contains(QStringLiteral("Test de sécurité effectué")));
        if (c.all_passed) {
            EXPECT_EQ(boxes[0].kind, QStringLiteral("information"));
            EXPECT_EQ(boxes[0].text, QStringLiteral("Test de sécurité : environnement OK\n\n") +
                                         SECURITY_TEST_SCOPE);
        } else {
            EXPECT_EQ(boxes[0].kind, QStringLiteral("critical"));
            EXPECT_FALSE(boxes[0].text.contains(QStringLiteral("environnement OK")));
            EXPECT_TRUE(boxes[0].text.endsWith(SECURITY_TEST_SCOPE));
            // The box names the failed checks and leaves out the passed ones: in the second case
            // "Source aléatoire" appears and "AES-256-GCM" does not. For the empty list this loop
            // checks nothing, and the tests on the box above are what counts.
            for (const auto& check : c.results) {
                EXPECT_EQ(boxes[0].text.contains(check.name), !check.passed)
                    << boxes[0].text.toStdString();
            }
        }
    }
}

TEST_F(WindowPagesTest, SecurityTestRunsTheEngineSelfTest) {
    MessageBoxSeam::setRecording(true);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    QSignalSpy finished(&window->backup(), &BackupController::security_test_finished);
    // No runner is put in place here, so the window's own one does the work. That is real
    // computation, hence the longer wait below.
    window->backup()._test_security();
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_TRUE(finished.first().first().toBool());
    const QString log = journal();
    // A single named check stands for the rest: its line shows that results from the engine reach
    // the journal in the same format as prepared ones.
    EXPECT_TRUE(log.contains(QStringLiteral("Source aléatoire : réussi"))) << log.toStdString();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text,
              QStringLiteral("Test de sécurité : environnement OK\n\n") + SECURITY_TEST_SCOPE);
    // The button says what it tests, and that the password is not judged.
    EXPECT_EQ(window->backup().tab()->btn_test->toolTip(), SECURITY_TEST_SCOPE);
    EXPECT_TRUE(SECURITY_TEST_SCOPE.contains(QStringLiteral("cryptographie de cette machine")));
    EXPECT_TRUE(SECURITY_TEST_SCOPE.contains(QStringLiteral("ne juge pas votre mot de passe")));
}

}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {

// The keyboard: Return or Enter on a focused button acts as a click, Return in a form's
// last field starts its operation (here refused by the empty form, which its box says),
// and each form page gives the focus to its first field.
TEST_F(WindowPagesTest, ReturnActivatesButtonsAndTheLastFieldStartsItsOperation) {
    // The target is a function because the widget can be looked up only once the window is at
    // hand.
    struct Case {
        const char* name;
        std::function<QWidget*(MainWindow&)> target;
        Qt::Key key;
        QString box;  // the box that the operation's start shows; empty: none
    };
    const std::vector<Case> cases = {
        {"Return in the backup confirmation",
         [](MainWindow& w) { return w.backup().tab()->confirm_edit; }, Qt::Key_Return,
         QStringLiteral("Veuillez sélectionner un dossier source")},
        {"Enter on the backup button", [](MainWindow& w) { return w.backup().tab()->btn_backup; },
         Qt::Key_Enter, QStringLiteral("Veuillez sélectionner un dossier source")},
        {"Return in the restore password",
         [](MainWindow& w) { return w.restore().tab()->restore_password; }, Qt::Key_Return,
         QStringLiteral("Veuillez selectionner un fichier de sauvegarde")},
        {"Return on the verify button", [](MainWindow& w) { return w.restore().tab()->btn_verify; },
         Qt::Key_Return, QStringLiteral("Veuillez sélectionner un fichier de sauvegarde")},
        {"Return in the backup source field: not the last one",
         [](MainWindow& w) { return w.backup().tab()->source_edit; }, Qt::Key_Return, QString()},
    };
    // Shown before the loop, so the key presses go to widgets of a window that is on screen.
    window->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        // An answer is queued even for the case that expects no box: if one came up by mistake, it
        // would be recorded and fail the check instead of blocking the test.
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        QWidget* target = c.target(*window);
        // Brings up the page that holds the target before pressing the key, since the start
        // buttons are hidden or shown according to the page. The targets lie inside their page, so
        // the second half of the condition picks the restore page.
        window->_switch_premium_page(target->isAncestorOf(window->restore().page()) ||
                                             window->restore().page()->isAncestorOf(target)
                                         ? PAGE_RESTORE
                                         : PAGE_BACKUP);
        // Sent straight to the widget, so the case does not depend on which field has the focus
        // after the switch.
        QTest::keyClick(target, c.key);
        const auto boxes = MessageBoxSeam::shown();
        if (c.box.isEmpty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            // Exactly one box: the start stops at the first missing field and does not list the
            // others.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, c.box);
        }
    }
}

TEST_F(WindowPagesTest, EachFormPageFocusesItsFirstField) {
    window->show();
    // Waits until the window is really on screen, so that showing it cannot move the focus after
    // the switch below.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->_switch_premium_page(PAGE_RESTORE);
    // focusWidget() gives the child that last took the focus within this window, so the check
    // holds even when the desktop leaves the window inactive.
    EXPECT_EQ(window->focusWidget(), window->restore().tab()->backup_edit);
    // Passes through a page without a form, so the backup page is entered anew and has to set the
    // focus itself.
    window->_switch_premium_page(PAGE_JOURNAL);
    window->_switch_premium_page(PAGE_BACKUP);
    EXPECT_EQ(window->focusWidget(), window->backup().tab()->source_edit);
}

}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {

// The strength meter under the password gives zxcvbn's verdict in French, and a weak
// password asks before the backup (the person may go on) instead of refusing it.
TEST_F(WindowPagesTest, PasswordStrengthIsShownAndAWeakOneAsksFirst) {
    // asks tells whether the question about a weak password comes first.
    struct Case {
        QString password;
        QString verdict;
        bool asks;
    };
    // The first three have twelve characters each, so length alone does not decide the verdict.
    // "Moyen" still asks; the 21 characters of the last one do not.
    const std::vector<Case> cases = {
        {QStringLiteral("aaaaaaaaaaaa"), QStringLiteral("Robustesse : Très faible"), true},
        {QStringLiteral("password1234"), QStringLiteral("Robustesse : Très faible"), true},
        {QStringLiteral("azertyuiopqs"), QStringLiteral("Robustesse : Moyen"), true},
        {QStringLiteral("correct horse battery"), QStringLiteral("Robustesse : Excellent"), false},
    };
    BackupTab& tab = *window->backup().tab();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.toStdString());
        tab.password_edit->setText(c.password);
        // Read right after setText(), so the verdict has to be worked out at once and not later
        // from the event loop.
        EXPECT_EQ(tab.strength_label->text(), c.verdict);
        // Even the lowest verdict fills part of the bar; zero is kept for an empty field, as
        // checked at the end.
        EXPECT_GT(tab.strength_bar->value(), 0);

        // A form that passes every rule; the destination box (internal disk) comes
        // after, and "Annuler" there stops the start.
        tab.source_edit->setText(QStringLiteral("/nonexistent-src"));
        // Neither path has to exist, because the start is cancelled at a box before any work
        // begins.
        tab.dest_edit->setText(QStringLiteral("/nonexistent-dest/b.orxh"));
        tab.confirm_edit->setText(c.password);
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        // One Cancel is enough to stop the start at whichever box comes first. The second is a
        // reserve: a further box would be answered and then fail the count below, rather than wait
        // for a person.
        MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
        MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
        tab.btn_backup->click();
        const auto boxes = MessageBoxSeam::shown();
        // A weak password stops at its own question and never reaches the one about the
        // destination; a strong one goes straight to the destination box. Both ways leave one
        // record.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.startsWith(QStringLiteral("Ce mot de passe est facile à deviner")),
                  c.asks)
            << boxes[0].text.toStdString();
        // Cancelling must leave no backup running, or the next case would start from a busy
        // window.
        EXPECT_FALSE(window->backup().backup_running());
    }
    // An empty field has no verdict: the label is cleared instead of reading "Très faible", and
    // the bar returns to zero.
    tab.password_edit->clear();
    EXPECT_EQ(tab.strength_label->text(), QString());
    EXPECT_EQ(tab.strength_bar->value(), 0);
}

}  // namespace
}  // namespace vdr::ui
