// Backups and restores through the window's own widgets, on the real engine, with the
// message boxes answered by the seam.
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
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <map>

#include "backup_core/operations/backup_core.hpp"
#include "shell/clock.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "views/backup_page.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/restore_page.hpp"
#include "window_test_support.hpp"
#include "workflows/window_flows.hpp"

namespace vdr::ui {
namespace {

using test::files_below;
using test::wait_until;
using test::write;

const QString PASSWORD = QStringLiteral("correct horse battery");
const QString RESTORE_FAILED = QStringLiteral(
    "La restauration a échoué.\n\nCauses possibles :\n- mot de passe incorrect ;\n"
    "- fichier de sauvegarde invalide ;\n- dossier de destination inaccessible.");
const QString INTERNAL_QUESTION = QStringLiteral(
    "Vous avez choisi un emplacement sur le disque interne.\n\n"
    "En cas de panne, vol, suppression ou virus, cette sauvegarde peut être perdue en même "
    "temps que vos données originales.\n\n"
    "Recommandation : utiliser un disque externe ou un volume séparé.\n\n"
    "Voulez-vous continuer quand même ?");

class EndToEnd : public test::WindowTest {
  protected:
    void fill_backup(const QString& source, const QString& dest, const QString& pw,
                     const QString& confirm) {
        window->backup_tab->source_edit->setText(source);
        window->backup_tab->dest_edit->setText(dest);
        window->backup_tab->password_edit->setText(pw);
        window->backup_tab->confirm_edit->setText(confirm);
    }

    // Clicks "Lancer la sauvegarde" and waits for the end of the backup it started.
    void run_backup() {
        window->btn_backup->click();
        ASSERT_TRUE(wait_until([&] { return !window->backup_running(); }));
    }

    void run_restore(const QString& container, const QString& folder, const QString& pw) {
        window->restore_tab->backup_edit->setText(container);
        window->restore_tab->restore_edit->setText(folder);
        window->restore_tab->restore_password->setText(pw);
        window->btn_restore->click();
        ASSERT_TRUE(wait_until([&] { return !window->restore_running(); }));
    }

    QStringList journal() {
        window->_flush_logs();
        QStringList lines;
        for (const QString& l : window->log_output->toPlainText().split(QLatin1Char('\n')))
            lines << l.mid(l.indexOf(QLatin1String("] ")) + 2);  // without the time
        return lines;
    }

