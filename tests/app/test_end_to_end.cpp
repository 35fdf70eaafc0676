// Backups and restores through the window's own widgets, on the real engine, with the
// message boxes answered by the seam.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "model/clock.hpp"
#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "theme/theme.hpp"
#include "veldran/backup_core.hpp"
#include "views/backup_page.hpp"
#include "views/progress_metrics_bar.hpp"
#include "views/restore_page.hpp"
#include "views/summary_card.hpp"
#include "window_test_support.hpp"

namespace vdr::ui {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_end_to_end {

using test::files_below;
using test::read;
using test::wait_until;
using test::write;

// 21 characters long, above the twelve the backup form asks for, so tests that use it are never
// stopped by the length check.
const QString PASSWORD = QStringLiteral("correct horse battery");
// The heading and causes of a failed restore. The wrong-password case expects this text with a
// "Diagnostic" paragraph added after it, while a damaged container gets a different heading.
const QString RESTORE_FAILED = QStringLiteral(
    "La restauration a échoué.\n\nCauses possibles :\n- mot de passe incorrect ;\n"
    "- fichier de sauvegarde invalide ;\n- dossier de destination inaccessible.");
// Compared as a whole with the first box of a backup. It opens once the form checks have passed
// and before the backup starts, so a test writing to the internal disk has to queue an answer for
// it ahead of the outcome's.
const QString INTERNAL_QUESTION = QStringLiteral(
    "Vous avez choisi un emplacement sur le disque interne.\n\n"
    "En cas de panne, vol, suppression ou virus, cette sauvegarde peut être perdue en même "
    "temps que vos données originales.\n\n"
    "Recommandation : utiliser un disque externe ou un volume séparé.\n\n"
    "Voulez-vous continuer quand même ?");

// Each test follows the same order: write the source files, fill the fields, queue one answer for
// each box in the order the boxes will open, click, then read the recorded boxes, the journal and
// the operation's snapshot. The answers have to be queued before the click, because the form
// checks and the internal-disk question are already over when the click returns.
class EndToEnd : public test::WindowTest {
  protected:
    // Only types into the fields and starts nothing, which leaves room to queue the box answers
    // between this call and the click.
    void fill_backup(const QString& source, const QString& dest, const QString& pw,
                     const QString& confirm) {
        window->backup().tab()->source_edit->setText(source);
        window->backup().tab()->dest_edit->setText(dest);
        window->backup().tab()->password_edit->setText(pw);
        window->backup().tab()->confirm_edit->setText(confirm);
    }

    // Clicks "Lancer la sauvegarde" and waits for the end of the backup it started.
    void run_backup() {
        window->backup().tab()->btn_backup->click();
        // If a check or a declined question stopped the backup, nothing is running and the wait
        // ends at once, so callers still have to look at the boxes to know what happened. A failed
        // ASSERT here leaves this helper only: the test is marked failed but its body goes on.
        ASSERT_TRUE(wait_until([&] { return !window->backup().backup_running(); }));
    }

    // The counterpart of run_backup for restores, except that it also fills the three fields. Any
    // answer must be queued before the call, since the click is made inside it.
    void run_restore(const QString& container, const QString& folder, const QString& pw) {
        window->restore().tab()->backup_edit->setText(container);
        window->restore().tab()->restore_edit->setText(folder);
        window->restore().tab()->restore_password->setText(pw);
        window->restore().tab()->btn_restore->click();
        ASSERT_TRUE(wait_until([&] { return !window->restore().restore_running(); }));
    }

    QStringList journal() {
        // Reading the widget without this could miss lines that are still waiting to be shown.
        window->_flush_logs();
        QStringList lines;
        // Cuts at the first "] " only, which ends the time, so a tag that follows is kept:
        // "[14:07:09] [BACKUP] Retour" becomes "[BACKUP] Retour". The tests can then compare whole
        // lines without knowing when they were written.
        for (const QString& l : window->log_output()->toPlainText().split(QLatin1Char('\n')))
            lines << l.mid(l.indexOf(QLatin1String("] ")) + 2);  // without the time
        return lines;
    }

