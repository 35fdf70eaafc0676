// Verification, cancelling, the history page and end-of-operation notifications,
// through the window's own widgets on the real engine, with the boxes answered by the
// seam. An operation is held at its first engine report by a gate, so that a test
// acts while it certainly runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <functional>

#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "shell/sidebar.hpp"
#include "support/gate.hpp"
#include "veldran/backup_core.hpp"
#include "views/backup_page.hpp"
#include "views/history_page.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/restore_page.hpp"
#include "window_test_support.hpp"

namespace vdr::ui {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_window_operations {

using test::entries_below;
using test::read;
using test::wait_until;
using test::write;

// Every container and form in these tests uses this password; cases that need a refusal pass
// another literal instead.
const QString PASSWORD = QStringLiteral("correct horse battery");
// Shown in the data, speed and time columns of the card while a verification runs and after it
// ends.
const QString NOT_APPLICABLE = QStringLiteral("Sans objet pour cette opération");

// Fixture for tests that drive the window through its widgets. The engine works on another thread,
// so a test can hold it at the gate, act on the widgets, open the gate, then wait for the
// controller to stop running. Answers to boxes are queued before the action that opens the box,
// because nobody is there to click.
class WindowOperations : public test::WindowTest {
  protected:
    // Installs the two seams that replace desktop state: whether the window is active, and where
    // notifications go. Both lambdas capture the fixture, so they read and write its fields at the
    // moment of the call.
    void SetUp() override {
        test::WindowTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only. Without this check
        // the next line could use a window that was never made.
        if (HasFatalFailure()) return;
        // Evaluated at each call, so a test may change window_active between two operations.
        window->seams().is_window_active = [this] { return window_active; };
        window->seams().notifier = [this](const QString& title, const QString& text) {
            notifications << title + QStringLiteral(" | ") + text;
        };
    }
    // The gate opens first: a test that stopped at a failed assertion may leave an operation held,
    // and a held thread could not end while the base class takes the window down.
    void TearDown() override {
        gate.release();
        test::WindowTest::TearDown();
    }

    // Holds operations of `type` at their first report.
    void hold(OperationType type) {
        // Reports of other operation types go through without waiting. The hook is a single slot,
        // so a second call to hold() replaces the first type.
        window->seams().engine_report_hook = [this, type](OperationType t) {
            if (t == type) gate.pass();
        };
    }

    // A container written by the engine directly from `files` (name -> content).
    QString make_container(const QString& name, const std::map<QString, QByteArray>& files) {
        // Source folder and container both derive from the name: "ok" gives csrc_ok/ and ok.orxh.
        // Two containers in one test need different names, or the second would also pack the files
        // of the first.
        const QString source = path(QStringLiteral("csrc_") + name);
        for (const auto& [file, content] : files) write(source + QLatin1Char('/') + file, content);
        const QString dest = path(name + QStringLiteral(".orxh"));
        // A separate engine object, called on the test's own thread. It does not pass through the
        // window's report hook, so a hold() already in place cannot block it.
        vdr::BackupCore core;
        const vdr::Result r = core.create_backup(source.toStdString(), dest.toStdString(),
                                                 PASSWORD.toStdString(), 1000);
        // A fatal assertion is not possible in a function that returns a value. On failure the
        // path is still returned and the test goes on.
        EXPECT_TRUE(r.ok) << r.reason;
        return dest;
    }

    // Overwrites all three fields of the form that verification and restore share. Verification
    // needs no target folder, so its callers pass an empty one.
    void fill_restore(const QString& container, const QString& folder, const QString& pw) {
        window->restore().tab()->backup_edit->setText(container);
        window->restore().tab()->restore_edit->setText(folder);
        window->restore().tab()->restore_password->setText(pw);
    }

    // Runs a verification to its end. The answer to its outcome box must be queued before the
    // call, and VERIFY must not be on hold, since nothing here opens the gate.
    void run_verify(const QString& container, const QString& pw) {
        fill_restore(container, QString(), pw);
        window->restore().tab()->btn_verify->click();
        // If this times out, only the helper returns; the caller carries on with its own checks.
        ASSERT_TRUE(wait_until([&] { return !window->restore().verify_running(); }));
    }

    // The journal as it stands now, one entry per line. Log lines are flushed to the widget first,
    // so that one just written is not missed.
    QStringList journal() {
        window->_flush_logs();
        QStringList lines;
        // Only the first "] " is cut at, which ends the time; the tag after it stays, so tests
        // compare lines such as "[VERIFY] ...".
        for (const QString& l : window->log_output()->toPlainText().split(QLatin1Char('\n')))
            lines << l.mid(l.indexOf(QLatin1String("] ")) + 2);  // without the time
        return lines;
    }

    // Waits until the history page shows the history file as it is.
    [[nodiscard]] bool history_read() const {
        // The page reads its file in the background, so its rows mean nothing until busy() falls.
        // The result must be checked: a timeout comes back as false, not as a test failure.
        return wait_until([this] { return !window->history().busy(); }, 30000);
    }

    // Needs a verification to have been started. Each call takes a new snapshot, so a wait must
    // call it again rather than keep the first one; it still answers after the operation has
    // ended.
    OperationSnapshot verify_snapshot() const {
        return window->restore().current_verify()->context->snapshot();
    }