    // A container written by the engine directly, for the restore cases.
    QString make_container(const QByteArray& content) {
        write(path("csrc/data.bin"), content);
        const QString dest = path("c.orxh");
        vdr::BackupCore core;
        const vdr::Result r = core.create_backup(path("csrc").toStdString(), dest.toStdString(),
                                                 PASSWORD.toStdString(), 1000);
        EXPECT_TRUE(r.ok) << r.reason;
        return dest;
    }
};

TEST_F(EndToEnd, BackupThenRestoreThroughTheWindow) {
    write(path("src/a.txt"), "alpha");
    write(path("src/sub/b.bin"), QByteArray(200000, 'b'));
    write(path("src/sub/deeper/c.txt"), "gamma");
    write(path("src/node_modules/m.js"), "left out");

    fill_backup(path("src"), path("out/b"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // internal disk: continue
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);   // the outcome
    run_backup();

    const QString dest = path("out/b.orxh");
    EXPECT_EQ(window->backup_tab->dest_edit->text(), dest);
    std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[0].text, INTERNAL_QUESTION);
    EXPECT_EQ(boxes[0].answer, QMessageBox::Yes);
    EXPECT_EQ(boxes[1].text, QStringLiteral("Sauvegarde terminée avec succès"));
    EXPECT_EQ(window->btn_backup->text(), QStringLiteral("Lancer la sauvegarde"));
    EXPECT_TRUE(window->btn_backup->isEnabled());

    ASSERT_TRUE(QFileInfo::exists(dest));
    vdr::BackupCore verifier;
    EXPECT_TRUE(verifier.verify_backup(dest.toStdString(), PASSWORD.toStdString()));

    // The cards keep showing the frozen, completed context.
    const auto& ctx = window->_backup->_current_operation_context;
    ASSERT_TRUE(ctx);
    const OperationSnapshot snap = ctx->snapshot();
    EXPECT_TRUE(snap.is_frozen);
    EXPECT_EQ(snap.phase, Phase::COMPLETED);
    EXPECT_EQ(snap.status, "Sauvegarde terminée");
    EXPECT_EQ(snap.progress_percent, 100);
    EXPECT_EQ(snap.bytes_processed, QFileInfo(dest).size());
    EXPECT_EQ(snap.bytes_total, QFileInfo(dest).size());
    EXPECT_TRUE(snap.operation_id.starts_with("backup-"));
    EXPECT_EQ(snap.operation_id.size(), 7U + 20U);
    EXPECT_EQ(window->backup_page_v2->progress_card->progress_bar->value(), 100);
    EXPECT_EQ(window->progress_bar->value(), 100);
    EXPECT_EQ(window->progress_label->text(), QStringLiteral("Sauvegarde terminée"));

    const QStringList lines = journal();
    for (const QString& expected : {
             QStringLiteral("Calcul de la taille des donnees..."),
             QStringLiteral("Taille source: 195.33 KB"),
             QStringLiteral("[GUARD UX] Destination interne acceptée par l'utilisateur"),
             QStringLiteral("Demarrage sauvegarde: %1 -> %2").arg(path("src"), dest),
             QStringLiteral("[BACKUP] Retour create_backup: (True, 'ok')"),
             QStringLiteral("[BACKUP] Dossier exclu: ") + path("src/node_modules"),
             QStringLiteral("Sauvegarde terminée: ") + dest,
         })
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString();
    EXPECT_LT(lines.indexOf(QStringLiteral("Préparation de la sauvegarde...")),
              lines.indexOf(QStringLiteral("Sauvegarde terminée: ") + dest));

    // Restore into a new folder and compare the trees.
    MessageBoxSeam::reset();
    MessageBoxSeam::setRecording(true);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run_restore(dest, path("restored"), PASSWORD);
    boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Restauration terminee avec succes"));
    EXPECT_EQ(window->btn_restore->text(), QStringLiteral("Restaurer"));
    EXPECT_TRUE(window->btn_restore->isEnabled());

    const QStringList made = QDir(path("restored")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1);
    EXPECT_TRUE(made[0].startsWith(QStringLiteral("b_"))) << made[0].toStdString();
    std::map<QString, QByteArray> expected = files_below(path("src"));
    expected.erase(QStringLiteral("node_modules/m.js"));
    EXPECT_EQ(files_below(path("restored/") + made[0]), expected);

    const OperationSnapshot rs = window->_restore->context->snapshot();
    EXPECT_TRUE(rs.is_frozen);
    EXPECT_EQ(rs.phase, Phase::COMPLETED);
    EXPECT_EQ(rs.status, "Restauration terminée");
    EXPECT_EQ(rs.progress_percent, 100);
    EXPECT_EQ(rs.bytes_processed, QFileInfo(dest).size());
    EXPECT_EQ(rs.remaining_time, 0.0);
    EXPECT_EQ(rs.success, true);
    EXPECT_EQ(window->restore_page_v2->restore_progress_card->progress_bar->value(), 100);

    const QStringList rlines = journal();
    for (const QString& line : {
             QStringLiteral("[RESTORE] Fichier: ") + dest,
             QStringLiteral("[RESTORE] Destination: ") + path("restored"),
             QStringLiteral("[RESTORE] Dossier cible calcule: ") + path("restored/") + made[0],
             QStringLiteral("[RESTORE] Appel de restore_backup..."),
             QStringLiteral("[RESTORE] Retour: (True, 'ok')"),
             QStringLiteral("Restauration terminee avec succes"),
         })
        EXPECT_TRUE(rlines.contains(line)) << line.toStdString();
}

TEST_F(EndToEnd, FormChecksStopBeforeAnythingStarts) {
    struct Case {
        QString source, dest, pw, confirm;
        const char* box;
    };
    const QString twelve = QStringLiteral("abcdefghijkl");
    const std::vector<Case> cases = {
        {QStringLiteral("   "), QStringLiteral("d"), twelve, twelve,
         "Veuillez sélectionner un dossier source"},
        {QStringLiteral("s"), QStringLiteral(" "), twelve, twelve,
         "Veuillez sélectionner une destination"},
        {QStringLiteral("s"), QStringLiteral("d"), QStringLiteral("  "), QStringLiteral("  "),
         "Veuillez saisir un mot de passe"},
        {QStringLiteral("s"), QStringLiteral("d"), QStringLiteral("short"), QStringLiteral("other"),
         "Les mots de passe ne correspondent pas"},
        {QStringLiteral("s"), QStringLiteral("d"), QStringLiteral("abcdefghijk"),
         QStringLiteral("abcdefghijk"), "Le mot de passe doit contenir au moins 12 caractères"},
        // Twelve code points, one of them outside the basic plane.
        {QStringLiteral("s"), QStringLiteral("d"),
         QStringLiteral("abcdefghij") + QString::fromUcs4(U"\U0001F512"),
         QStringLiteral("abcdefghij") + QString::fromUcs4(U"\U0001F512"),
         "Le mot de passe doit contenir au moins 12 caractères"},
    };
    for (const Case& c : cases) {
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        fill_backup(c.source, c.dest, c.pw, c.confirm);
        window->btn_backup->click();
        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U) << c.box;
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.box));
        EXPECT_FALSE(window->backup_running());
        EXPECT_EQ(window->backup_tab->dest_edit->text(), c.dest);
    }
    EXPECT_FALSE(journal().contains(QStringLiteral("Calcul de la taille des donnees...")));
}