    // A container written by the engine directly, for the restore cases.
    QString make_container(const QByteArray& content) {
        // The container holds this single file, which is why a complete restore of it is later
        // recognised by a count of one.
        write(path("csrc/data.bin"), content);
        const QString dest = path("c.orxh");
        vdr::BackupCore core;
        // Going straight to the engine opens no box and leaves the window's backup side untouched,
        // so a restore test starts with an empty record of boxes.
        const vdr::Result r = core.create_backup(path("csrc").toStdString(), dest.toStdString(),
                                                 PASSWORD.toStdString(), 1000);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a QString.
        EXPECT_TRUE(r.ok) << r.reason;
        return dest;
    }
};

// The full round trip: a backup with one excluded folder, a check of the container by a second
// engine object, then a restore whose tree must equal the source without that folder.
TEST_F(EndToEnd, BackupThenRestoreThroughTheWindow) {
    // The archived content is 5 + 200000 + 5 = 200010 bytes. The file under node_modules is
    // excluded, so its 8 bytes must not appear in any of the figures checked below.
    write(path("src/a.txt"), "alpha");
    write(path("src/sub/b.bin"), QByteArray(200000, 'b'));
    write(path("src/sub/deeper/c.txt"), "gamma");
    write(path("src/node_modules/m.js"), "left out");

    // The destination is typed without a suffix; the window completes it to "out/b.orxh" and
    // writes the full name back into the field.
    fill_backup(path("src"), path("out/b"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // internal disk: continue
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);   // the outcome
    run_backup();

    const QString dest = path("out/b.orxh");
    EXPECT_EQ(window->backup().tab()->dest_edit->text(), dest);
    // A copy of the record, reused for the restore further down after the record has been started
    // over.
    std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    // ASSERT, because the lines below index the list and would read past its end if a box had not
    // opened.
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[0].text, INTERNAL_QUESTION);
    EXPECT_EQ(boxes[0].answer, QMessageBox::Yes);
    // The excluded folder makes it a success with warnings, its rule named.
    EXPECT_EQ(boxes[1].kind, QStringLiteral("warning"));
    // The whole text is compared, so the order of its parts counts too: outcome, container,
    // summary of what was left out, then the paths concerned.
    EXPECT_EQ(boxes[1].text,
              QStringLiteral("Sauvegarde terminée avec avertissements\n\nConteneur : ") + dest +
                  QStringLiteral("\n\n1 dossier laissé de côté par les règles d'exclusion "
                                 "(« node_modules »)\n\nÉléments concernés (aussi dans le "
                                 "journal) :\n") +
                  path("src/node_modules"));
    EXPECT_EQ(window->backup().tab()->btn_backup->text(), QStringLiteral("Lancer la sauvegarde"));
    EXPECT_TRUE(window->backup().tab()->btn_backup->isEnabled());

    ASSERT_TRUE(QFileInfo::exists(dest));
    vdr::BackupCore verifier;
    // A separate engine object opens the file with the password, so the proof does not depend on
    // anything the window remembers about the backup.
    EXPECT_TRUE(verifier.verify_backup_ex(dest.toStdString(), PASSWORD.toStdString()).ok());

    // The cards keep showing the frozen, completed context.
    const auto& ctx = window->backup().context();
    // The pointer is dereferenced on the next line, so a null one has to end the test here.
    ASSERT_TRUE(ctx);
    // One snapshot is taken and all the fields are read from it, so they describe the same moment.
    const OperationSnapshot snap = ctx->snapshot();
    EXPECT_TRUE(snap.is_frozen);
    EXPECT_EQ(snap.phase, Phase::COMPLETED);
    EXPECT_EQ(snap.status, "Terminée avec avertissements");
    EXPECT_EQ(snap.severity, Severity::WARNING);
    EXPECT_EQ(snap.progress_percent, 100);
    // The bytes are the source's, as the engine counted them.
    EXPECT_EQ(snap.bytes_processed, 200000 + 5 + 5);
    EXPECT_EQ(snap.bytes_total, 200000 + 5 + 5);
    EXPECT_TRUE(snap.operation_id.starts_with("backup-"));
    // The prefix takes 7 characters and 20 more must follow it, 27 in all.
    EXPECT_EQ(snap.operation_id.size(), 7U + 20U);
    EXPECT_EQ(window->backup().page()->progress_card->progress_bar->value(), 100);
    EXPECT_EQ(window->backup().page()->progress_bar->value(), 100);
    EXPECT_EQ(window->backup().page()->progress_label->text(),
              QStringLiteral("Sauvegarde terminée avec avertissements"));
    // The password fields are emptied once the backup has ended.
    EXPECT_TRUE(window->backup().tab()->password_edit->text().isEmpty());
    EXPECT_TRUE(window->backup().tab()->confirm_edit->text().isEmpty());

    const QStringList lines = journal();
    // contains() on a list of strings matches whole lines, not parts of them, so each expected
    // text must be the complete journal line without its time.
    for (const QString& expected : {
             // The engine's own count (the excluded folder left out), from its first report.
             QStringLiteral("Taille source: ") + BackupController::_format_size(200000 + 5 + 5),
             QStringLiteral("[GUARD UX] Destination interne acceptée par l'utilisateur"),
             QStringLiteral("Demarrage sauvegarde: %1 -> %2").arg(path("src"), dest),
             QStringLiteral("[BACKUP] Retour create_backup: (True, 'ok')"),
             QStringLiteral("[BACKUP] Dossier exclu (règle « node_modules »): ") +
                 path("src/node_modules"),
             QStringLiteral("Sauvegarde terminée avec avertissements: ") + dest,
         })
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString();
    // The window does not walk the source itself.
    EXPECT_FALSE(lines.contains(QStringLiteral("Calcul de la taille des donnees...")));
    // filter() keeps the lines that contain the text, so this counts the size lines whatever
    // figure they show: the size is logged once, not again with each report.
    EXPECT_EQ(lines.filter(QStringLiteral("Taille source: ")).size(), 1);
    EXPECT_LT(lines.indexOf(QStringLiteral("Préparation de la sauvegarde...")),
              lines.indexOf(QStringLiteral("Sauvegarde terminée avec avertissements: ") + dest));

    // Restore into a new folder and compare the trees.
    MessageBoxSeam::reset();
    MessageBoxSeam::setRecording(true);
    QStringList opened;
    // Takes the place of opening a real file browser and notes the folder it was asked for. The
    // lambda holds a reference to the local list, so it must not be called once this test has
    // returned.
    window->seams().folder_opener = [&opened](const QString& folder) { opened << folder; };
    // Chooses the "Ouvrir le dossier" button, which is what makes the folder opener run.
    MessageBoxSeam::setNextAnswer(QMessageBox::Open);
    run_restore(dest, path("restored"), PASSWORD);
    boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    // The new folder's name contains the time of the restore, so it is read from the disk instead
    // of being worked out in advance.
    const QStringList made_now =
        QDir(path("restored")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made_now.size(), 1);
    const QString restored_folder = path("restored/") + made_now[0];
    // The box names the folder the restore created and offers to open it.
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("Restauration terminee avec succes\n\nDossier restauré : ") +
                  restored_folder);
    EXPECT_EQ(boxes[0].buttons,
              (QStringList{QStringLiteral("Ouvrir le dossier"), QStringLiteral("OK")}));
    // Comparing with a list of one also proves that the folder was opened once and not several
    // times.
    EXPECT_EQ(opened, QStringList{restored_folder});
    EXPECT_TRUE(window->restore().tab()->restore_password->text().isEmpty());
    EXPECT_EQ(window->restore().tab()->btn_restore->text(), QStringLiteral("Restaurer"));
    EXPECT_TRUE(window->restore().tab()->btn_restore->isEnabled());