    vdr::test::Gate gate;  // opened (in TearDown) before the window and its threads go
    // Inactive by default, so the end of an operation is notified unless a test sets this to true.
    bool window_active = false;
    // One "title | text" entry per notification, in the order they were sent.
    QStringList notifications;
};

// ---- verification

TEST_F(WindowOperations, VerifyingAnIntactContainer) {
    // Two files but a single frame: the counts below must say 1, which shows that a verification
    // counts frames and not files.
    const QString container = make_container("ok", {{"a.txt", "alpha"}, {"b.txt", "beta"}});
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run_verify(container, PASSWORD);

    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Sauvegarde vérifiée : toutes les trames sont authentifiées et "
                             "l'archive est complète.\n\n") +
                  container);
    const OperationSnapshot s = verify_snapshot();
    EXPECT_EQ(s.operation_type, OperationType::VERIFY);
    EXPECT_EQ(s.phase, Phase::COMPLETED);
    EXPECT_TRUE(s.is_frozen);
    EXPECT_EQ(s.status, "Sauvegarde vérifiée");
    EXPECT_EQ(s.files_processed, 1);  // one frame
    EXPECT_TRUE(s.operation_id.starts_with("verify-"));

    // The card is shared by verification and restore, so this pointer also serves for the restore
    // at the end of the test.
    RestoreProgressBar* card = window->restore().page()->restore_progress_card;
    EXPECT_EQ(card->progress_label->text(), QStringLiteral("Sauvegarde vérifiée"));
    EXPECT_EQ(card->progress_bar->value(), 100);
    EXPECT_EQ(card->_files_title->text(), QStringLiteral("Trames vérifiées"));
    EXPECT_EQ(card->_files_value->text(), QStringLiteral("1"));
    // A verification reports frames only. The three other columns say that they do not apply
    // instead of showing a zero or an old value.
    for (QLabel* value : {card->_data_value, card->_speed_value, card->_eta_value})
        EXPECT_EQ(value->text(), NOT_APPLICABLE);

    // The journal keeps the plural "trames" even for a count of one.
    EXPECT_TRUE(journal().contains(
        QStringLiteral("[VERIFY] Sauvegarde vérifiée: %1 (1 trames)").arg(container)));
    EXPECT_TRUE(window->restore().tab()->btn_verify->isEnabled());
    EXPECT_TRUE(window->restore().tab()->btn_restore->isEnabled());
    EXPECT_EQ(window->restore().tab()->btn_verify->text(), QStringLiteral("Vérifier"));
    // isHidden() looks at the widget's own flag. isVisible() would also be false for every child
    // of a window that is not shown, and would prove nothing.
    EXPECT_TRUE(window->restore().tab()->btn_cancel_restore->isHidden());

    // A restore afterwards renames the columns back.
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    fill_restore(container, path("restored"), PASSWORD);
    window->restore().tab()->btn_restore->click();
    ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); }));
    EXPECT_EQ(card->_files_title->text(), QStringLiteral("Fichiers restaurés"));
}

// Each cause of failure has its own wording, and the same wording must reach the box, the
// operation's status and the journal.
TEST_F(WindowOperations, FailedVerificationsGiveTheirReason) {
    // 100000 equal bytes compress to very little, so this container stays within one frame.
    const QString one_frame = make_container("one", {{"a.txt", QByteArray(100000, 'x')}});
    // Two frames: random content does not shrink below one 4 MiB frame.
    QByteArray noise(5 * 1024 * 1024, '\0');
    // The fixed seed gives the same content at each run.
    QRandomGenerator rng(18);
    // bounded(256) excludes its limit, so the values run from 0 to 255 and cover every byte.
    for (char& c : noise) c = static_cast<char>(rng.bounded(256));
    const QString two_frames = make_container("two", {{"noise.bin", noise}});
    const QByteArray whole = read(two_frames);
    // Proves that there is a second frame, and that it is long enough for the damage below: at
    // least 100000 bytes lie past the first 4 MiB, so a position 5000 bytes from the end cannot
    // fall in the first frame.
    ASSERT_GT(whole.size(), 4 * 1024 * 1024 + 100000);

    // The copy detaches at its first write, so `whole` keeps the intact bytes for the comparison
    // at the end.
    QByteArray damaged = whole;
    // XOR with a nonzero value is sure to change the byte, and the length stays the same, so only
    // authentication can notice. Frames are numbered from 0: the second one is "trame 1" in the
    // message.
    damaged[damaged.size() - 5000] = static_cast<char>(damaged[damaged.size() - 5000] ^ 0x55);
    write(path("damaged.orxh"), damaged);
    // Here the bytes that remain are unchanged and only the end is missing, which must be told
    // apart from damage.
    write(path("cut.orxh"), read(one_frame).chopped(200));

    // `name` only labels failed checks. `reason` is the bare cause, to which the box, the status
    // and the journal each add their own prefix.
    struct Case {
        const char* name;
        QString container;
        QString pw;
        QString reason;
    };
    // The first two cases give the same wrong password and differ in the number of frames, which
    // is enough to change the reason.
    const std::vector<Case> cases = {
        {"wrong password, two frames", two_frames, QStringLiteral("not the password"),
         QStringLiteral("mot de passe incorrect (ou en-tête modifié)")},
        // One frame only: nothing proves the password, so damage is not ruled out.
        {"wrong password, one frame", one_frame, QStringLiteral("not the password"),
         QStringLiteral("mot de passe incorrect ou sauvegarde endommagée")},
        {"damaged second frame", path("damaged.orxh"), PASSWORD,
         QStringLiteral("conteneur endommagé : la trame 1 ne s'authentifie pas")},
        {"truncated", path("cut.orxh"), PASSWORD,
         QStringLiteral("conteneur tronqué : la dernière trame est incomplète")},
    };
    for (const Case& c : cases) {
        // Otherwise a line left by an earlier case could satisfy the journal check.
        window->_clear_logs();
        // The reset comes first, so that the recording and the answer set after it hold for this
        // case alone.
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        run_verify(c.container, c.pw);

        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U) << c.name;
        EXPECT_EQ(boxes[0].kind, QStringLiteral("critical")) << c.name;
        EXPECT_EQ(boxes[0].text,
                  QStringLiteral("La vérification a échoué : %1.\n\n").arg(c.reason) + c.container)
            << c.name;
        const OperationSnapshot s = verify_snapshot();
        EXPECT_EQ(s.phase, Phase::FAILED) << c.name;
        EXPECT_EQ(s.success, false) << c.name;
        EXPECT_EQ(s.status, (QStringLiteral("Échec : ") + c.reason).toStdString()) << c.name;
        bool journaled = false;
        // The line goes on after " (" with details that the test leaves open, so only its
        // beginning is compared.
        for (const QString& line : journal())
            journaled |= line.startsWith(QStringLiteral("[VERIFY] Échec de la vérification: ") +
                                         c.reason + QStringLiteral(" ("));
        EXPECT_TRUE(journaled) << c.name;
    }
    // Nothing was written beside the containers.
    EXPECT_EQ(read(two_frames), whole);
}