TEST_F(EndToEnd, DeclinedInternalDestinationStartsNothing) {
    write(path("src/a.txt"), "alpha");
    fill_backup(path("src"), path("out/b.tar"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
    window->btn_backup->click();

    EXPECT_FALSE(window->backup_running());
    EXPECT_TRUE(window->btn_backup->isEnabled());
    EXPECT_EQ(window->backup_tab->dest_edit->text(), path("out/b.orxh"));
    EXPECT_FALSE(QFileInfo::exists(path("out")));
    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].text, INTERNAL_QUESTION);
    const QStringList lines = journal();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[GUARD UX] Sauvegarde annulée par l'utilisateur : destination interne")));
    EXPECT_FALSE(lines.contains(QStringLiteral("Taille: 5.00 B")));
}

TEST_F(EndToEnd, RefusedDestinationsEndInACriticalBox) {
    write(path("src/a.txt"), "alpha");
    struct Case {
        QString typed;
        bool external;  // no internal-disk question
        QString failure;
        QString box;
    };
    const std::vector<Case> cases = {
        // The capital suffix is kept and the guard refuses it.
        {path("out/B.ORXH"), false,
         QStringLiteral("Backup blocked: invalid extension, expected .orxh -> ") +
             path("out/B.ORXH"),
         QStringLiteral("Fichier de sauvegarde invalide ou corrompu.")},
        // An external volume that is not mounted.
        {QStringLiteral("/Volumes/VeldranNoSuchDisk/b.tar"), true,
         QStringLiteral("Backup blocked: volume not mounted -> VeldranNoSuchDisk"),
         QStringLiteral("La sauvegarde a échoué.\n\nCauses possibles :\n- destination "
                        "inaccessible ;\n- droits d'écriture insuffisants.")},
    };
    for (const Case& c : cases) {
        window->_clear_logs();
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        if (!c.external) MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        fill_backup(path("src"), c.typed, PASSWORD, PASSWORD);
        run_backup();

        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), c.external ? 1U : 2U) << c.typed.toStdString();
        EXPECT_EQ(boxes.back().kind, QStringLiteral("critical"));
        EXPECT_EQ(boxes.back().text, c.box);
        EXPECT_EQ(window->progress_label->text(), QStringLiteral("Erreur lors de la sauvegarde"));
        const QStringList lines = journal();
        EXPECT_TRUE(lines.contains(QStringLiteral("[BACKUP] ERREUR: ") + c.failure))
            << c.typed.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Erreur: ") + c.failure.left(100)));
        EXPECT_TRUE(lines.contains(QStringLiteral("Erreur: ") + c.failure));
        EXPECT_EQ(window->_backup->_current_operation_context->snapshot().phase, Phase::FAILED);
    }
    EXPECT_FALSE(QFileInfo::exists(path("out")));
}