    const QStringList made = QDir(path("restored")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1);
    // The folder takes the container's name without its suffix, then an underscore and the time:
    // "b.orxh" gives "b_…".
    EXPECT_TRUE(made[0].startsWith(QStringLiteral("b_"))) << made[0].toStdString();
    // Maps each file's path below the folder to its bytes, so one comparison covers names, nesting
    // and content. The excluded file is removed from the expected side because it was never
    // archived.
    std::map<QString, QByteArray> expected = files_below(path("src"));
    expected.erase(QStringLiteral("node_modules/m.js"));
    EXPECT_EQ(files_below(path("restored/") + made[0]), expected);

    const OperationSnapshot rs = window->restore().current_restore()->context->snapshot();
    EXPECT_TRUE(rs.is_frozen);
    EXPECT_EQ(rs.phase, Phase::COMPLETED);
    EXPECT_EQ(rs.status, "Restauration terminée");
    EXPECT_EQ(rs.progress_percent, 100);
    // A restore counts the bytes of the container, not those of the files it writes, so the final
    // figure is the container's size on disk.
    EXPECT_EQ(rs.bytes_processed, QFileInfo(dest).size());
    EXPECT_EQ(rs.remaining_time, 0.0);
    EXPECT_EQ(rs.success, true);
    EXPECT_EQ(window->restore().page()->restore_progress_card->progress_bar->value(), 100);

    const QStringList rlines = journal();
    for (const QString& line : {
             QStringLiteral("[RESTORE] Fichier: ") + dest,
             QStringLiteral("[RESTORE] Destination: ") + path("restored"),
             QStringLiteral("[RESTORE] Dossier cible calcule: ") + path("restored/") + made[0],
             QStringLiteral("[RESTORE] Appel de restore_backup..."),
             QStringLiteral("[RESTORE] Retour: (True, 'ok')"),
             QStringLiteral("Restauration terminee avec succes: ") + restored_folder,
         })
        EXPECT_TRUE(rlines.contains(line)) << line.toStdString();
}

// One refused form after another. Each must open exactly one box with its own message and leave no
// backup running.
TEST_F(EndToEnd, FormChecksStopBeforeAnythingStarts) {
    struct Case {
        QString source, dest, pw, confirm;
        const char* box;
    };
    // Exactly the minimum length, so the cases that use it can fail only on the source or the
    // destination.
    const QString twelve = QStringLiteral("abcdefghijkl");
    // The checks run in the order source, destination, empty password, confirmation, length:
    // "short" against "other" is both different and too short, and the difference is what gets
    // reported. Fields holding only spaces count as empty. "abcdefghijk" has 11 characters. The
    // last password is ten letters and one character outside the basic plane, which makes 12
    // UTF-16 units but 11 code points; its refusal shows that the length is counted in code
    // points, not with QString::size().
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
        // A plain click is enough, because a refused form has nothing to wait for.
        window->backup().tab()->btn_backup->click();
        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U) << c.box;
        EXPECT_EQ(boxes[0].text, QString::fromUtf8(c.box));
        EXPECT_FALSE(window->backup().backup_running());
        // The suffix is added only once the form has been accepted: "d" stays "d" here.
        EXPECT_EQ(window->backup().tab()->dest_edit->text(), c.dest);
    }
    EXPECT_FALSE(journal().contains(QStringLiteral("Calcul de la taille des donnees...")));
}

// Cancel at the internal-disk question has to end the attempt before anything is written, with the
// button ready for another try.
TEST_F(EndToEnd, DeclinedInternalDestinationStartsNothing) {
    write(path("src/a.txt"), "alpha");
    fill_backup(path("src"), path("out/b.tar"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
    // The answer is already queued, so the question has been asked and declined by the time
    // click() returns.
    window->backup().tab()->btn_backup->click();

    EXPECT_FALSE(window->backup().backup_running());
    EXPECT_TRUE(window->backup().tab()->btn_backup->isEnabled());
    // The name is corrected before the question is asked, so it stays corrected after a refusal. A
    // foreign suffix is replaced, not kept: "b.tar" becomes "b.orxh", not "b.tar.orxh".
    EXPECT_EQ(window->backup().tab()->dest_edit->text(), path("out/b.orxh"));
    // Not even the parent folder of the destination is created.
    EXPECT_FALSE(QFileInfo::exists(path("out")));
    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].text, INTERNAL_QUESTION);
    const QStringList lines = journal();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[GUARD UX] Sauvegarde annulée par l'utilisateur : destination interne")));
    EXPECT_FALSE(lines.contains(QStringLiteral("Taille: 5.00 B")));
}

// Used when the destination is at fault. When the source is, the box keeps only the first
// sentence, because the causes listed here would point the user the wrong way.
const QString BACKUP_FAILED = QStringLiteral(
    "La sauvegarde a échoué.\n\nCauses possibles :\n- destination inaccessible ;\n"
    "- droits d'écriture insuffisants.");

