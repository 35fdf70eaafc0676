/*
 * Drives a real main window through page switching, the journal, and closing while work is
 * running. Journal lines go in through _log, wait in a queue, and reach the text view only on a
 * flush, made by the timer or by a direct _flush_logs call; tests that count or order lines mostly
 * stop the timer first. The closing tests register a probe that says whether an operation runs,
 * and script the reply to the confirmation box before calling close(). Those scripted replies are
 * static state shared between tests.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "shell/sidebar.hpp"

namespace vdr::ui {
namespace {

// Anchored at both ends, so the whole line must fit: "[14:05:09] Premier" matches and group 1
// holds "Premier".
const QRegularExpression STAMPED(QStringLiteral(R"(^\[\d{2}:\d{2}:\d{2}\] (.*)$)"));

// The journal's lines without their time stamps; empty strings where a line has none.
QStringList journal_messages(const MainWindow& window) {
    QStringList messages;
    const QTextDocument* doc = window.log_output()->document();
    // An empty QTextDocument still has one block, so without this return an empty journal would
    // come back as one empty string instead of an empty list.
    if (doc->isEmpty()) return messages;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const auto match = STAMPED.match(block.text());
        // An unstamped line keeps its place as an empty string, so counts and positions still
        // agree with the view and a missing stamp fails the comparison.
        messages << (match.hasMatch() ? match.captured(1) : QString());
    }
    return messages;
}

// Resets the message box seam before and after each test, so a scripted answer or a list of
// recorded boxes cannot leak into the next one.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { MessageBoxSeam::reset(); }
    void TearDown() override { MessageBoxSeam::reset(); }
};

TEST_F(MainWindowTest, TitleSizesAndPages) {
    MainWindow window;
    EXPECT_EQ(window.windowTitle(), "VELDRAN — Sauvegarde sécurisée, vérifiée et restaurable");
    EXPECT_EQ(window.size(), QSize(1178, 800));
    EXPECT_EQ(window.minimumSize(), QSize(1178, 700));
    ASSERT_EQ(window.stack_widget()->count(), 6);  // the fifth is the history, the sixth the plans
    EXPECT_EQ(window.stack_widget()->currentIndex(), 0);

    window.show();
    window.resize(900, 500);  // below the minimum: held at 1178 x 700
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.size(), QSize(1178, 700));
    auto* content = window.findChild<QWidget*>("ContentArea");
    ASSERT_NE(content, nullptr);
    // The content area gets what the 286-pixel sidebar leaves: 1178 - 286 = 892. The check polls
    // because layout follows the resize through the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->width() == 892; }, 5000));
    EXPECT_EQ(window.sidebar()->width(), 286);

    window.resize(1500, 900);
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->width() == 1500 - 286; }, 5000));
    EXPECT_EQ(window.sidebar()->width(), 286);
}

TEST_F(MainWindowTest, SidebarItemsSwitchPages) {
    MainWindow window;
    struct Case {
        int item;
        int page;
    };
    // The window starts on page 0, so item 0 comes last: each click then has to change the page,
    // and none can pass by leaving it where it was.
    for (const Case& c : {Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{1, 1}, Case{0, 0}}) {
        window.sidebar()->nav_buttons().at(c.item)->click();
        EXPECT_EQ(window.stack_widget()->currentIndex(), c.page);
        // Walks over the whole set of buttons, because the one left behind must lose its active
        // mark as well as the new one gaining it.
        for (const auto& [index, button] : window.sidebar()->nav_buttons())
            EXPECT_EQ(button->property("active").toBool(), index == c.item) << c.item;
    }
}

TEST_F(MainWindowTest, JournalAndSettingsPagesShowTheirTexts) {
    MainWindow window;
    EXPECT_EQ(window.log_output()->placeholderText(), "Aucune activité");
    EXPECT_TRUE(window.log_output()->isReadOnly());
    EXPECT_EQ(window.log_output()->maximumBlockCount(), 1000);
    // What the journal asks for; which face the host resolves it to is the host's.
    EXPECT_TRUE(window.log_output()->font().fixedPitch());
    EXPECT_EQ(window.log_output()->font().styleHint(), QFont::Monospace);
    EXPECT_EQ(window.log_output()->font().pixelSize(), 10);
    EXPECT_EQ(window.findChild<QPushButton*>(QStringLiteral("ClearLogsButton"))->text(), "Effacer");
    EXPECT_EQ(window.findChild<QPushButton*>(QStringLiteral("ClearLogsButton"))->size(),
              QSize(70, 26));
    EXPECT_EQ(window.findChild<QLabel*>("JournalTitle")->text(), "JOURNAL D'EXÉCUTION");
    EXPECT_EQ(window.findChild<QLabel*>("SettingsTitle")->text(), "Paramètres");
    EXPECT_EQ(window.findChild<QLabel*>("SettingsNote")->text(),
              "Réglages avancés prévus dans une prochaine version. Aucun comportement métier "
              "n'est modifié dans cette phase.");
}

TEST_F(MainWindowTest, LinesAreStampedAndShownByTheTimer) {
    MainWindow window;
    window._log("Premier");
    window._log("Second");
    EXPECT_TRUE(journal_messages(window).isEmpty());  // _log never touches the view
    // qWaitFor runs the event loop, which lets the timer fire. An empty document already counts
    // one block, so waiting for two means that both lines have arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.log_output()->blockCount() == 2; }, 5000));
    EXPECT_EQ(journal_messages(window), (QStringList{"Premier", "Second"}));
}

TEST_F(MainWindowTest, OneAppendPerFlushAndNoneWhenEmpty) {
    MainWindow window;
    window.findChild<QTimer*>(QStringLiteral("JournalTimer"))->stop();
    // contentsChange fires once per edit of the document, so its count tells one append of 50
    // lines from 50 appends of one.
    QSignalSpy spy(window.log_output()->document(), &QTextDocument::contentsChange);
    for (int i = 0; i < 50; ++i) window._log(QString::number(i));
    window._flush_logs();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(window.log_output()->blockCount(), 50);
    // Nothing is queued now, so this flush must leave the document alone and the count stays at 1.
    window._flush_logs();
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(MainWindowTest, JournalKeepsTheLastThousandLines) {
    MainWindow window;
    window.findChild<QTimer*>(QStringLiteral("JournalTimer"))->stop();
    for (int i = 0; i < 1005; ++i) window._log(QStringLiteral("ligne %1").arg(i));
    window._flush_logs();
    window._log("ligne 1005");
    window._flush_logs();
    const QStringList messages = journal_messages(window);
    ASSERT_EQ(messages.size(), 1000);
    EXPECT_EQ(messages.front(), "ligne 6");
    EXPECT_EQ(messages.back(), "ligne 1005");
}

TEST_F(MainWindowTest, FlushScrollsToTheNewestLine) {
    MainWindow window;
    window.findChild<QTimer*>(QStringLiteral("JournalTimer"))->stop();
    // The scroll bar gets its range from a laid-out view, so the page is selected and the window
    // exposed before its values are read.
    window._switch_premium_page(2);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 300; ++i) window._log(QStringLiteral("ligne %1").arg(i));
    window._flush_logs();
    QScrollBar* bar = window.log_output()->verticalScrollBar();
    // With a maximum of 0 the final comparison would hold without any scrolling, so the test
    // insists on a real range first.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);  // the reader scrolled up; a new line brings the view back down
    window._log("dernière");
    window._flush_logs();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(MainWindowTest, ClearingKeepsPendingLinesBeforeItsOwnLine) {
    MainWindow window;
    window.findChild<QTimer*>(QStringLiteral("JournalTimer"))->stop();
    window._log("avant");
    window._flush_logs();
    // Clearing empties the view at once but queues its own line like any other, so "Journal
    // effacé" appears only with the next flush.
    window._clear_logs();
    window._flush_logs();
    EXPECT_EQ(journal_messages(window), QStringList{"Journal effacé"});

    // This line is still queued when the button is clicked. Clearing affects what is shown, not
    // what is waiting, so it survives and comes before the line that the clearing adds.
    window._log("en attente");
    window.findChild<QPushButton*>(QStringLiteral("ClearLogsButton"))->click();
    EXPECT_TRUE(journal_messages(window).isEmpty());
    window._flush_logs();
    EXPECT_EQ(journal_messages(window), (QStringList{"en attente", "Journal effacé"}));
}

// A background thread logs while the UI thread keeps flushing: every line shows once,
// in order.
TEST_F(MainWindowTest, LinesFromAnotherThreadAreNeitherLostNorDoubled) {
    MainWindow window;
    window.findChild<QTimer*>(QStringLiteral("JournalTimer"))->stop();
    window.log_output()->setMaximumBlockCount(0);  // look at every line, not only the last 1000
    constexpr int LINES = 5000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < LINES; ++i) window._log(QString::number(i));
        // Set after the last _log call, so once the loop below sees it, every line has been
        // queued.
        done = true;
    });
    int flushes = 0;
    while (!done.load()) {
        window._flush_logs();
        ++flushes;
    }
    // The last lines may have been queued after the loop's final flush. Joining first and flushing
    // once more picks them up.
    writer.join();
    window._flush_logs();
    const QStringList messages = journal_messages(window);
    ASSERT_EQ(messages.size(), LINES);
    for (int i = 0; i < LINES; ++i) ASSERT_EQ(messages[i], QString::number(i)) << i;
    EXPECT_GT(flushes, 0);
}

TEST_F(MainWindowTest, ClosingWithoutOperationAsksNothing) {
    MainWindow window;
    std::atomic<bool> running{false};
    window.register_running_operation([&] { return running.load(); });
    window.show();
    MessageBoxSeam::setRecording(true);
    EXPECT_TRUE(window.close());
    // close() returning true does not show that no question was asked; the empty list of recorded
    // boxes does.
    EXPECT_TRUE(MessageBoxSeam::shown().empty());
}

TEST_F(MainWindowTest, ClosingDuringAnOperationCanBeCancelled) {
    MainWindow window;
    std::atomic<bool> running{true};
    window.register_running_operation([&] { return running.load(); });
    window.show();
    // The question is asked inside close(), so its answer has to be in place beforehand.
    MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.close_pending());
    const auto shown = MessageBoxSeam::shown();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_TRUE(shown[0].text.startsWith("Une opération est en cours…"));
    EXPECT_EQ(shown[0].buttons, (QStringList{"Annuler", "Continuer"}));

    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);  // Escape: the window stays
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.close_pending());
    // The probe is asked again at each close, so once it reports false the window closes without
    // needing another scripted answer.
    running = false;
    EXPECT_TRUE(window.close());
}

TEST_F(MainWindowTest, ConfirmedCloseCancelsTheRunningOperationsOnly) {
    MainWindow window;
    std::atomic<bool> running{true};
    int cancelled_running = 0;
    int cancelled_idle = 0;
    // Each operation brings a probe and a cancel callback, with separate counters, so the test can
    // tell whose callback was called.
    window.register_running_operation([&] { return running.load(); }, [&] { ++cancelled_running; });
    window.register_running_operation([] { return false; }, [&] { ++cancelled_idle; });
    window.show();

    MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
    EXPECT_FALSE(window.close());
    EXPECT_EQ(cancelled_running, 0);  // declined: nothing is cancelled

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    // Confirming only requests the cancellation. close() still returns false, and the window stays
    // until the operation has ended.
    EXPECT_FALSE(window.close());
    EXPECT_EQ(cancelled_running, 1);
    EXPECT_EQ(cancelled_idle, 0);
    window._flush_logs();
    EXPECT_TRUE(journal_messages(window).contains(
        "Fermeture demandée : annulation de l'opération en cours"));
    // The flag drops before operation_finished is called, so the probe already reports an idle
    // operation by then.
    running = false;
    window.operation_finished();
    EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowTest, ConfirmedCloseWaitsAtMostItsLimit) {
    MainWindow window;
    // With a limit of 0 ms and a probe that stays true, the expired limit is the only thing that
    // can let the window go.
    window.seams().close_wait_limit_ms = 0;
    window.register_running_operation([] { return true; }, [] {});
    window.show();
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    window.close();
    // The operation never ends, yet the window goes once the limit has passed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
}

TEST_F(MainWindowTest, ConfirmedCloseWaitsForTheOperationToEnd) {
    MainWindow window;
    std::atomic<bool> running{true};
    window.register_running_operation([&] { return running.load(); });
    // An idle operation beside the running one must not end the wait early. Both are registered
    // without a cancel callback, which is optional.
    window.register_running_operation([] { return false; });
    window.show();
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.close_pending());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.centralWidget()->isEnabled());  // no new operation meanwhile

    EXPECT_FALSE(window.close());  // asked again while waiting: no second question
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1U);

    // Nobody calls operation_finished here, so the window has to notice the end by itself while
    // the event loop runs.
    running = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
}

TEST_F(MainWindowTest, FinishedOperationCompletesAPendingCloseAtOnce) {
    MainWindow window;
    bool running = true;
    window.register_running_operation([&] { return running; });
    window.show();
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    EXPECT_FALSE(window.close());
    running = false;
    window.operation_finished();
    // Checked without running the event loop, so the window must already be hidden when
    // operation_finished returns, not at some later poll.
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace vdr::ui