TEST_F(EndToEnd, FailedRestoresShowTheirMessageAndDiagnosis) {
    const QString container = make_container(QByteArray(100000, 'x'));
    // A copy cut in the middle of its first frame.
    const QString truncated = path("cut.orxh");
    {
        QFile in(container);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray all = in.readAll();
        write(truncated, all.left(all.size() - 200));
    }

    struct Case {
        const char* name;
        QString container;
        QString pw;
        QString box;
        QString journal_line;
    };
    const std::vector<Case> cases = {
        // One frame only: nothing proves the password, so damage is not ruled out.
        {"wrong password", container, QStringLiteral("not the password"),
         RESTORE_FAILED +
             QStringLiteral("\n\nDiagnostic : mot de passe incorrect ou sauvegarde endommagée."),
         QStringLiteral("Restauration echouee: Restauration echouee (raison backend: 'error')")},
        // A cut container: what lies before the cut may be recovered (declined here).
        {"damaged container", truncated, PASSWORD,
         RESTORE_FAILED + QStringLiteral("\n\nDiagnostic : sauvegarde tronquée.") +
             QStringLiteral("\n\nRécupérer ce qui peut l'être ? Les fichiers intacts seront "
                            "restaurés dans un nouveau dossier, sans les trames endommagées ; "
                            "les fichiers perdus seront listés."),
         QStringLiteral("Restauration echouee: Restauration echouee (raison backend: 'error')")},
    };
    for (const Case& c : cases) {
        window->_clear_logs();
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        run_restore(c.container, path("restored"), c.pw);

        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U) << c.name;
        EXPECT_EQ(boxes[0].kind, QStringLiteral("critical")) << c.name;
        EXPECT_EQ(boxes[0].text, c.box) << c.name;
        EXPECT_TRUE(journal().contains(c.journal_line)) << c.name;
        EXPECT_TRUE(window->btn_restore->isEnabled());

        const OperationSnapshot s = window->_restore->context->snapshot();
        EXPECT_EQ(s.phase, Phase::FAILED) << c.name;
        EXPECT_EQ(s.success, false) << c.name;
        EXPECT_EQ(s.status, RESTORE_FAILED.toStdString()) << c.name;
        ASSERT_TRUE(s.progress_percent.has_value());
        EXPECT_LE(*s.progress_percent, 19) << c.name;
        // Nothing is left behind: no target, no staging folder.
        EXPECT_TRUE(QDir(path("restored"))
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty())
            << c.name;
    }
}

TEST_F(EndToEnd, ExistingTargetIsRefused) {
    const QString container = make_container("small");
    Clock::setNow(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123)));
    const QString target = path("restored/c_20240305_140709_123000");
    ASSERT_TRUE(QDir().mkpath(target));

    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run_restore(container, path("restored"), PASSWORD);
    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(
        boxes[0].text,
        QStringLiteral("Le dossier de destination existe déjà. Choisissez un autre emplacement."));
    const QStringList lines = journal();
    EXPECT_TRUE(lines.contains(QStringLiteral("[RESTORE] Dossier cible calcule: ") + target));
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "Restauration echouee: Restauration echouee (raison backend: 'restore_target_exists')")));
    EXPECT_TRUE(QDir(target).isEmpty());
    EXPECT_EQ(window->_restore->operation_id, "restore-20240305140709");
}