// Every failure box keeps its first lines and says why from the engine's typed error;
// no word of a path ("tag" in "Partage", "erreur", "terminée") chooses the message or
// the phase.
TEST_F(EndToEnd, FailedBackupsSayWhyFromTheTypedError) {
    write(path("src/a.txt"), "alpha");
    // A path made of words that also appear in messages. It is backed up at the end of the test,
    // where it must be reported as a success.
    write(path("erreur terminée/a.txt"), "alpha");
    // Everything below this source sits in two excluded folders, which gives the "2 dossiers
    // exclus" of the diagnosis and sets it apart from a source that is really empty.
    write(path("only-excluded/.git/HEAD"), "ref");
    write(path("only-excluded/build/x.o"), "obj");
    QDir().mkpath(path("empty"));
    struct Case {
        const char* name;
        QString source;
        QString typed;
        bool internal;  // the internal-disk question comes first
        QString box;
    };
    // The capital suffix is kept as typed and refused later by the engine's guard, so the box
    // quotes "B.ORXH". For "/Volumes/Partage/b.tar" the diagnosis names the volume, not the file.
    // A source that does not exist, one emptied by the exclusion rules and one with no file at all
    // each get their own sentence.
    const std::vector<Case> cases = {
        {"capital suffix refused by the guard", path("src"), path("out/B.ORXH"), true,
         BACKUP_FAILED +
             QStringLiteral("\n\nDiagnostic : destination refusée : Backup blocked: invalid "
                            "extension, expected .orxh -> ") +
             path("out/B.ORXH") + QLatin1Char('.')},
        {"unmounted volume holding tag", path("src"), QStringLiteral("/Volumes/Partage/b.tar"),
         false,
         BACKUP_FAILED + QStringLiteral("\n\nDiagnostic : le volume de destination n'est pas "
                                        "monté : /Volumes/Partage.")},
        {"missing source", path("nothing here"), path("out/m.orxh"), true,
         QStringLiteral("La sauvegarde a échoué.\n\nDiagnostic : la source est introuvable : ") +
             path("nothing here") + QLatin1Char('.')},
        {"source holding only excluded folders", path("only-excluded"), path("out/x.orxh"), true,
         QStringLiteral("La sauvegarde a échoué.\n\nDiagnostic : la source ne contient aucun "
                        "fichier à sauvegarder une fois les règles d'exclusion appliquées (2 "
                        "dossiers exclus) : ") +
             path("only-excluded") + QLatin1Char('.')},
        {"empty source", path("empty"), path("out/e.orxh"), true,
         QStringLiteral("La sauvegarde a échoué.\n\nDiagnostic : la source ne contient aucun "
                        "fichier à sauvegarder : ") +
             path("empty") + QLatin1Char('.')},
    };
    // Decides from the path alone what is external, whatever disks the machine has. Only the
    // "/Volumes/" case skips the internal-disk question, which is what the "internal" field of
    // each case states.
    window->seams().is_external_destination = [](const QString& d) {
        return d.startsWith(QStringLiteral("/Volumes/"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The journal builds up over the cases, and the count of "Erreur: " lines below is meant
        // for this one only.
        window->_clear_logs();
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        // Queued only when the question will be asked. Answers are used in order, so an extra Yes
        // would go to the failure box.
        if (c.internal) MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        fill_backup(c.source, c.typed, PASSWORD, PASSWORD);
        run_backup();

        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), c.internal ? 2U : 1U);
        // The failure box is the last one whether or not the question came before it, so back()
        // suits both kinds of case.
        EXPECT_EQ(boxes.back().kind, QStringLiteral("critical"));
        EXPECT_EQ(boxes.back().text, c.box);
        EXPECT_EQ(window->backup().page()->progress_label->text(),
                  QStringLiteral("Erreur lors de la sauvegarde"));
        // Takes the expected text from "Diagnostic : " to its end, so the box and the journal must
        // give the same reason. For the absent source this is "Diagnostic : la source est
        // introuvable : " followed by the path and a full stop.
        const QString diagnosis = c.box.mid(c.box.indexOf(QStringLiteral("Diagnostic : ")));
        // Exactly one line: the reason must be logged, and not logged twice.
        EXPECT_TRUE(journal().filter(QStringLiteral("Erreur: ") + diagnosis).size() == 1)
            << journal().join(QLatin1Char('\n')).toStdString();
        const OperationSnapshot snap = window->backup().context()->snapshot();
        EXPECT_EQ(snap.phase, Phase::FAILED);
        EXPECT_EQ(snap.status, "Échec");
        // The password fields are emptied after a failure as well as after a success.
        EXPECT_TRUE(window->backup().tab()->password_edit->text().isEmpty());
    }
    // No container, whole or partial, is left behind.
    EXPECT_TRUE(QDir(path("out")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // A source and a destination whose paths hold "erreur" and "terminée" end as a success,
    // the cards at 100 % and completed.
    window->_clear_logs();
    MessageBoxSeam::reset();
    MessageBoxSeam::setRecording(true);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    // The names hold "erreur", "terminée", "préparation" and "vérification", so a phase or a
    // message picked by searching the text would go wrong here.
    fill_backup(path("erreur terminée"), path("erreur/préparation vérification.orxh"), PASSWORD,
                PASSWORD);
    run_backup();
    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[1].text, QStringLiteral("Sauvegarde terminée avec succès\n\nConteneur : ") +
                                 path("erreur/préparation vérification.orxh"));
    const OperationSnapshot snap = window->backup().context()->snapshot();
    EXPECT_EQ(snap.phase, Phase::COMPLETED);
    EXPECT_EQ(snap.progress_percent, 100);
    EXPECT_EQ(snap.status, "Sauvegarde terminée");
    EXPECT_EQ(window->backup().page()->progress_label->text(),
              QStringLiteral("Sauvegarde terminée"));
}

// A container that existed keeps its name; the box names the one written.
TEST_F(EndToEnd, TheBoxNamesTheContainerWritten) {
    write(path("src/a.txt"), "alpha");
    write(path("out/b.orxh"), "an older container");
    // Fixes the time that goes into the new name: 14:07:09.123 gives "_20240305_140709_123000",
    // the milliseconds being written as six digits.
    Clock::setNow(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123)));
    fill_backup(path("src"), path("out/b"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run_backup();
    const QString written = path("out/b_20240305_140709_123000.orxh");
    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 2U);
    // Two names appear: the container that was really written, and the one the user typed, with
    // the assurance that the older file was left alone.
    EXPECT_EQ(boxes[1].text,
              QStringLiteral("Sauvegarde terminée avec succès\n\nConteneur : ") + written +
                  QStringLiteral("\nUn fichier existait déjà sous le nom choisi (") +
                  path("out/b.orxh") + QStringLiteral(") : il n'a pas été modifié."));
    // Read back byte for byte, because the existence of the file would not show whether it had
    // been overwritten.
    EXPECT_EQ(read(path("out/b.orxh")), QByteArray("an older container"));
    EXPECT_TRUE(QFileInfo(written).isFile());
}