// A form that is incomplete or wrong is refused with a warning before any operation starts.
TEST_F(WindowOperations, VerifyFormChecks) {
    struct Case {
        QString container, pw, box;
    };
    // Each case has one fault only: no container, a path where no file exists, then a real
    // container without a password.
    const std::vector<Case> cases = {
        {QString(), PASSWORD, QStringLiteral("Veuillez sélectionner un fichier de sauvegarde")},
        {path("none.orxh"), PASSWORD,
         QStringLiteral("Fichier de sauvegarde introuvable:\n") + path("none.orxh")},
        {make_container("c", {{"a", "a"}}), QString(),
         QStringLiteral("Veuillez saisir le mot de passe de la sauvegarde")},
    };
    for (const Case& c : cases) {
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        fill_restore(c.container, QString(), c.pw);
        window->restore().tab()->btn_verify->click();
        // Checked without waiting: the refusal happens inside the click itself.
        EXPECT_FALSE(window->restore().verify_running());
        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(boxes[0].text, c.box);
    }
}

// State of the card and buttons in the middle of a verification, which the closed gate keeps from
// ending while they are read.
TEST_F(WindowOperations, RunningVerificationShowsFramesAndNotApplicableColumns) {
    const QString container = make_container("v", {{"a.txt", "alpha"}});
    hold(OperationType::VERIFY);
    fill_restore(container, QString(), PASSWORD);
    window->restore().tab()->btn_verify->click();
    // A pass at the gate proves that the engine is inside the operation; the click alone would
    // only prove that it was asked for.
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));
    // The card shows the engine's report once the timer has read it.
    ASSERT_TRUE(wait_until([&] { return verify_snapshot().files_processed == 1; }));

    RestoreProgressBar* card = window->restore().page()->restore_progress_card;
    EXPECT_EQ(verify_snapshot().phase, Phase::VERIFYING);
    EXPECT_EQ(card->progress_label->text(), QStringLiteral("Vérification en cours"));
    EXPECT_EQ(card->_files_value->text(), QStringLiteral("1"));
    for (QLabel* value : {card->_data_value, card->_speed_value, card->_eta_value}) {
        EXPECT_EQ(value->text(), NOT_APPLICABLE);
        EXPECT_TRUE(value->wordWrap());  // on two lines rather than cut
    }
    // Wrapping is for the long "not applicable" text; a column that shows a number stays on one
    // line.
    EXPECT_FALSE(card->_files_value->wordWrap());
    EXPECT_FALSE(window->restore().tab()->btn_verify->isEnabled());
    EXPECT_FALSE(window->restore().tab()->btn_restore->isEnabled());
    EXPECT_EQ(window->restore().tab()->btn_verify->text(), QStringLiteral("Vérification…"));
    // Verification and restore share this cancel button, whatever its name says.
    EXPECT_FALSE(window->restore().tab()->btn_cancel_restore->isHidden());
    EXPECT_EQ(window->restore().tab()->btn_cancel_restore->text(), QStringLiteral("Annuler"));

    // A restore cannot start meanwhile.
    fill_restore(container, path("restored"), PASSWORD);
    // Called directly because the restore button is disabled: a click on it would do nothing, and
    // the controller's own refusal would go untested.
    window->restore()._vdr_run_real_restore();
    EXPECT_FALSE(window->restore().restore_running());

    // Queued only now: the refused restore opens no box, and the outcome box appears once the gate
    // is open.
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->restore().verify_running(); }));
    EXPECT_EQ(verify_snapshot().phase, Phase::COMPLETED);
    // The form held a valid container, folder and password, so a missing folder shows that the
    // refused restore was not merely put off until the verification ended.
    EXPECT_FALSE(QFileInfo::exists(path("restored")));
}

// ---- cancelling