TEST_F(EndToEnd, RestoreFormChecks) {
    struct Case {
        QString container, folder, pw;
        QString box;
    };
    const QString missing = path("none.orxh");
    const std::vector<Case> cases = {
        {QString(), QStringLiteral("/r"), PASSWORD,
         QStringLiteral("Veuillez selectionner un fichier de sauvegarde")},
        {missing, QStringLiteral("/r"), PASSWORD,
         QStringLiteral("Fichier de sauvegarde introuvable:\n") + missing},
        {QStringLiteral("~/x.orxh"), QStringLiteral("/r"), PASSWORD,
         QStringLiteral("Fichier de sauvegarde introuvable:\n~/x.orxh")},
        {root, QString(), PASSWORD,
         QStringLiteral("Veuillez selectionner un dossier de restauration")},
        {root, QStringLiteral("/r"), QString(),
         QStringLiteral("Veuillez saisir le mot de passe de la sauvegarde")},
    };
    for (const Case& c : cases) {
        window->_clear_logs();
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        window->restore_tab->backup_edit->setText(c.container);
        window->restore_tab->restore_edit->setText(c.folder);
        window->restore_tab->restore_password->setText(c.pw);
        window->btn_restore->click();
        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_FALSE(window->restore_running());
        const QStringList lines = journal();
        EXPECT_TRUE(lines.contains(QStringLiteral("[RESTORE] Fichier: ") + c.container));
        EXPECT_FALSE(lines.contains(QStringLiteral("[RESTORE] Appel de restore_backup...")));
    }
}

}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {

TEST_F(EndToEnd, FilesLeftOutMakeASuccessWithWarnings) {
    window->_backup = std::make_shared<MainWindow::BackupFlow>();
    QStringList files;
    for (int i = 0; i < 23; ++i) files << QStringLiteral("/src/f%1").arg(i);
    window->_on_backup_skipped_items(files, {QStringLiteral("/src/.git")});
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    window->_on_backup_finished(true, QStringLiteral("/d/b.orxh"));

    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    QString expected = QStringLiteral(
        "Sauvegarde terminée avec succès\n\n"
        "Terminé avec avertissements : 23 fichiers non sauvegardés");
    for (int i = 0; i < 20; ++i) expected += QStringLiteral("\n/src/f%1").arg(i);
    expected += QStringLiteral("\n…");
    EXPECT_EQ(boxes[0].kind, QStringLiteral("information"));
    EXPECT_EQ(boxes[0].text, expected);

    const QStringList lines = journal();
    EXPECT_TRUE(lines.contains(QStringLiteral("[BACKUP] Dossier exclu: /src/.git")));
    for (const QString& f : files)
        EXPECT_TRUE(lines.contains(QStringLiteral("[BACKUP] Fichier non sauvegardé: ") + f));

    // The next backup's box is a plain one again.
    MessageBoxSeam::reset();
    MessageBoxSeam::setRecording(true);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    window->_on_backup_finished(true, QStringLiteral("/d/c.orxh"));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1U);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text, QStringLiteral("Sauvegarde terminée avec succès"));
}

// Closing cancels the operation, which may still have ended first: either way the
// window closes, and what is on disk is whole or absent, never partial.
TEST_F(EndToEnd, ClosingDuringABackupLeavesAWholeContainerOrNone) {
    write(path("src/a.txt"), "alpha");
    write(path("src/b.bin"), QByteArray(300000, 'b'));
    window->show();
    fill_backup(path("src"), path("out/b.orxh"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // internal disk
    window->btn_backup->click();
    ASSERT_TRUE(window->backup_running());

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // cancel and close
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);   // the outcome, if it ended first
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->backup_running());
    EXPECT_FALSE(QFileInfo::exists(path("out/b.orxh.tmp")));
    const Phase phase = window->_backup->_current_operation_context->snapshot().phase.value();
    if (phase == Phase::COMPLETED) {
        vdr::BackupCore verifier;
        EXPECT_TRUE(
            verifier.verify_backup(path("out/b.orxh").toStdString(), PASSWORD.toStdString()));
    } else {
        EXPECT_EQ(phase, Phase::CANCELLED);
        EXPECT_FALSE(QFileInfo::exists(path("out/b.orxh")));
    }
}