TEST_F(EndToEnd, FailedRestoresShowTheirMessageAndDiagnosis) {
    // The same container serves both cases: opened with a wrong password, and cut short with the
    // right one.
    const QString container = make_container(QByteArray(100000, 'x'));
    // A copy cut in the middle of its first frame.
    const QString truncated = path("cut.orxh");
    {
        QFile in(container);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray all = in.readAll();
        // Drops the last 200 bytes, so the file still begins like a valid container and the damage
        // is met only while it is being read.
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
         QStringLiteral("Fichier de sauvegarde invalide ou corrompu.\n\nDiagnostic : "
                        "conteneur tronqué : la dernière trame est incomplète.") +
             QStringLiteral("\n\nRécupérer ce qui peut l'être ? Les fichiers intacts seront "
                            "restaurés dans un nouveau dossier, sans les trames endommagées ; "
                            "les fichiers perdus seront listés."),
         QStringLiteral("Restauration echouee: Restauration echouee (raison backend: 'error')")},
    };
    for (const Case& c : cases) {
        window->_clear_logs();
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        // Ok accepts nothing: it closes the plain failure box, and in the damaged case it turns
        // down the offer to recover the intact files. One answer therefore fits both.
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        run_restore(c.container, path("restored"), c.pw);

        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U) << c.name;
        EXPECT_EQ(boxes[0].kind, QStringLiteral("critical")) << c.name;
        EXPECT_EQ(boxes[0].text, c.box) << c.name;
        EXPECT_TRUE(journal().contains(c.journal_line)) << c.name;
        EXPECT_TRUE(window->restore().tab()->btn_restore->isEnabled());

        const OperationSnapshot s = window->restore().current_restore()->context->snapshot();
        EXPECT_EQ(s.phase, Phase::FAILED) << c.name;
        EXPECT_EQ(s.success, false) << c.name;
        // The card shows only the first line of the box: section() with 0, 0 cuts at the first
        // line break, which gives "La restauration a échoué." in the first case.
        EXPECT_EQ(s.status, c.box.section(QLatin1Char('\n'), 0, 0).toStdString()) << c.name;
        // A failed restore moves no more data: no speed, no time left.
        const ProgressMetricsBar& card = *window->restore().page()->restore_progress_card;
        EXPECT_EQ(card._speed_value->text(), QStringLiteral("—")) << c.name;
        EXPECT_EQ(card._eta_value->text(), QStringLiteral("—")) << c.name;
        // The value is dereferenced on the next line, so an absent percent has to end the test
        // here.
        ASSERT_TRUE(s.progress_percent.has_value());
        EXPECT_LE(*s.progress_percent, 19) << c.name;
        // Nothing is left behind: no target, no staging folder.
        EXPECT_TRUE(QDir(path("restored"))
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty())
            << c.name;
    }
}

// A restore never writes into a folder that is already there, even an empty one.
TEST_F(EndToEnd, ExistingTargetIsRefused) {
    const QString container = make_container("small");
    // With the time fixed, the restore's folder name is known in advance: "c" from "c.orxh", then
    // "_20240305_140709_123000". The test can then create that folder first and force the
    // collision.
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
    // The folder that was in the way is still there and nothing was put into it.
    EXPECT_TRUE(QDir(target).isEmpty());
    // The identifier stops at the seconds, while the folder name for the same moment goes on with
    // six more digits.
    EXPECT_EQ(window->restore().current_restore()->operation_id, "restore-20240305140709");
}

TEST_F(EndToEnd, RestoreFormChecks) {
    struct Case {
        QString container, folder, pw;
        QString box;
    };
    const QString missing = path("none.orxh");
    // The checks run in the order container given, container present, folder, password. "~" is not
    // expanded, so the path is reported exactly as typed. The last two cases use the test's own
    // root folder as the container, because it exists and lets the form reach the later checks.
    // "/r" is never created, since every case stops before the engine is called.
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
        // The fields are filled by hand and the button clicked directly, because nothing starts
        // and there is no end to wait for.
        window->restore().tab()->backup_edit->setText(c.container);
        window->restore().tab()->restore_edit->setText(c.folder);
        window->restore().tab()->restore_password->setText(c.pw);
        window->restore().tab()->btn_restore->click();
        const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_FALSE(window->restore().restore_running());
        const QStringList lines = journal();
        // The container is logged before the checks, so the line is present even for a refused
        // form, with nothing after the colon when the field was empty.
        EXPECT_TRUE(lines.contains(QStringLiteral("[RESTORE] Fichier: ") + c.container));
        EXPECT_FALSE(lines.contains(QStringLiteral("[RESTORE] Appel de restore_backup...")));
    }
}

}  // namespace test_end_to_end
}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {
namespace test_end_to_end {

// A folder the user cannot read is missing from the container: the backup ends with
// warnings that name it, the card turns amber and the history keeps the count. Root
// reads everything, so a root run runs this case again as "nobody" over a folder that
// user can reach.
TEST_F(EndToEnd, AnUnreadableFolderMakesASuccessWithWarnings) {
    // For root the test becomes a launcher: it runs this same program again as another user and
    // judges the result. The child is not root, so it takes the other path and does not start a
    // further child.
    if (::geteuid() == 0) {
        // Deleted when this object goes out of scope, which happens after the child has ended.
        QTemporaryDir shared(QStringLiteral("/tmp/vdr-unprivileged-XXXXXX"));
        ASSERT_TRUE(shared.isValid());
        // QTemporaryDir makes a folder only its owner can enter, so without this the child could
        // not write in it.
        ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 0777), 0);
        QProcess child;
        // Starts from the current environment and changes only what is tied to root or to a
        // screen, so the program still finds what it needs to run.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Sends the child's temporary files and home folder to the shared folder, as those
        // inherited from root may be closed to it.
        env.insert(QStringLiteral("TMPDIR"), shared.path());
        env.insert(QStringLiteral("HOME"), shared.path());
        // Would still point at a folder that belongs to root's session.
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(shared.path());
        // Puts both output streams into one, so the single readAll() below returns everything to
        // show when a check fails.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Changes user and group and drops the extra groups, which could otherwise still give
        // access, then runs this test program with a filter that selects only this test.
        child.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                     QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=EndToEnd.AnUnreadableFolderMakesASuccess"
                                    "WithWarnings")});
        // Allows five minutes, since the child performs a whole backup.
        ASSERT_TRUE(child.waitForFinished(300000));
        const QString out = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        // The exit code is not enough: a filter that matches no test can also end with 0. The
        // count shows that the case really ran.
        EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
        // The rest is only for a user whose access can be refused; root would read the locked
        // folder and no warning would appear.
        return;
    }
    write(path("src/a.txt"), "alpha");
    write(path("src/private/secret.txt"), "hidden");
    const QByteArray locked = QFile::encodeName(path("src/private"));
    // Takes away every permission, so the engine can see the folder in its parent but cannot list
    // what it holds.
    ASSERT_EQ(::chmod(locked.constData(), 0), 0);
    fill_backup(path("src"), path("out/b.orxh"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    run_backup();
    // Gives the access back as soon as the backup has ended and before the checks, because a
    // failing ASSERT would leave the test with a folder that cannot be cleaned up.
    ASSERT_EQ(::chmod(locked.constData(), 0700), 0);

    const std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[1].kind, QStringLiteral("warning"));
    // The unread folder is counted and named, but not the file inside it, which the engine had no
    // means of seeing.
    EXPECT_EQ(boxes[1].text,
              QStringLiteral("Sauvegarde terminée avec avertissements\n\nConteneur : ") +
                  path("out/b.orxh") +
                  QStringLiteral("\n\n1 dossier non lu : son contenu n'est pas sauvegardé\n\n"
                                 "Éléments concernés (aussi dans le journal) :\n") +
                  path("src/private"));
    EXPECT_TRUE(journal().contains(QStringLiteral("[BACKUP] Dossier non lu (contenu non "
                                                  "sauvegardé): ") +
                                   path("src/private")));
    const OperationSnapshot snap = window->backup().context()->snapshot();
    EXPECT_EQ(snap.phase, Phase::COMPLETED);
    EXPECT_EQ(snap.severity, Severity::WARNING);

    QFile history(path("backups.json"));
    ASSERT_TRUE(history.open(QIODevice::ReadOnly));
    const auto records = nlohmann::json::parse(history.readAll().toStdString());
    ASSERT_EQ(records.size(), 1U);
    // The default of 0 turns an absent key into a failed comparison instead of an exception.
    EXPECT_EQ(records.begin()->value("folders_not_read", 0), 1);
    // A count of zero is left out of the record, not stored as 0.
    EXPECT_FALSE(records.begin()->contains("files_not_read"));
}