TEST_F(WindowOperations, CancelledBackupLeavesNothingBehind) {
    write(path("src/a.bin"), QByteArray(300000, 'a'));
    write(path("src/b.txt"), "beta");
    write(path("src/c.txt"), "gamma");
    // A container from an earlier backup under the chosen name.
    const QByteArray earlier = "an earlier container";
    write(path("out/b.orxh"), earlier);

    hold(OperationType::BACKUP);
    window->backup().tab()->source_edit->setText(path("src"));
    // The chosen file exists already, yet it adds no question: the boxes counted below are the
    // disk question and the cancel confirmation.
    window->backup().tab()->dest_edit->setText(path("out/b.orxh"));
    window->backup().tab()->password_edit->setText(PASSWORD);
    window->backup().tab()->confirm_edit->setText(PASSWORD);
    EXPECT_TRUE(window->backup().tab()->btn_cancel_backup->isHidden());
    // This question comes before the operation starts, so its answer has to be ready at the click.
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // internal disk: continue
    window->backup().tab()->btn_backup->click();
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));

    EXPECT_FALSE(window->backup().tab()->btn_cancel_backup->isHidden());
    EXPECT_TRUE(window->backup().tab()->btn_cancel_backup->isEnabled());
    EXPECT_EQ(window->backup().tab()->btn_cancel_backup->text(), QStringLiteral("Annuler"));
    EXPECT_FALSE(window->backup().tab()->btn_backup->isEnabled());

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // yes, cancel
    // Confirming only asks the engine to stop. The button is disabled at once, so the request
    // cannot be made twice, while the operation itself is still held at the gate.
    window->backup().tab()->btn_cancel_backup->click();
    EXPECT_FALSE(window->backup().tab()->btn_cancel_backup->isEnabled());
    // Opened only after the request: a backup this small could otherwise finish before the cancel
    // reached it.
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->backup().backup_running(); }));

    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 2U);  // the internal-disk question, the confirmation; no outcome
    EXPECT_TRUE(boxes[1].text.startsWith(QStringLiteral("La sauvegarde en cours va être annulée")));
    // "Continuer" goes on with the cancelling, not with the backup; "Non" leaves the backup
    // running.
    EXPECT_EQ(boxes[1].buttons, (QStringList{"Non", "Continuer"}));

    const OperationSnapshot s = window->backup().context()->snapshot();
    EXPECT_EQ(s.phase, Phase::CANCELLED);
    EXPECT_EQ(s.status, "Annulée");
    EXPECT_EQ(s.success, false);
    EXPECT_TRUE(s.is_frozen);
    // The card repeats the status text of the snapshot.
    EXPECT_EQ(window->backup().page()->progress_card->progress_label->text(),
              QStringLiteral("Annulée"));
    EXPECT_TRUE(window->backup().tab()->btn_cancel_backup->isHidden());
    EXPECT_TRUE(window->backup().tab()->btn_backup->isEnabled());
    EXPECT_EQ(window->backup().tab()->btn_backup->text(), QStringLiteral("Lancer la sauvegarde"));

    const QStringList lines = journal();
    // Two separate entries: one for the request, and one once the engine has stopped and cleaned
    // up.
    EXPECT_TRUE(lines.contains(QStringLiteral("[BACKUP] Annulation demandée")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[BACKUP] Sauvegarde annulée : aucun fichier n'a été conservé")));
    // The whole list is compared, so a cancelled backup must notify exactly once.
    EXPECT_EQ(notifications, QStringList{QStringLiteral("VELDRAN | Sauvegarde annulée")});

    // On disk: the earlier container as it was, nothing else (no new container, no
    // ".tmp"), and no history record.
    EXPECT_EQ(entries_below(path("out")), QStringList{QStringLiteral("b.orxh")});
    EXPECT_EQ(read(path("out/b.orxh")), earlier);
    EXPECT_TRUE(load_history(QStringLiteral("backups.json")).empty());
}

// Counterpart of the previous test: answering no must leave the operation untouched, through to a
// container that can be read.
TEST_F(WindowOperations, DecliningTheCancelLetsTheBackupFinish) {
    write(path("src/a.txt"), "alpha");
    write(path("src/b.txt"), "beta");
    hold(OperationType::BACKUP);
    window->backup().tab()->source_edit->setText(path("src"));
    // Given without an extension; the window adds it, and the outcome box below names out/b.orxh.
    window->backup().tab()->dest_edit->setText(path("out/b"));
    window->backup().tab()->password_edit->setText(PASSWORD);
    window->backup().tab()->confirm_edit->setText(PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    window->backup().tab()->btn_backup->click();
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));
    MessageBoxSeam::setNextAnswer(QMessageBox::No);
    window->backup().tab()->btn_cancel_backup->click();
    // Still enabled, so the user can change their mind and ask again.
    EXPECT_TRUE(window->backup().tab()->btn_cancel_backup->isEnabled());
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->backup().backup_running(); }));

    EXPECT_EQ(window->backup().context()->snapshot().phase, Phase::COMPLETED);
    // The last box is the outcome; the disk question and the declined confirmation come before it.
    EXPECT_EQ(
        MessageBoxSeam::shown().back().text,
        QStringLiteral("Sauvegarde terminée avec succès\n\nConteneur : ") + path("out/b.orxh"));
    EXPECT_FALSE(journal().contains(QStringLiteral("[BACKUP] Annulation demandée")));
    vdr::BackupCore verifier;
    // The engine reads the container back in full, so the test does not rest on the phase the
    // window reports.
    EXPECT_TRUE(
        verifier.verify_backup_ex(path("out/b.orxh").toStdString(), PASSWORD.toStdString()).ok());
}

