/*
 * Checks the message boxes in two ways. Some tests queue answers in MessageBoxSeam, so a call
 * returns without a dialog and shown() tells what it would have displayed. Others run the real
 * dialog: when_box_opens is armed first, because the call that follows blocks until the box
 * closes, and the armed action then clicks or types in it. The seam keeps its state between calls
 * and outside the test object, so answers and records pile up in call order until reset() clears
 * them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "shell/message_box.hpp"

namespace vdr::ui {
namespace {

// Resetting on both sides keeps a queued answer or a recorded box of one test out of the next,
// even when a test stops early at a failed ASSERT.
class MessageBoxTest : public ::testing::Test {
  protected:
    void SetUp() override { MessageBoxSeam::reset(); }
    void TearDown() override { MessageBoxSeam::reset(); }
};

// Acts on the box once it is open: polls from the event loop that the dialog runs,
// so the test never blocks on a person.
void when_box_opens(std::function<void(QDialog*)> act) {
    // Owned by the application object because the timer has to outlive this function: it fires
    // later, inside the loop that the dialog runs.
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Ticks that come before the dialog is up are skipped, and the next one tries again 5 ms
        // later. The cast also gives null when the modal widget is not a QDialog.
        if (dialog == nullptr || !dialog->isVisible()) return;
        // Stopped before acting, so a tick during the action cannot act on the box twice. The
        // deletion is deferred because this lambda belongs to the timer and is still running.
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}

// Compares the whole visible text and returns the first match, or null when the box has no such
// button.
QPushButton* button_labelled(QDialog* dialog, const QString& label) {
    for (auto* button : dialog->findChildren<QPushButton*>())
        if (button->text() == label) return button;
    return nullptr;
}

// Shows the whole table first and reads the records afterwards, so shown[i] belongs to cases[i] as
// long as each call leaves exactly one record.
TEST_F(MessageBoxTest, ButtonLabelsFollowTheFixedOrder) {
    struct Case {
        StandardButtons flags;
        QStringList labels;
    };
    // The order comes from the box, not from the flags: Yes with Cancel gives Annuler before
    // Continuer. A flag without a label here is dropped, so Save alone leaves no button and Save
    // with No leaves just Non.
    const Case cases[] = {
        {QMessageBox::Yes | QMessageBox::Cancel, {"Annuler", "Continuer"}},
        {QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
         {"Annuler", "Non", "Continuer", "OK"}},
        {QMessageBox::Ok, {"OK"}},
        {QMessageBox::Save, {}},
        {QMessageBox::Save | QMessageBox::No, {"Non"}},
    };
    for (const Case& c : cases) {
        // Each call uses up one queued answer; without one the real dialog would open and wait.
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        static_cast<void>(_veldran_message_box(nullptr, "warning", "t", "x", c.flags));
    }
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    static_cast<void>(_veldran_message_box(nullptr, "warning", "t", "x"));  // no set: Ok alone
    const auto shown = MessageBoxSeam::shown();
    // Five cases and the call without flags make six records. The ASSERT guards the indexing
    // below.
    ASSERT_EQ(shown.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(shown[i].buttons, cases[i].labels) << i;
    EXPECT_EQ(shown.back().buttons, QStringList{"OK"});
}

TEST_F(MessageBoxTest, EntryPointsReplaceTitleAndDefaultToOk) {
    // Answers are handed out in the order they were queued: Ok for the first two calls, Yes for
    // the third.
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    EXPECT_EQ(MessageBox::information(nullptr, "Titre", "Bonjour"), QMessageBox::Ok);
    EXPECT_EQ(MessageBox::critical(nullptr, "Titre", "Échec", QMessageBox::NoButton),
              QMessageBox::Ok);
    EXPECT_EQ(
        MessageBox::warning(nullptr, "Titre", "Sûr ?", QMessageBox::Yes | QMessageBox::Cancel),
        QMessageBox::Yes);
    const auto shown = MessageBoxSeam::shown();
    ASSERT_EQ(shown.size(), 3U);
    EXPECT_EQ(shown[0].kind, "information");
    EXPECT_EQ(shown[1].kind, "critical");
    EXPECT_EQ(shown[2].kind, "warning");
    // The caller's "Titre" is dropped in favour of the fixed title.
    for (const auto& box : shown) EXPECT_EQ(box.title, "VELDRAN");
    EXPECT_EQ(shown[1].buttons, QStringList{"OK"});
    EXPECT_EQ(shown[2].text, "Sûr ?");
}

// One way of leaving a real box: act runs on the open dialog, expected is the code that the
// blocking call then returns.
struct ActionCase {
    const char* name;
    StandardButtons flags;
    std::function<void(QDialog*)> act;
    StandardButton expected;
};

TEST_F(MessageBoxTest, ButtonsEscapeAndCloseGiveTheirCodes) {
    // Builds an action for one label. The captured pointer stays valid because the labels passed
    // in are string literals.
    auto click = [](const char* label) {
        return [label](QDialog* d) {
            QPushButton* b = button_labelled(d, QString::fromUtf8(label));
            ASSERT_NE(b, nullptr) << label;
            b->click();
        };
    };
    // Escape and the close button both give Ok, even for a Yes and Cancel box. A caller that asks
    // for consent must therefore compare with Yes, not look for a missing Cancel.
    auto escape = [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); };
    auto close = [](QDialog* d) { d->close(); };
    const StandardButtons yes_cancel = QMessageBox::Yes | QMessageBox::Cancel;
    const ActionCase cases[] = {
        {"Continuer", yes_cancel, click("Continuer"), QMessageBox::Yes},
        {"Annuler", yes_cancel, click("Annuler"), QMessageBox::Cancel},
        {"Escape", yes_cancel, escape, QMessageBox::Ok},
        {"close button", yes_cancel, close, QMessageBox::Ok},
        {"Non", QMessageBox::Yes | QMessageBox::No, click("Non"), QMessageBox::No},
        {"OK", QMessageBox::Ok, click("OK"), QMessageBox::Ok},
        {"unknown flags, Escape", QMessageBox::Save, escape, QMessageBox::Ok},
        // Return answers with the primary button, or with the button that has the focus.
        {"Return picks Continuer", yes_cancel,
         [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, QMessageBox::Yes},
        {"Enter picks Continuer", QMessageBox::Yes | QMessageBox::No,
         [](QDialog* d) { QTest::keyClick(d, Qt::Key_Enter); }, QMessageBox::Yes},
        {"Return on the focused Annuler", yes_cancel,
         [](QDialog* d) {
             QPushButton* cancel = button_labelled(d, QStringLiteral("Annuler"));
             // The focused button wins over the default one: Return gives Cancel here, while the
             // same flags without this focus give Yes.
             cancel->setFocus();
             QTest::keyClick(cancel, Qt::Key_Return);
         },
         QMessageBox::Cancel},
    };
    for (const ActionCase& c : cases) {
        // Armed before the call, since nothing after the call runs until the box is closed.
        when_box_opens(c.act);
        EXPECT_EQ(_veldran_qwarning(nullptr, "t", "Une question", c.flags), c.expected) << c.name;
    }
}

TEST_F(MessageBoxTest, DialogLooksAndLayout) {
    // About 400 characters, to force wrapping, with tags that must appear literally rather than
    // turn the word bold.
    const QString long_text =
        QString("Le chemin /Volumes/Disque/<b>dossier</b> est long. ").repeated(8);
    StandardButton result = QMessageBox::NoButton;
    when_box_opens([&](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "VELDRAN");
        EXPECT_TRUE(d->isModal());
        EXPECT_GE(d->width(), 420);
        auto* text = d->findChild<QLabel*>("MessageBoxText");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), long_text);
        EXPECT_EQ(text->textFormat(), Qt::PlainText);
        EXPECT_TRUE(text->wordWrap());
        EXPECT_TRUE(text->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        EXPECT_LE(text->width(), d->width());
        auto* brand = d->findChild<QLabel*>("MessageBoxBrand");
        ASSERT_NE(brand, nullptr);
        EXPECT_EQ(brand->text(), "VELDRAN");

        QList<QPushButton*> buttons = d->findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 4);
        // findChildren does not follow screen positions, so sorting by x gives the order a person
        // sees. The positions are settled because the action waits for a visible dialog.
        std::sort(buttons.begin(), buttons.end(),
                  [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
        QStringList order;
        for (auto* b : buttons) {
            order << b->text();
            // The rightmost primary button only answers Return.
            EXPECT_EQ(b->isDefault(), b->text() == QStringLiteral("OK")) << b->text().toStdString();
        }
        EXPECT_EQ(order, (QStringList{"Annuler", "Non", "Continuer", "OK"}));
        const QWidget* body = buttons.front()->parentWidget();
        // QRect::right() is left plus width minus one, hence some slack: in a body 420 wide the
        // last button must reach at least 396.
        EXPECT_GE(buttons.back()->geometry().right(), body->width() - 22 - 2);
        EXPECT_EQ(buttons[2]->objectName(), "MessageBoxPrimary");
        EXPECT_EQ(buttons[0]->objectName(), "MessageBoxSecondary");
        // Closes the box through Non, which is the result checked after the call.
        buttons[1]->click();
    });
    result = _veldran_qcritical(
        nullptr, "ignored", long_text,
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel | QMessageBox::Ok);
    EXPECT_EQ(result, QMessageBox::No);
}

// Return on an information box closes it with OK: nobody needs the mouse.
TEST_F(MessageBoxTest, ReturnClosesAnInformationBox) {
    // With recording on and no answer queued, the real dialog runs and is recorded as well.
    MessageBoxSeam::setRecording(true);
    when_box_opens([](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); });
    EXPECT_EQ(MessageBox::information(nullptr, "t", "Terminé", QMessageBox::Ok | QMessageBox::Open),
              QMessageBox::Ok);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1U);
    EXPECT_EQ(MessageBoxSeam::shown()[0].buttons,
              (QStringList{QStringLiteral("Ouvrir le dossier"), QStringLiteral("OK")}));
}

TEST_F(MessageBoxTest, FewButtonsSitAtTheRight) {
    when_box_opens([](QDialog* d) {
        QPushButton* ok = button_labelled(d, "OK");
        ASSERT_NE(ok, nullptr);
        const QWidget* body = ok->parentWidget();
        // A lone button must not be centred or stretched from the left: its left edge lies in the
        // right half of the body.
        EXPECT_GT(ok->x(), body->width() / 2);
        EXPECT_GE(ok->geometry().right(), body->width() - 22 - 2);
        ok->click();
    });
    EXPECT_EQ(_veldran_qinformation(nullptr, "t", "Court"), QMessageBox::Ok);
}

TEST_F(MessageBoxTest, RecordsRunDialogsWhileRecording) {
    MessageBoxSeam::setRecording(true);
    when_box_opens([](QDialog* d) { button_labelled(d, "Annuler")->click(); });
    EXPECT_EQ(MessageBox::warning(nullptr, "t", "Question", QMessageBox::Yes | QMessageBox::Cancel),
              QMessageBox::Cancel);
    const auto shown = MessageBoxSeam::shown();
    ASSERT_EQ(shown.size(), 1U);
    // The record holds the answer given by the click, so it is completed once the dialog has
    // closed.
    EXPECT_EQ(shown[0].answer, QMessageBox::Cancel);
    EXPECT_EQ(shown[0].text, "Question");
}

}  // namespace
}  // namespace vdr::ui