// Hands made-up reports to the handler that runs at the end of a backup, with no engine involved,
// so the wording for many, one and no files left out can be checked exactly.
TEST_F(EndToEnd, WhatABackupLeftOutMakesASuccessWithWarnings) {
    (void)window->backup()._new_context("backup-1");
    vdr::BackupReport report;
    report.result = {true, "ok"};
    report.container_path = "/d/b.orxh";
    // 21 is one more than the box lists, so the shortened form is used: f0 to f19 are shown and
    // f20 is replaced by "…".
    for (int i = 0; i < 21; ++i) report.files_not_archived.push_back("/src/f" + std::to_string(i));
    report.folders_not_read = {"/src/private"};
    // Two of the three folders fall under the same rule, so the box counts 3 folders but names
    // only two rules, ".git" and "build".
    report.excluded_folders = {"/src/.git", "/src/a/.git", "/src/build"};
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    window->backup()._on_backup_finished(report);

    std::vector<ShownBox> boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 1U);
    QString expected = QStringLiteral(
        "Sauvegarde terminée avec avertissements\n\nConteneur : /d/b.orxh\n\n"
        "21 fichiers non lus : non sauvegardés\n"
        "1 dossier non lu : son contenu n'est pas sauvegardé\n"
        "3 dossiers laissés de côté par les règles d'exclusion (« .git », « build »)\n\n"
        "Les 20 premiers (tous sont dans le journal) :");
    // The unread files come first and already fill the 20 places, so the unread and excluded
    // folders appear in the counts but not in this list.
    for (int i = 0; i < 20; ++i) expected += QStringLiteral("\n/src/f%1").arg(i);
    expected += QStringLiteral("\n…");
    EXPECT_EQ(boxes[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(boxes[0].text, expected);

    // Every path in the journal, the card amber.
    const QStringList lines = journal();
    // The journal has no such limit: f20, cut from the box, must be there too.
    for (const std::string& f : report.files_not_archived)
        EXPECT_TRUE(lines.contains(QStringLiteral("[BACKUP] Fichier non sauvegardé: ") +
                                   QString::fromStdString(f)));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[BACKUP] Dossier non lu (contenu non sauvegardé): /src/private")));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("[BACKUP] Dossier exclu (règle « build »): /src/build")));
    const OperationSnapshot snap = window->backup().context()->snapshot();
    EXPECT_EQ(snap.phase, Phase::COMPLETED);
    EXPECT_EQ(snap.severity, Severity::WARNING);
    // Compares the complete style, so a change of size or weight breaks this check as well as a
    // change of colour. The colour itself is looked up in the theme.
    EXPECT_EQ(
        window->backup().page()->summary_card->_status_value->styleSheet(),
        QStringLiteral("color: %1; font-size: 13px; font-weight: 700;").arg(color("warning")));

    // One file only: singular words; the next backup's box is a plain one again.
    struct Case {
        std::vector<std::string> files;
        QString kind;
        QString text;
    };
    // The second case has nothing left out and must give an information box with no trace of the
    // warnings that came before it.
    const std::vector<Case> cases = {
        {{"/src/one"},
         QStringLiteral("warning"),
         QStringLiteral("Sauvegarde terminée avec avertissements\n\nConteneur : /d/c.orxh\n\n"
                        "1 fichier non lu : non sauvegardé\n\nÉléments concernés (aussi dans le "
                        "journal) :\n/src/one")},
        {{},
         QStringLiteral("information"),
         QStringLiteral("Sauvegarde terminée avec succès\n\nConteneur : /d/c.orxh")},
    };
    for (const Case& c : cases) {
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
        (void)window->backup()._new_context("backup-2");
        // A fresh report with no folder lists, so only the files of the case can cause a warning.
        vdr::BackupReport next;
        next.result = {true, "ok"};
        next.container_path = "/d/c.orxh";
        next.files_not_archived = c.files;
        window->backup()._on_backup_finished(next);
        boxes = MessageBoxSeam::shown();
        ASSERT_EQ(boxes.size(), 1U);
        EXPECT_EQ(boxes[0].kind, c.kind);
        EXPECT_EQ(boxes[0].text, c.text);
    }
}

// Closing cancels the operation, which may still have ended first: either way the
// window closes, and what is on disk is whole or absent, never partial.
TEST_F(EndToEnd, ClosingDuringABackupLeavesAWholeContainerOrNone) {
    write(path("src/a.txt"), "alpha");
    write(path("src/b.bin"), QByteArray(300000, 'b'));
    // The window must be visible first, since its disappearance is how the test knows that the
    // close went through.
    window->show();
    fill_backup(path("src"), path("out/b.orxh"), PASSWORD, PASSWORD);
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // internal disk
    window->backup().tab()->btn_backup->click();
    // If nothing were running, close() would succeed at once and the steps below would test
    // nothing.
    ASSERT_TRUE(window->backup().backup_running());

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // cancel and close
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);   // the outcome, if it ended first
    // The first request is refused while the backup runs. The window stays visible, the
    // cancellation goes on in the background, and the window closes by itself once the operation
    // has ended.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->backup().backup_running());
    // The name used while the container is being written; it must be gone whether the backup was
    // completed or cancelled.
    EXPECT_FALSE(QFileInfo::exists(path("out/b.orxh.tmp")));
    const Phase phase = window->backup().context()->snapshot().phase.value();
    // The cancellation races with the end of a small backup, so both outcomes are accepted, and
    // each must match the disk: completed means a container that passes verification, cancelled
    // means no file at all.
    if (phase == Phase::COMPLETED) {
        vdr::BackupCore verifier;
        EXPECT_TRUE(
            verifier.verify_backup_ex(path("out/b.orxh").toStdString(), PASSWORD.toStdString())
                .ok());
    } else {
        EXPECT_EQ(phase, Phase::CANCELLED);
        EXPECT_FALSE(QFileInfo::exists(path("out/b.orxh")));
    }
}