// The card says the key is being derived until the engine reports, then shows the
// engine's own figures while the restore is still held inside the engine.
TEST_F(WindowOperations, RestoreCardFollowsTheEngineReports) {
    const QString container = make_container("d", {{"a.txt", QByteArray(5000, 'a')}});
    ASSERT_TRUE(QDir().mkpath(path("restored")));
    hold(OperationType::RESTORE);
    fill_restore(container, path("restored"), PASSWORD);
    window->restore().tab()->btn_restore->click();
    ASSERT_TRUE(window->restore().restore_running());
    // Read before the first wait. The card is fed by a timer, which needs the event loop, so the
    // initial status is still in place here.
    EXPECT_EQ(window->restore().current_restore()->context->snapshot().status,
              "Dérivation de la clé…");
    EXPECT_EQ(window->restore().page()->restore_progress_card->_speed_value->text(),
              QStringLiteral("—"));
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));
    // The engine waits at its first report; that report reaches the card meanwhile.
    ASSERT_TRUE(wait_until([&] {
        // The status may be absent, hence value_or(""), which simply keeps the wait going. Only
        // the beginning is compared, since the figures after it vary.
        return window->restore()
            .current_restore()
            ->context->snapshot()
            .status.value_or("")
            .starts_with("Extraction en cours");
    }));
    EXPECT_TRUE(window->restore().restore_running());
    // The file has 5000 bytes, but how much the first report covers is left open; it only has to
    // be more than nothing.
    EXPECT_GT(window->restore().current_restore()->context->snapshot().bytes_processed.value_or(0),
              0);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); }));
    const OperationSnapshot s = window->restore().current_restore()->context->snapshot();
    EXPECT_EQ(s.phase, Phase::COMPLETED);
    EXPECT_EQ(s.progress_percent, 100);
}

TEST_F(WindowOperations, CancelledRestoreLeavesNoFolder) {
    const QString container =
        make_container("r", {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}});
    // Only the parent folder is made beforehand, so an empty listing at the end means that the
    // restore removed all it had put there.
    ASSERT_TRUE(QDir().mkpath(path("restored")));
    hold(OperationType::RESTORE);
    fill_restore(container, path("restored"), PASSWORD);
    window->restore().tab()->btn_restore->click();
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));
    EXPECT_FALSE(window->restore().tab()->btn_cancel_restore->isHidden());
    // The two operations exclude each other both ways: verification is blocked during a restore
    // too.
    EXPECT_FALSE(window->restore().tab()->btn_verify->isEnabled());

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    window->restore().tab()->btn_cancel_restore->click();
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); }));

    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);  // the confirmation only
    EXPECT_TRUE(
        boxes[0].text.startsWith(QStringLiteral("La restauration en cours va être annulée")));
    const OperationSnapshot s = window->restore().current_restore()->context->snapshot();
    EXPECT_EQ(s.phase, Phase::CANCELLED);
    EXPECT_EQ(s.status, "Annulée");
    // After a cancel the files column shows the outcome in place of a count.
    EXPECT_EQ(window->restore().page()->restore_progress_card->_files_value->text(),
              QStringLiteral("Annulée"));
    EXPECT_TRUE(window->restore().tab()->btn_cancel_restore->isHidden());
    EXPECT_TRUE(window->restore().tab()->btn_restore->isEnabled());
    EXPECT_EQ(window->restore().tab()->btn_restore->text(), QStringLiteral("Restaurer"));
    const QStringList lines = journal();
    EXPECT_TRUE(lines.contains(QStringLiteral("[RESTORE] Annulation demandée")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[RESTORE] Restauration annulée : aucun fichier n'a été conservé")));
    // No restored folder and no staging folder.
    EXPECT_EQ(entries_below(path("restored")), QStringList());
}

TEST_F(WindowOperations, CancelledVerification) {
    const QString container = make_container("v", {{"a.txt", "alpha"}});
    hold(OperationType::VERIFY);
    fill_restore(container, QString(), PASSWORD);
    window->restore().tab()->btn_verify->click();
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    window->restore().tab()->btn_cancel_restore->click();
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->restore().verify_running(); }));

    // As with a backup or a restore, cancelling shows the confirmation and no outcome box.
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1U);
    EXPECT_EQ(
        MessageBoxSeam::shown()[0].text,
        QStringLiteral("La vérification en cours va être annulée.\n\nVoulez-vous continuer ?"));
    EXPECT_EQ(verify_snapshot().phase, Phase::CANCELLED);
    EXPECT_EQ(verify_snapshot().status, "Annulée");
    // Unlike the two other cancel messages, this one says nothing of files kept, since a
    // verification writes none.
    EXPECT_TRUE(journal().contains(QStringLiteral("[VERIFY] Vérification annulée")));
}

// Closing while a backup runs takes two steps: the first attempt is refused and remembered, then
// the window closes by itself once the cancelled backup has ended.
TEST_F(WindowOperations, ClosingDuringABackupCancelsItThenCloses) {
    write(path("src/a.txt"), "alpha");
    write(path("src/b.txt"), "beta");
    hold(OperationType::BACKUP);
    window->backup().tab()->source_edit->setText(path("src"));
    window->backup().tab()->dest_edit->setText(path("out/b"));
    window->backup().tab()->password_edit->setText(PASSWORD);
    window->backup().tab()->confirm_edit->setText(PASSWORD);
    // Needed for the wait below: a window that was never shown is not visible, so the wait would
    // succeed at once.
    window->show();
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    window->backup().tab()->btn_backup->click();
    ASSERT_TRUE(wait_until([&] { return gate.passes() > 0; }));

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // cancel and close
    // Refused because the engine is still held at the gate. The test never calls close() again, so
    // the later disappearance comes from the pending close.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->close_pending());
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->backup().backup_running());
    EXPECT_EQ(window->backup().context()->snapshot().phase, Phase::CANCELLED);
    // The fixture still owns the window: closing hid it, and its journal can be read.
    EXPECT_TRUE(journal().contains(
        QStringLiteral("[BACKUP] Sauvegarde annulée : aucun fichier n'a été conservé")));
    EXPECT_EQ(entries_below(path("out")), QStringList());
}

// ---- history