TEST_F(EndToEnd, ClosingDuringARestoreLeavesAWholeFolderOrNone) {
    const QString container = make_container("small");
    window->show();
    window->restore_tab->backup_edit->setText(container);
    window->restore_tab->restore_edit->setText(path("restored"));
    window->restore_tab->restore_password->setText(PASSWORD);
    window->btn_restore->click();
    ASSERT_TRUE(window->restore_running());

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->restore_running());
    const QStringList left =
        QDir(path("restored")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const Phase phase = window->_restore->context->snapshot().phase.value();
    if (phase == Phase::COMPLETED) {
        ASSERT_EQ(left.size(), 1);
        EXPECT_EQ(files_below(path("restored/") + left[0]).size(), 1U);
    } else {
        EXPECT_EQ(phase, Phase::CANCELLED);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }
}

}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {

TEST_F(EndToEnd, ByteCountsOfTheWrittenFileGiveSpeedAndTimeLeft) {
    window->_backup = std::make_shared<MainWindow::BackupFlow>();
    window->_backup->_current_operation_context =
        std::make_shared<OperationContext>("backup-1", OperationType::BACKUP);
    OperationContext& ctx = *window->_backup->_current_operation_context;
    const QDateTime t0(QDate(2024, 3, 5), QTime(14, 7, 9));

    // An engine report from the first small file: its figures are soon stale.
    ctx.apply(ProgressEvent{.operation_id = "backup-1",
                            .operation_type = OperationType::BACKUP,
                            .phase = Phase::ENCRYPTING,
                            .event_type = EventType::PROGRESS,
                            .instant_speed = 2600.0,
                            .remaining_time = 159306.0});
    struct Step {
        int at_ms;
        qint64 processed;
        std::optional<double> speed;  // expected in the context afterwards
        std::optional<double> remaining;
    };
    const std::vector<Step> steps = {
        {0, 0, 2600.0, 159306.0},                // nothing written yet: unchanged
        {500, 10'000'000, 2600.0, 159306.0},     // first count: no interval yet
        {1000, 60'000'000, 100'000'000.0, 3.0},  // 50 MB in 0.5 s; 340 MB left
        {1500, 60'000'000, 100'000'000.0, 3.0},  // stalled: last figures stay
        // 100 MB in the 1.5 s since the last growth; 240 MB left.
        {2500, 160'000'000, 100'000'000.0 * 1000.0 / 1500.0, 3.0},
    };
    for (const Step& s : steps) {
        Clock::setNow(t0.addMSecs(s.at_ms));
        window->_on_backup_bytes_progress(s.processed, 400'000'000);
        EXPECT_EQ(ctx.instant_speed, s.speed) << s.at_ms;
        EXPECT_EQ(ctx.remaining_time, s.remaining) << s.at_ms;
        EXPECT_EQ(ctx.bytes_processed, s.processed) << s.at_ms;
    }
}

}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {

// The timer's handler driven tick by tick on a record without a thread.
TEST_F(EndToEnd, RestoreTicksShowEstimateThenEngineFiguresThenTheOutcome) {
    window->_restore = std::make_shared<MainWindow::RestoreRun>("restore-1", 1000);
    MainWindow::RestoreRun& run = *window->_restore;
    run.context = std::make_shared<OperationContext>("restore-1", OperationType::RESTORE);
    window->restore_page_v2->restore_progress_card->bind_context(run.context);
    window->_restore_timer = new QTimer(window.get());
    window->btn_restore->setEnabled(false);

    for (int tick = 1; tick <= 3; ++tick) {
        run._restore_tick(*window);
        EXPECT_EQ(run.context->status, "Déchiffrement... (" + std::to_string(tick) + " %)");
        EXPECT_EQ(run.context->progress_percent, tick);
        EXPECT_EQ(run.context->bytes_processed, 10 * tick);
    }
    EXPECT_EQ(run.context->remaining_time, 48.0);  // tick 3: 1.5 s for 3 %

    vdr::OperationProgress report;
    report.percent = 60;
    report.processed_bytes = 600;
    report.files_processed = 4;
    run.state->store_report(report);
    run._restore_tick(*window);
    EXPECT_EQ(run.context->status, "Extraction en cours... (60 %)");
    EXPECT_EQ(run.context->progress_percent, 60);
    EXPECT_EQ(run.context->files_processed, 4);
    EXPECT_FALSE(window->btn_restore->isEnabled());
    EXPECT_TRUE(window->restore_running());

    run.state->journal("[RESTORE] Retour: (True, 'ok')");
    run.state->store_outcome(true, "ok", std::nullopt);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run._restore_tick(*window);
    EXPECT_FALSE(window->restore_running());
    EXPECT_TRUE(window->btn_restore->isEnabled());
    EXPECT_TRUE(run.context->is_frozen());
    EXPECT_EQ(run.context->status, "Restauration terminée");
    EXPECT_EQ(run.context->progress_percent, 100);
    EXPECT_EQ(run.context->bytes_processed, 1000);
    EXPECT_EQ(run.context->instant_speed, 1000.0 / 2.5);  // five ticks in all
    const QStringList lines = journal();
    EXPECT_LT(lines.indexOf(QStringLiteral("[RESTORE] Retour: (True, 'ok')")),
              lines.indexOf(QStringLiteral("Restauration terminee avec succes")));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1U);
    EXPECT_EQ(MessageBoxSeam::shown()[0].kind, QStringLiteral("information"));
}

}  // namespace
}  // namespace vdr::ui