TEST_F(EndToEnd, ClosingDuringARestoreLeavesAWholeFolderOrNone) {
    const QString container = make_container("small");
    window->show();
    window->restore().tab()->backup_edit->setText(container);
    window->restore().tab()->restore_edit->setText(path("restored"));
    window->restore().tab()->restore_password->setText(PASSWORD);
    window->restore().tab()->btn_restore->click();
    // The close has to meet a running restore, otherwise the refusal expected below would not
    // happen.
    ASSERT_TRUE(window->restore().restore_running());

    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(wait_until([&] { return !window->isVisible(); }));
    EXPECT_FALSE(window->restore().restore_running());
    // Hidden entries are included so that a staging folder left behind would be seen.
    const QStringList left =
        QDir(path("restored")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const Phase phase = window->restore().current_restore()->context->snapshot().phase.value();
    if (phase == Phase::COMPLETED) {
        ASSERT_EQ(left.size(), 1);
        // The container was made from one file, so a whole restore contains exactly one.
        EXPECT_EQ(files_below(path("restored/") + left[0]).size(), 1U);
    } else {
        EXPECT_EQ(phase, Phase::CANCELLED);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }
}

}  // namespace test_end_to_end
}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {
namespace test_end_to_end {

// The engine's own reports give the figures: no speed before one second of measure,
// the percent never lower than before, and a new backup's tiles start empty.
TEST_F(EndToEnd, EngineReportsGiveSpeedTimeLeftAndAPercentThatNeverFalls) {
    // A reference to the context the controller now holds, so the effect of each handler called
    // below can be read from it directly.
    OperationContext& ctx = window->backup()._new_context("backup-1");
    const QDateTime t0(QDate(2024, 3, 5), QTime(14, 7, 9));
    window->backup()._on_backup_phase(Phase::ENCRYPTING, QStringLiteral("Sauvegarde en cours"));
    // The engine has sent no figures yet, so the status names the key derivation and not the text
    // that came with the phase. That text takes over with the first report.
    EXPECT_EQ(ctx.status, "Dérivation de la clé…");
    EXPECT_EQ(ctx.remaining_time, std::nullopt);

    // One report and what must be visible after it: at_ms counts from t0, percent is what the
    // engine says and shown_percent what the user sees.
    struct Step {
        int at_ms;
        int percent;
        std::int64_t processed;
        int shown_percent;
        std::optional<double> speed;
        std::optional<double> remaining;
        const char* speed_text;
    };
    constexpr std::int64_t total = 1'000'000'000;
    // The 25 % reported after 27 % is ignored and 27 stays. The last report comes 1 s after the
    // first: 470,000,000 - 270,000,000 gives 200,000,000 bytes per second. 530,000,000 bytes then
    // remain, which is 2.65 s at that speed, and the figure expected is 2.0. The text divides by
    // 1,048,576, hence 190.7.
    const std::vector<Step> steps = {
        {0, 27, 270'000'000, 27, std::nullopt, std::nullopt, "—"},
        // Half a second is not a measure yet.
        {500, 25, 300'000'000, 27, std::nullopt, std::nullopt, "—"},
        // 200 MB in 1 s: 200 MB/s, 600 MB left.
        {1000, 48, 470'000'000, 48, 200'000'000.0, 2.0, "190.7 Mo/s"},
    };
    for (const Step& s : steps) {
        // The clock is set before the report is delivered, because the speed is worked out from
        // the time at which each report arrives.
        Clock::setNow(t0.addMSecs(s.at_ms));
        vdr::OperationProgress p;
        p.percent = s.percent;
        p.processed_bytes = s.processed;
        p.total_bytes = total;
        window->backup()._on_backup_progress_snapshot(p);
        EXPECT_EQ(ctx.progress_percent, s.shown_percent) << s.at_ms;
        EXPECT_EQ(window->backup().page()->progress_bar->value(), s.shown_percent) << s.at_ms;
        EXPECT_EQ(ctx.instant_speed, s.speed) << s.at_ms;
        EXPECT_EQ(ctx.remaining_time, s.remaining) << s.at_ms;
        EXPECT_EQ(ctx.status, "Sauvegarde en cours");
        EXPECT_EQ(window->backup().page()->progress_card->_speed_value->text(),
                  QString::fromUtf8(s.speed_text))
            << s.at_ms;
    }
    // The worker's own percent cannot pull it back either.
    window->backup()._on_backup_progress(0);
    EXPECT_EQ(ctx.progress_percent, 48);

    // A new context: the summary's tiles start empty.
    window->backup().page()->summary_card->bind_context(window->backup().context());
    window->backup().page()->summary_card->bind_context(
        std::make_shared<OperationContext>("backup-2", OperationType::BACKUP));
    EXPECT_EQ(window->backup().page()->summary_card->_data_value->text(), QStringLiteral("—"));
}

}  // namespace test_end_to_end
}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {
namespace test_end_to_end {

// A restore's card from its start to its outcome, driven by the engine's reports
// alone: nothing is estimated while the engine is silent.
TEST_F(EndToEnd, RestoreCardShowsTheEngineFiguresThenTheOutcome) {
    const QDateTime t0(QDate(2024, 3, 5), QTime(14, 7, 9));
    // 1000 is also the total used in the reports below and the byte count the card must end on.
    RestoreController::RestoreRun& run = window->restore()._new_restore_run("restore-1", 1000);
    // The test builds the context itself and binds it to the card, so the handlers can be called
    // directly without a container or a worker.
    run.context = std::make_shared<OperationContext>("restore-1", OperationType::RESTORE);
    window->restore().page()->restore_progress_card->bind_context(run.context);
    const ProgressMetricsBar& card = *window->restore().page()->restore_progress_card;

    // Before the first report the percent is 0 and the byte count is absent, not zero. The time
    // left reads "En attente", unlike the dash a failed restore shows.
    run._show(window->restore(), 0, QStringLiteral("Dérivation de la clé…"));
    EXPECT_EQ(run.context->status, "Dérivation de la clé…");
    EXPECT_EQ(run.context->progress_percent, 0);
    EXPECT_FALSE(run.context->bytes_processed.has_value());
    EXPECT_EQ(card._speed_value->text(), QStringLiteral("—"));
    EXPECT_EQ(card._eta_value->text(), QStringLiteral("En attente"));

    // Reports: at (ms), percent, bytes -> percent shown, speed known.
    struct Step {
        int at_ms;
        int percent;
        std::int64_t bytes;
        int shown;
        bool speed;
    };
    // The third report says 25 % after 30 %, so 30 stays; it comes 2 s after the first, enough for
    // a speed. The fourth brings no new bytes, 600 again, and the speed must still be there.
    const std::vector<Step> steps = {
        {0, 20, 200, 20, false},
        {500, 30, 300, 30, false},  // half a second of measure: no speed yet
        {2000, 25, 600, 30, true},  // the percent never goes down
        {3000, 60, 600, 60, true},
    };
    for (const Step& st : steps) {
        Clock::setNow(t0.addMSecs(st.at_ms));
        vdr::OperationProgress report;
        report.percent = st.percent;
        report.processed_bytes = st.bytes;
        report.total_bytes = 1000;
        report.files_processed = 4;
        run._on_progress(window->restore(), report);
        // The status quotes the percent shown, not the one reported: at 2000 ms the report says 25
        // and the text says "(30 %)".
        EXPECT_EQ(run.context->status,
                  "Extraction en cours... (" + std::to_string(st.shown) + " %)")
            << st.at_ms;
        EXPECT_EQ(run.context->progress_percent, st.shown) << st.at_ms;
        // The bytes are taken as reported; only the percent is kept from falling.
        EXPECT_EQ(run.context->bytes_processed, st.bytes) << st.at_ms;
        EXPECT_EQ(run.context->files_processed, 4) << st.at_ms;
        EXPECT_EQ(run.context->instant_speed.has_value(), st.speed) << st.at_ms;
    }
    // Reports never end a run, whatever their percent; only the finish handler called below does.
    EXPECT_TRUE(window->restore().restore_running());

    vdr::RestoreReport report;
    report.result = {true, "ok"};
    report.final_folder = path("restored/x").toStdString();
    MessageBoxSeam::setRecording(true);
    MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    // The run is still read after this call, so the controller has to keep it once it has ended
    // and not destroy it here.
    run._on_finished(window->restore(), report);
    EXPECT_FALSE(window->restore().restore_running());
    EXPECT_TRUE(window->restore().tab()->btn_restore->isEnabled());
    EXPECT_TRUE(run.context->is_frozen());
    EXPECT_EQ(run.context->status, "Restauration terminée");
    EXPECT_EQ(run.context->progress_percent, 100);
    // The last report stood at 600 bytes and 60 %; success brings both figures to their full
    // values.
    EXPECT_EQ(run.context->bytes_processed, 1000);
    EXPECT_EQ(run.context->remaining_time, 0.0);
    const QStringList lines = journal();
    const QStringList done = lines.filter(QStringLiteral("Restauration terminee avec succes: "));
    ASSERT_EQ(done.size(), 1);
    // The engine's answer is logged before the outcome told to the user, so the journal reads in
    // the order things happened.
    EXPECT_LT(lines.indexOf(QStringLiteral("[RESTORE] Retour: (True, 'ok')")),
              lines.indexOf(done[0]));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1U);
    EXPECT_EQ(MessageBoxSeam::shown()[0].kind, QStringLiteral("information"));
}

}  // namespace test_end_to_end
}  // namespace
}  // namespace vdr::ui