void write_history(const QString& file, const QString& present_container) {
    // Written in the order old, new, mid, so neither file order nor key order gives the expected
    // newest-first list. Only "new" points to a real container, and "broken" is not an object, so
    // it must be skipped. The path is pasted in without JSON escaping: it must hold no quote or
    // backslash.
    const QString json = QStringLiteral(R"({
  "aaaaaaaa-aaaa-4a": {"backup_id": "aaaaaaaa-aaaa-4a", "name": "old.orxh", "source": "/data/old",
    "size": 2048, "files_count": 3, "timestamp": "2024-01-02T08:00:00", "file_path": "/nowhere/old.orxh"},
  "bbbbbbbb-bbbb-4b": {"backup_id": "bbbbbbbb-bbbb-4b", "name": "new.orxh", "source": "/data/new",
    "size": 1572864, "files_count": 12, "timestamp": "2024-03-05T14:07:09", "file_path": "%1"},
  "cccccccc-cccc-4c": {"backup_id": "cccccccc-cccc-4c", "name": "mid.orxh", "source": "/data/mid",
    "size": 10, "files_count": 1, "timestamp": "2024-02-01T10:30:00", "file_path": "/nowhere/mid.orxh"},
  "broken": 7
})")
                             .arg(present_container);
    write(file, json.toUtf8());
}

TEST_F(WindowOperations, HistoryListsRecordsNewestFirst) {
    const QString container = make_container("new", {{"a", "a"}});
    write_history(path("h.json"), container);
    // Set before the page opens, because opening it is what starts the read.
    window->seams().history_file = path("h.json");
    window->sidebar()->nav_buttons().at(PAGE_HISTORY)->click();
    EXPECT_EQ(window->stack_widget()->currentIndex(), PAGE_HISTORY);
    ASSERT_TRUE(history_read());

    HistoryPage* page = window->history().page();
    // The file has four entries; the malformed one is dropped without spoiling the others.
    ASSERT_EQ(page->model->rowCount(), 3);
    EXPECT_EQ(page->count_label->text(), QStringLiteral("3 sauvegardes enregistrées"));
    EXPECT_TRUE(page->empty_label->isHidden());
    struct Row {
        QString date, source, container, size, files, state;
        bool actions;
    };
    // Sizes use steps of 1024: 1572864 / 1048576 = 1.5 Mo and 2048 / 1024 = 2.0 Ko, while plain
    // bytes have no decimals. 2024-03-05T14:07:09 becomes 05/03/2024 14:07, without the seconds.
    const std::vector<Row> rows = {
        {"05/03/2024 14:07", "/data/new", "new.orxh", "1.5 Mo", "12", "Présente", true},
        {"01/02/2024 10:30", "/data/mid", "mid.orxh", "10 o", "1", "Introuvable", false},
        {"02/01/2024 08:00", "/data/old", "old.orxh", "2.0 Ko", "3", "Introuvable", false},
    };
    for (int r = 0; r < 3; ++r) {
        const Row& want = rows[static_cast<std::size_t>(r)];
        EXPECT_EQ(page->cell_text(r, HistoryPage::DATE), want.date) << r;
        EXPECT_EQ(page->cell_text(r, HistoryPage::SOURCE), want.source) << r;
        EXPECT_EQ(page->cell_text(r, HistoryPage::CONTAINER), want.container) << r;
        EXPECT_EQ(page->cell_text(r, HistoryPage::SIZE), want.size) << r;
        EXPECT_EQ(page->cell_text(r, HistoryPage::FILES), want.files) << r;
        EXPECT_EQ(page->cell_text(r, HistoryPage::STATE), want.state) << r;
        // The buttons act on the selected row and their state follows it, so the row is selected
        // before they are checked.
        page->select_row(r);
        EXPECT_EQ(page->btn_verify->text(), QStringLiteral("Vérifier"));
        EXPECT_EQ(page->btn_restore->text(), QStringLiteral("Restaurer…"));
        EXPECT_EQ(page->btn_verify->isEnabled(), want.actions) << r;
        EXPECT_EQ(page->btn_restore->isEnabled(), want.actions) << r;
        EXPECT_EQ(page->btn_delete->isEnabled(), want.actions) << r;
        // Forgetting touches the record only, so it stays possible when the container is missing;
        // the three other actions need the file.
        EXPECT_TRUE(page->btn_forget->isEnabled()) << r;
    }
    // The cell shows the file name alone; the tooltip carries the full path.
    EXPECT_EQ(page->model->index(0, HistoryPage::CONTAINER).data(Qt::ToolTipRole).toString(),
              container);

    // "Vérifier" fills the restore form and shows its page.
    window->restore().tab()->restore_password->setText(PASSWORD);
    // The loop left the last row selected, whose container is missing, so its buttons are disabled
    // and a click would do nothing.
    page->select_row(0);
    page->btn_verify->click();
    EXPECT_EQ(window->stack_widget()->currentIndex(), PAGE_RESTORE);
    EXPECT_EQ(window->restore().tab()->backup_edit->text(), container);
    EXPECT_TRUE(journal().contains(
        QStringLiteral("[HISTORY] Sauvegarde choisie pour vérification: ") + container));

    // Emptied so that the next check cannot pass on the path left by "Vérifier".
    window->restore().tab()->backup_edit->clear();
    window->_switch_premium_page(PAGE_HISTORY);
    ASSERT_TRUE(history_read());
    page->select_row(0);
    page->btn_restore->click();
    EXPECT_EQ(window->stack_widget()->currentIndex(), PAGE_RESTORE);
    EXPECT_EQ(window->restore().tab()->backup_edit->text(), container);
    EXPECT_TRUE(journal().contains(
        QStringLiteral("[HISTORY] Sauvegarde choisie pour restauration: ") + container));
}

TEST_F(WindowOperations, HistoryShowsABackupJustMadeAndAnEmptyState) {
    // No history file is set here, so the page reads the default one, backups.json, which does not
    // exist yet.
    window->_switch_premium_page(PAGE_HISTORY);
    ASSERT_TRUE(history_read());
    EXPECT_EQ(window->history().page()->model->rowCount(), 0);
    EXPECT_FALSE(window->history().page()->empty_label->isHidden());
    EXPECT_TRUE(window->history().page()->table->isHidden());

    write(path("src/a.txt"), "alpha");
    window->backup().tab()->source_edit->setText(path("src"));
    window->backup().tab()->dest_edit->setText(path("out/b"));
    window->backup().tab()->password_edit->setText(PASSWORD);
    window->backup().tab()->confirm_edit->setText(PASSWORD);
    // Both answers are queued before the click and used in order: the disk question, then the
    // outcome box. With no gate in place, the backup runs to its end during the wait.
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    window->backup().tab()->btn_backup->click();
    ASSERT_TRUE(wait_until([&] { return !window->backup().backup_running(); }));

    // Refreshed after the backup, without visiting the page again.
    ASSERT_TRUE(history_read());
    HistoryPage* page = window->history().page();
    ASSERT_EQ(page->model->rowCount(), 1);
    EXPECT_EQ(page->cell_text(0, HistoryPage::SOURCE), path("src"));
    EXPECT_EQ(page->model->index(0, HistoryPage::CONTAINER).data(Qt::ToolTipRole).toString(),
              path("out/b.orxh"));
    EXPECT_EQ(page->cell_text(0, HistoryPage::FILES), QStringLiteral("1"));
    EXPECT_EQ(page->cell_text(0, HistoryPage::STATE), QStringLiteral("Présente"));
    // One record takes the singular, unlike the "3 sauvegardes" of the list test.
    EXPECT_EQ(window->history().page()->count_label->text(),
              QStringLiteral("1 sauvegarde enregistrée"));

    // A container removed since: shown as missing at the next visit.
    ASSERT_TRUE(QFile::remove(path("out/b.orxh")));
    // Leaves the page and comes back, as a user would. The record is still in the file, so the row
    // stays and only its state changes.
    window->_switch_premium_page(PAGE_BACKUP);
    window->_switch_premium_page(PAGE_HISTORY);
    ASSERT_TRUE(history_read());
    EXPECT_EQ(page->cell_text(0, HistoryPage::STATE), QStringLiteral("Introuvable"));

    // "Actualiser" rereads the file while the page stays shown.
    ASSERT_TRUE(QFile::remove(path("backups.json")));
    window->history().page()->btn_refresh->click();
    ASSERT_TRUE(history_read());
    EXPECT_EQ(page->model->rowCount(), 0);
    EXPECT_FALSE(window->history().page()->empty_label->isHidden());
    EXPECT_EQ(window->history().page()->count_label->text(),
              QStringLiteral("Aucune sauvegarde enregistrée"));
}

// The sidebar's protection card counts the backups the history holds, made by hand
// or by a plan: with none it says so, with one it does not say "Aucune sauvegarde".
TEST_F(WindowOperations, ProtectionCardCountsTheBackupsOfTheHistory) {
    auto* title = window->findChild<QLabel*>(QStringLiteral("ProtectionTitle"));
    // Stops the test before the label is used, should its object name change.
    ASSERT_NE(title, nullptr);
    struct Case {
        const char* what;
        QByteArray history;
        QString title;
    };
    // An empty content means that no file is written at all. In the last case a record exists but
    // its time cannot be read, and it must not count as a backup.
    const std::vector<Case> cases = {
        {"no history", {}, QStringLiteral("Aucune sauvegarde")},
        {"a backup made by hand", R"({"a": {"source": "/d", "timestamp": "2024-01-01T00:00:00"}})",
         QStringLiteral("Protection active")},
        {"only a record whose time does not parse",
         R"({"a": {"source": "/d", "timestamp": "Inconnu"}})", QStringLiteral("Aucune sauvegarde")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the previous case. The result is ignored, since there is none to
        // remove the first time round.
        QFile::remove(path("h.json"));
        if (!c.history.isEmpty()) write(path("h.json"), c.history);
        window->seams().history_file = path("h.json");
        // Called directly: the card follows the reading of the history, with no need to show the
        // page.
        window->history()._refresh_history();
        ASSERT_TRUE(history_read());
        EXPECT_EQ(title->text(), c.title);
    }
}

// A very long path must not widen the page: the window keeps its minimum size and the buttons stay
// whole.
TEST_F(WindowOperations, HistoryPageKeepsTheWindowSizeRules) {
    QString long_path = QStringLiteral("/data");
    // 20 times 26 characters after "/data" make 525, far more than the page can show on one line.
    for (int i = 0; i < 20; ++i) long_path += QStringLiteral("/a-rather-long-folder-name");
    const QString container = make_container("long", {{"a", "a"}});
    const QString json =
        QStringLiteral(R"({"dddddddd-dddd-4d": {"source": "%1", "file_path": "%2",)"
                       R"( "size": 1, "files_count": 1, "timestamp": "2024-01-01T00:00:00"}})")
            .arg(long_path, container);
    write(path("h.json"), json.toUtf8());
    window->seams().history_file = path("h.json");
    window->show();
    window->_switch_premium_page(PAGE_HISTORY);
    window->resize(900, 500);  // below the minimum
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The request for 900 x 500 is raised to the minimum in both directions.
    EXPECT_EQ(window->size(), QSize(1178, 700));
    auto* content = window->findChild<QWidget*>("ContentArea");
    ASSERT_NE(content, nullptr);
    // The layout settles through events, hence the wait. The content gets 892 of the 1178 pixels;
    // the other 286 go to what stands beside it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->width() == 892; }, 5000));
    // A larger minimum would push the window wider or cut the page off.
    EXPECT_LE(window->history().page()->minimumSizeHint().width(), 892);
    EXPECT_LE(window->history().page()->width(), 892);
    ASSERT_TRUE(history_read());
    // Every action button whole, inside the page.
    HistoryPage* page = window->history().page();
    for (QPushButton* b :
         {page->btn_verify, page->btn_restore, page->btn_forget, page->btn_delete}) {
        // Narrower than its size hint, a button would cut its text. The next check maps its right
        // edge into the page's coordinates, to catch a button that is whole but partly outside.
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        EXPECT_LE(b->mapTo(page, QPoint(b->width(), 0)).x(), page->width())
            << b->text().toStdString();
    }
}

// Forgetting a record and deleting a container: each asks first, naming the file; a
// refusal changes nothing; a file that is not a container is never deleted.
TEST_F(WindowOperations, HistoryForgetsAndDeletesOnlyAfterConfirmation) {
    // Each case starts from three records. `records_left` and `file_left` are checked apart
    // because forgetting removes only the record, while deleting removes both.
    struct Case {
        const char* name;
        bool delete_container;
        bool real_container;
        QMessageBox::StandardButton answer;
        int records_left;
        bool file_left;
        QString failure_box;  // first line of a failure box; empty: none
    };
    // In the last case the user does agree, and still both the record and the file remain: a
    // failed deletion must not lose the record.
    const std::vector<Case> cases = {
        {"forget", false, true, QMessageBox::Yes, 2, true, {}},
        {"forget refused", false, true, QMessageBox::Cancel, 3, true, {}},
        {"delete", true, true, QMessageBox::Yes, 2, false, {}},
        {"delete refused", true, true, QMessageBox::Cancel, 3, true, {}},
        {"delete a file that is not a container", true, false, QMessageBox::Yes, 3, true,
         QStringLiteral("Le conteneur n'a pas été supprimé.")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New names for each case (h0.json with c0.orxh, then h1.json and so on), so what one case
        // removed cannot affect the next.
        const QString file = path(QStringLiteral("h%1.json").arg(n));
        QString container;
        if (c.real_container) {
            container = make_container(QStringLiteral("c%1").arg(n), {{"a", "a"}});
        } else {
            // It has the usual extension but not the content, so the refusal must come from
            // looking inside the file.
            container = path(QStringLiteral("plain%1.orxh").arg(n));
            write(container, "not a container");
        }
        ++n;
        write_history(file, container);
        window->seams().history_file = file;
        window->_switch_premium_page(PAGE_HISTORY);
        ASSERT_TRUE(history_read());
        HistoryPage* page = window->history().page();
        ASSERT_EQ(page->model->rowCount(), 3);
        page->select_row(0);  // the newest: the one whose container is there

        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(c.answer);
        // For the failure box, which only the last case opens. Elsewhere this answer stays unused
        // until the reset of the next case.
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        (c.delete_container ? page->btn_delete : page->btn_forget)->click();
        // Waits out the work that follows the answer and the new reading of the file; after a
        // refusal there may be nothing to wait for.
        ASSERT_TRUE(history_read());

        const auto boxes = MessageBoxSeam::shown();
        ASSERT_GE(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, QStringLiteral("warning"));
        // The full path is required, so the user can see exactly which file is meant.
        EXPECT_TRUE(boxes[0].text.contains(container)) << boxes[0].text.toStdString();
        if (c.failure_box.isEmpty()) {
            EXPECT_EQ(boxes.size(), 1u);
        } else {
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_EQ(boxes[1].kind, QStringLiteral("critical"));
            EXPECT_TRUE(boxes[1].text.startsWith(c.failure_box)) << boxes[1].text.toStdString();
            // The diagnostic must be present, but its wording is left open.
            EXPECT_TRUE(boxes[1].text.contains(QStringLiteral("Diagnostic : ")));
        }
        // The file and the page are checked separately: a page could drop a row that is still on
        // disk, or go on showing one that is gone.
        EXPECT_EQ(static_cast<int>(load_history(file).size()), c.records_left);
        EXPECT_EQ(page->model->rowCount(), c.records_left);
        EXPECT_EQ(QFileInfo::exists(container), c.file_left);
    }
}

// ---- notifications

TEST_F(WindowOperations, NotifiesTheEndOnlyWhenTheWindowIsInactive) {
    const QString container = make_container("n", {{"a", "a"}});
    struct Case {
        bool active;
        QStringList expected;
    };
    // The same successful verification runs twice; only the window's state differs, so it alone
    // decides whether a notification is sent.
    for (const Case& c :
         {Case{false, {QStringLiteral("VELDRAN | Vérification terminée : sauvegarde intacte")}},
          Case{true, {}}}) {
        notifications.clear();
        window_active = c.active;
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        run_verify(container, PASSWORD);
        EXPECT_EQ(notifications, c.expected) << c.active;
    }
    // The loop ended with an active window. A failure is notified too, in a short form: the reason
    // stays in the box and the journal.
    window_active = false;
    notifications.clear();
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run_verify(container, QStringLiteral("wrong password!"));
    EXPECT_EQ(notifications, QStringList{QStringLiteral("VELDRAN | La vérification a échoué")});
}

}  // namespace test_window_operations
}  // namespace
}  // namespace vdr::ui
