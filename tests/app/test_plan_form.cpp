// Creating, changing and removing plans from the Plans page: the plans' own
// rules with their French refusals, the systemd user timer installed and
// removed through systemctl's stand-in, the password kept in the secret
// store, and a removal that asks first and keeps the containers.
#include <QFile>
#include <QMessageBox>

#include "test_plan_fixture.hpp"

namespace vdr::ui::test {
namespace {

// ---- refusals ----

struct Refusal {
    const char* label;
    // The defaults describe a plan that would be accepted, so a case sets just the field it is
    // about and the refusal can come from nothing else. Designated initialisers must follow the
    // order of these members.
    QString name = QStringLiteral("photos");
    // A placeholder, since the scratch folder has a new path in each test; expand() fills it in.
    QString source = QStringLiteral("{src}");
    QString dest = QStringLiteral("{dest}");
    int frequency = 0;  // index: manuel, toutes les heures, chaque jour, chaque semaine
    QString time = QStringLiteral("02:00");
    QString password = kPassword;
    QString confirm = kPassword;
    QString expected;
};

// Works on its own copy of the text and leaves a text without placeholders as it is. With root
// "/tmp/x", "{src}/sub" becomes "/tmp/x/src/sub" and "{root}/gone" becomes "/tmp/x/gone".
QString expand(QString text, const QString& root) {
    return text.replace(QStringLiteral("{src}"), root + QStringLiteral("/src"))
        .replace(QStringLiteral("{dest}"), root + QStringLiteral("/dest"))
        .replace(QStringLiteral("{root}"), root);
}

TEST_F(PlanPageTest, EveryRefusedInputSaysWhyInFrenchAndChangesNothing) {
    // A plan already saved, to meet a second one of its name.
    fill_new(QStringLiteral("docs"), source, dest);
    save();
    // Fatal, because the "name taken" case and the snapshots below depend on this plan being
    // there.
    ASSERT_EQ(book().entries.size(), 1u) << form_error().toStdString();
    // The snapshots are taken after "docs" is saved, so its own file, calls and password write are
    // not mistaken for effects of the refused inputs.
    const QByteArray plans_before = read(plans_file);
    const QStringList calls_before = systemctl_calls();
    const int writes_before = secrets->writes;

    // Several values sit right at a limit: "24:00" is the first time past 23:59, "onze-caract" has
    // 11 characters where 12 are needed, and the destination of two spaces must count as empty.
    // The two time cases pick a daily or weekly schedule, where the hour matters.
    const std::vector<Refusal> cases = {
        {.label = "slash in the name",
         .name = QStringLiteral("a/b"),
         .expected = QStringLiteral("Nom de plan refusé : le nom du plan contient « / ».")},
        {.label = "control character in the name",
         .name = QStringLiteral("a\tb"),
         .expected = QStringLiteral(
             "Nom de plan refusé : le nom du plan contient un caractère de contrôle.")},
        {.label = "empty name",
         .name = QString(),
         .expected = QStringLiteral("Nom de plan refusé : le nom du plan est vide.")},
        {.label = "name beginning with a dot",
         .name = QStringLiteral(".cache"),
         .expected = QStringLiteral("Nom de plan refusé : le nom du plan ne peut commencer ni "
                                    "par « . » ni par « - ».")},
        {.label = "no source",
         .source = QString(),
         .expected = QStringLiteral("Choisissez une source : un dossier, un fichier ou un motif.")},
        {.label = "no destination",
         .dest = QStringLiteral("  "),
         .expected = QStringLiteral("Choisissez le dossier de destination.")},
        {.label = "relative source",
         .source = QStringLiteral("src"),
         .expected = QStringLiteral("La source doit être un chemin absolu.")},
        {.label = "relative destination",
         .dest = QStringLiteral("dest"),
         .expected = QStringLiteral("La destination doit être un chemin absolu.")},
        {.label = "vanished source",
         .source = QStringLiteral("{root}/gone"),
         .expected = QStringLiteral("Source introuvable : {root}/gone.")},
        {.label = "destination not mounted",
         .dest = QStringLiteral("{root}/media/usb"),
         .expected = QStringLiteral("Le dossier de destination {root}/media/usb est introuvable "
                                    "(support non monté ?) ; créez-le ou branchez le support.")},
        {.label = "destination inside the source",
         .dest = QStringLiteral("{src}/sub"),
         .expected = QStringLiteral("Le dossier de destination {src}/sub est à l'intérieur de "
                                    "la source {src} : chaque sauvegarde contiendrait les "
                                    "précédentes.")},
        {.label = "hour out of range",
         .frequency = 2,
         .time = QStringLiteral("24:00"),
         .expected =
             QStringLiteral("Heure invalide : « 24:00 » (HH:MM attendu, de 00:00 à 23:59).")},
        {.label = "time without a colon",
         .frequency = 3,
         .time = QStringLiteral("7h30"),
         .expected =
             QStringLiteral("Heure invalide : « 7h30 » (HH:MM attendu, de 00:00 à 23:59).")},
        {.label = "no password",
         .password = QString(),
         .confirm = QString(),
         .expected = QStringLiteral("Veuillez saisir un mot de passe")},
        {.label = "confirmation differs",
         .confirm = kPassword + QStringLiteral("!"),
         .expected = QStringLiteral("Les mots de passe ne correspondent pas")},
        {.label = "password too short",
         .password = QStringLiteral("onze-caract"),
         .confirm = QStringLiteral("onze-caract"),
         .expected = QStringLiteral("Le mot de passe doit contenir au moins 12 caractères")},
        {.label = "name taken",
         .name = QStringLiteral("docs"),
         .expected = QStringLiteral("Le plan « docs » existe déjà ; rien n'a été modifié")},
    };
    // The cases share one page and run in turn, so each must leave the form closed for the next.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        fill_new(c.name, expand(c.source, root), expand(c.dest, root), c.password);
        // Must follow fill_new, which puts the same password in both fields and would overwrite a
        // differing confirmation.
        form()->confirm_edit->setText(c.confirm);
        form()->frequency->setCurrentIndex(c.frequency);
        form()->time_edit->setText(c.time);
        save();
        // The expected text goes through expand() as well, because some messages quote the paths.
        EXPECT_EQ(form_error(), expand(c.expected, root));
        // The form stays open, its password fields wiped.
        EXPECT_EQ(page->findChild<QStackedWidget*>(QStringLiteral("PlansStack"))->currentIndex(),
                  1);
        EXPECT_TRUE(form()->password_edit->text().isEmpty());
        EXPECT_TRUE(form()->confirm_edit->text().isEmpty());
        // Goes back to the list, so that the next fill_new opens a new form.
        find<QPushButton>("PlanCancelButton")->click();
    }
    // Checked once after the loop: a trace left by any of the cases would show here, since file,
    // log and counter are compared with their state before the first one.
    EXPECT_EQ(read(plans_file), plans_before);
    EXPECT_EQ(systemctl_calls(), calls_before);
    EXPECT_EQ(secrets->writes, writes_before);
    // This path is the scratch folder's own media folder, parent of the destination that is "not
    // mounted". Creating it would hide a missing medium and send the backups to the local disk.
    EXPECT_FALSE(QFile::exists(dest + QStringLiteral("/../media")));
    // "photos" is the default name of the cases, so a timer installed in spite of a refusal would
    // most likely bear it.
    EXPECT_FALSE(QFile::exists(units + QStringLiteral("/veldran-plan@photos.timer")));
}

// ---- creating ----

TEST_F(PlanPageTest, AWeeklyPlanIsSavedWithItsTimerAndItsPasswordInTheSecretStore) {
    // Fills the form field by field instead of through fill_new, because source and destination
    // are to come from the browse buttons.
    find<QPushButton>("NewPlanButton")->click();
    form()->name_edit->setText(QStringLiteral("photos"));
    // Source and destination through the window's file dialogs.
    FileDialog::setNextDirName(source);
    // The dialog's answer is queued before the click, since the click handler asks for it at once.
    find<QPushButton>("PlanBrowseSourceFolder")->click();
    ASSERT_TRUE(FileDialog::lastRequest().has_value());
    EXPECT_EQ(FileDialog::lastRequest()->kind, FileDialog::Kind::ExistingDirectory);
    // The trailing slash is deliberate: the saved destination is expected without it.
    FileDialog::setNextDirName(dest + QStringLiteral("/"));
    find<QPushButton>("PlanBrowseDest")->click();
    EXPECT_EQ(form()->source_edit->text(), source);
    form()->default_excludes->setChecked(false);
    // Two patterns should come out of this: blank lines are dropped and the spaces around "cache/"
    // trimmed, while its own trailing slash stays.
    form()->excludes_edit->setPlainText(QStringLiteral("*.tmp\n\n  cache/  \n"));
    form()->frequency->setCurrentIndex(3);
    // Weekdays count from Monday as 0, so 2 is Wednesday, as the "Wed" in the timer and "mercredi"
    // in the status confirm.
    form()->weekday->setCurrentIndex(2);
    form()->time_edit->setText(QStringLiteral("21:30"));
    form()->keep_last->setValue(5);
    form()->keep_monthly->setValue(12);
    EXPECT_TRUE(form()->verify_after->isChecked());  // on unless unticked
    form()->verify_after->setChecked(false);
    form()->password_edit->setText(kPassword);
    form()->confirm_edit->setText(kPassword);
    save();
    // An empty form error is how the tests recognise a save that went through; stopping here keeps
    // one refusal from causing a string of later failures.
    ASSERT_EQ(form_error(), QString());

    const pl::PlanBook b = book();
    ASSERT_EQ(b.entries.size(), 1u);
    const pl::Plan& p = b.entries[0].plan;
    EXPECT_EQ(p.name, "photos");
    EXPECT_EQ(p.source, source.toStdString());
    EXPECT_EQ(p.destination, dest.toStdString());  // the trailing "/" gone
    EXPECT_FALSE(p.default_excludes);
    EXPECT_EQ(p.excludes, (std::vector<std::string>{"*.tmp", "cache/"}));
    EXPECT_EQ(p.schedule.frequency, pl::Frequency::Weekly);
    EXPECT_EQ(p.schedule.weekday, 2);
    EXPECT_EQ(p.schedule.hour, 21);
    EXPECT_EQ(p.schedule.minute, 30);
    EXPECT_EQ(p.retention.keep_last, 5);
    EXPECT_EQ(p.retention.keep_monthly, 12);
    EXPECT_FALSE(p.verify_after);
    EXPECT_EQ(p.created_at, kPlanNow);

    // The password in the store, nowhere in the plans file.
    EXPECT_EQ(secrets->kept["photos"], kPassword.toStdString());
    // Searches the raw bytes of the file, so the password would be found under whatever key it was
    // stored.
    EXPECT_FALSE(read(plans_file).contains(kPassword.toUtf8()));
    // The destination is marked as the plan's; the timer installed and switched on.
    EXPECT_TRUE(QFile::exists(dest + QStringLiteral("/.veldran-destination")));
    // The plan's name follows the @ in the unit's name, which gives each plan a timer of its own,
    // while the service file read below is a template without a plan's name.
    const QByteArray timer = read(units + QStringLiteral("/veldran-plan@photos.timer"));
    EXPECT_TRUE(timer.contains("OnCalendar=Wed *-*-* 21:30:00\n")) << timer.toStdString();
    // Lets systemd catch up on a run that fell due while the machine was off.
    EXPECT_TRUE(timer.contains("Persistent=true\n"));
    EXPECT_TRUE(read(units + QStringLiteral("/veldran-plan@.service"))
                    .contains("/opt/veldran/bin/veldran-cli"));
    // The whole list is compared, so an extra call fails too. The reload has to come first:
    // systemd must read the new unit files before it can enable the timer.
    EXPECT_EQ(systemctl_calls(), (QStringList{QStringLiteral("--user daemon-reload"),
                                              QStringLiteral("--user enable --now "
                                                             "veldran-plan@photos.timer")}));

    EXPECT_EQ(status(), QStringLiteral("Plan « photos » enregistré. Planification active : "
                                       "veldran-plan@photos.timer (chaque mercredi à 21:30)."));
    ASSERT_EQ(page->table()->rowCount(), 1);
    EXPECT_EQ(page->table()->item(0, 1)->text(), QStringLiteral("chaque mercredi à 21:30"));
    // The clock stands at Tuesday 00:00 UTC. One day (86400 s) leads to Wednesday, and 21 h 30 min
    // (77400 s) to the planned time, so the next run falls on 2025-12-17 at 21:30 UTC.
    EXPECT_EQ(page->table()->item(0, 3)->text(),
              QDateTime::fromSecsSinceEpoch(kPlanNow + 86400 + 21 * 3600 + 30 * 60)
                  .toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

TEST_F(PlanPageTest, ASourceFileOrPatternIsAcceptedAndAManualPlanInstallsNoTimer) {
    // The source is left empty here and filled by the file dialog below.
    fill_new(QStringLiteral("notes"), QString(), dest);
    FileDialog::setNextFileName(source + QStringLiteral("/a.txt"));
    find<QPushButton>("PlanBrowseSourceFile")->click();
    ASSERT_TRUE(FileDialog::lastRequest().has_value());
    EXPECT_EQ(FileDialog::lastRequest()->kind, FileDialog::Kind::OpenFile);
    save();
    ASSERT_EQ(form_error(), QString());
    // No file bears this literal name, yet it is accepted as a pattern, unlike the missing plain
    // path among the refusals; a.txt matches it.
    fill_new(QStringLiteral("texts"), source + QStringLiteral("/*.txt"), dest);
    save();
    ASSERT_EQ(form_error(), QString());
    const pl::PlanBook b = book();
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].plan.source, (source + QStringLiteral("/a.txt")).toStdString());
    EXPECT_EQ(b.entries[1].plan.source, (source + QStringLiteral("/*.txt")).toStdString());
    // Without a timer the message ends after the first sentence and says nothing of a schedule.
    EXPECT_EQ(status(), QStringLiteral("Plan « texts » enregistré."));
    // Not even a reload is expected, and the unit folder must not be created for plans that need
    // no unit.
    EXPECT_TRUE(systemctl_calls().isEmpty());
    EXPECT_FALSE(QFile::exists(units));
}

TEST_F(PlanPageTest, ASystemdThatRefusesTheTimerIsSaidAndThePlanStaysSaved) {
    // Replaces the script written by SetUp; the page finds the new one at the same path when it
    // saves.
    fake_systemctl(1, QStringLiteral("Failed to connect to bus: No medium found"));
    fill_new(QStringLiteral("docs"), source, dest);
    form()->frequency->setCurrentIndex(2);
    form()->time_edit->setText(QStringLiteral("03:15"));
    save();
    // A failing timer is reported as a warning in the status line and not as a refusal in the
    // form, because the plan itself is already written.
    ASSERT_EQ(form_error(), QString());
    EXPECT_EQ(book().entries.size(), 1u);
    // What systemctl printed on standard error is quoted without its line end, and the message
    // says where the units were written, since the files are there even though systemd did not
    // enable the timer.
    EXPECT_EQ(status(),
              QStringLiteral("Plan « docs » enregistré. Avertissement : Unités écrites dans ") +
                  units +
                  QStringLiteral(", mais systemd (systemctl --user) n'a pas activé "
                                 "veldran-plan@docs.timer : Failed to connect to bus: No medium "
                                 "found."));
}

TEST_F(PlanPageTest, WithoutASecretStoreThePlanIsSavedAndThePasswordKeptNowhere) {
    // Set after the page was built; it takes effect because page and fixture share the same store
    // object.
    secrets->answer = pl::SecretStatus::Unavailable;
    fill_new(QStringLiteral("docs"), source, dest);
    save();
    ASSERT_EQ(form_error(), QString());
    EXPECT_EQ(book().entries.size(), 1u);
    // The store in memory keeps nothing when it refuses, so the real proof is the search through
    // the files below.
    EXPECT_TRUE(secrets->kept.empty());
    EXPECT_EQ(status(), QStringLiteral(
                            "Plan « docs » enregistré. Avertissement : Aucun trousseau de secrets "
                            "ne répond : le mot de passe du plan « docs » ne peut pas être lu ; le "
                            "mot de passe n'est conservé nulle part : il sera demandé à chaque "
                            "« Lancer maintenant » et les exécutions planifiées seront "
                            "refusées."));
    // The fixture puts the plans file, history, units, locks, destination and systemctl log under
    // root, so the search would also catch a password passed on a command line or written to a
    // unit.
    const auto files = files_below(root);
    for (const auto& [path, content] : files)
        EXPECT_FALSE(content.contains(kPassword.toUtf8())) << path.toStdString();
}

TEST_F(PlanPageTest, APlansFileEditedIntoNonsenseIsKeptAsideAndSaid) {
    // The array and the outer object are not closed, so this is not valid JSON. It is written
    // after the page was built, and the damage is therefore met by an open page that goes on to
    // save.
    write(plans_file, "{\"version\": 1, \"plans\": [{\"name\": 42}");
    fill_new(QStringLiteral("docs"), source, dest);
    save();
    ASSERT_EQ(form_error(), QString());
    // The suffix is the fixed clock's time written as date and time, which makes the name
    // predictable.
    const QString aside = plans_file + QStringLiteral(".damaged-20251216_000000");
    // The damaged file must survive byte for byte, so that its owner can still repair it by hand.
    EXPECT_EQ(read(aside), "{\"version\": 1, \"plans\": [{\"name\": 42}");
    // Only the beginning and the end are compared; the reason in parentheses between them is left
    // open.
    EXPECT_TRUE(status().startsWith(QStringLiteral("Le fichier des plans ") + plans_file +
                                    QStringLiteral(" était illisible (")))
        << status().toStdString();
    EXPECT_TRUE(status().endsWith(QStringLiteral(") ; il a été conservé sous ") + aside +
                                  QStringLiteral(" et la liste des plans repart de zéro. Plan "
                                                 "« docs » enregistré.")))
        << status().toStdString();
    // The new file holds "docs" alone: nothing was carried over from the damaged one.
    EXPECT_EQ(book().entries.size(), 1u);
}

// ---- changing ----

TEST_F(PlanPageTest, EditingKeepsTheNameTheStateAndThePasswordAndManualRemovesTheTimer) {
    fill_new(QStringLiteral("docs"), source, dest);
    // Index 1 is the hourly schedule, so a timer gets installed that the later change to manual
    // has to remove.
    form()->frequency->setCurrentIndex(1);
    form()->time_edit->setText(QStringLiteral("00:20"));
    save();
    ASSERT_EQ(form_error(), QString());
    // Without this check, the timer's absence at the end could also mean that it was never
    // installed.
    ASSERT_TRUE(QFile::exists(units + QStringLiteral("/veldran-plan@docs.timer")));
    // Writes a success straight into the plans file, as if a run had ended ten minutes earlier, to
    // see whether an edit of the plan keeps its state. The entry is used unchecked, which relies
    // on the save above.
    pl::PlanStore(plans_file.toStdString(), &clock).update([](pl::PlanBook& b) {
        b.find("docs")->state.last_success =
            pl::RunSuccess{kPlanNow - 600, "/d/docs_x.orxh", 10, 1, true};
        return true;
    });
    // The file was changed without the page's knowledge, so the page has to read it again.
    page->refresh();
    const int writes = secrets->writes;
    // Moves the clock on by an hour, so that a created_at renewed by the edit would differ from
    // kPlanNow and be noticed.
    clock.advance(3600);

    select(QStringLiteral("docs"));
    find<QPushButton>("EditPlanButton")->click();
    EXPECT_TRUE(form()->editing());
    // The timer and the stored password are filed under the plan's name; a rename here would leave
    // both behind under the old one.
    EXPECT_TRUE(form()->name_edit->isReadOnly());
    EXPECT_EQ(form()->source_edit->text(), source);
    EXPECT_EQ(form()->frequency->currentIndex(), 1);
    EXPECT_EQ(form()->time_edit->text(), QStringLiteral("00:20"));
    // The stored password is not brought back into the form; empty fields stand for "keep it".
    EXPECT_TRUE(form()->password_edit->text().isEmpty());
    form()->frequency->setCurrentIndex(0);
    form()->keep_daily->setValue(7);
    save();
    ASSERT_EQ(form_error(), QString());

    const pl::PlanBook b = book();
    ASSERT_EQ(b.entries.size(), 1u);
    EXPECT_EQ(b.entries[0].plan.schedule.frequency, pl::Frequency::Manual);
    EXPECT_EQ(b.entries[0].plan.retention.keep_daily, 7);
    // Still the first save's time, although the clock has moved on since.
    EXPECT_EQ(b.entries[0].plan.created_at, kPlanNow);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(b.entries[0].state.last_success.has_value());
    EXPECT_EQ(b.entries[0].state.last_success->container, "/d/docs_x.orxh");
    EXPECT_EQ(secrets->writes, writes);  // empty password fields: the stored one stays
    EXPECT_EQ(secrets->kept["docs"], kPassword.toStdString());
    EXPECT_FALSE(QFile::exists(units + QStringLiteral("/veldran-plan@docs.timer")));
    // Looks for one line among several, as the log still holds the calls made when the timer was
    // installed.
    EXPECT_TRUE(
        systemctl_calls().contains(QStringLiteral("--user disable --now veldran-plan@docs.timer")));
    EXPECT_EQ(status(), QStringLiteral("Plan « docs » enregistré. Planification supprimée : "
                                       "veldran-plan@docs.timer."));

    // A password typed while editing replaces the stored one, under the same rules.
    select(QStringLiteral("docs"));
    // The successful save closed the form, so it is opened once more.
    find<QPushButton>("EditPlanButton")->click();
    // The confirmation stays empty and "short" is also under 12 characters, so two rules are
    // broken at once; the message expected shows that the mismatch is reported before the length.
    form()->password_edit->setText(QStringLiteral("short"));
    save();
    EXPECT_EQ(form_error(), QStringLiteral("Les mots de passe ne correspondent pas"));
    // The refused save left the form open with its password fields wiped, so both are typed again.
    form()->password_edit->setText(QStringLiteral("another long password"));
    form()->confirm_edit->setText(QStringLiteral("another long password"));
    save();
    ASSERT_EQ(form_error(), QString());
    EXPECT_EQ(secrets->kept["docs"], "another long password");
}

// ---- removing ----

TEST_F(PlanPageTest, RemovingAsksFirstThenRemovesThePlanItsTimerAndItsPasswordButNoContainer) {
    fill_new(QStringLiteral("docs"), source, dest);
    form()->frequency->setCurrentIndex(2);
    save();
    ASSERT_EQ(form_error(), QString());
    // Named like a container of this plan, so a removal that cleaned up by name would hit it. The
    // content need not be a real container, since just its survival is checked.
    write(dest + QStringLiteral("/docs_20251215_020000.orxh"), "a container");
    // Taken after the timer was installed, so that a cancelled removal can be shown to add no
    // call.
    const int calls = static_cast<int>(systemctl_calls().size());

    // "Annuler": nothing changes.
    select(QStringLiteral("docs"));
    // Queued before the click, because the box takes its answer as soon as it opens.
    MessageBoxSeam::setNextAnswer(QMessageBox::Cancel);
    find<QPushButton>("RemovePlanButton")->click();
    auto shown = MessageBoxSeam::shown();
    // Exactly one box since SetUp began recording: saving the plan asked nothing, and the removal
    // asks once.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              QStringLiteral("Supprimer le plan « docs » ? Sa planification et son mot de passe "
                             "enregistré sont supprimés ; ses conteneurs sont conservés dans ") +
                  dest + QStringLiteral("."));
    EXPECT_EQ(shown[0].buttons,
              (QStringList{QStringLiteral("Annuler"), QStringLiteral("Continuer")}));
    EXPECT_EQ(book().entries.size(), 1u);
    EXPECT_EQ(systemctl_calls().size(), calls);
    // The store logs even an erase that finds nothing, so an empty list means that none was
    // attempted.
    EXPECT_TRUE(secrets->erased.empty());

    // "Continuer": the plan goes, its containers stay.
    MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
    // The plan is not selected again: a cancelled removal must leave the selection as it was.
    find<QPushButton>("RemovePlanButton")->click();
    EXPECT_TRUE(book().entries.empty());
    EXPECT_EQ(page->table()->rowCount(), 0);
    EXPECT_FALSE(QFile::exists(units + QStringLiteral("/veldran-plan@docs.timer")));
    // The plan was not edited before, so this call can come from the removal alone.
    EXPECT_TRUE(
        systemctl_calls().contains(QStringLiteral("--user disable --now veldran-plan@docs.timer")));
    // The whole list is compared, so a second erase or one under another name fails as well.
    EXPECT_EQ(secrets->erased, (std::vector<std::string>{"docs"}));
    EXPECT_EQ(read(dest + QStringLiteral("/docs_20251215_020000.orxh")), "a container");
    EXPECT_EQ(status(), QStringLiteral("Plan « docs » supprimé ; ses conteneurs restent dans ") +
                            dest + QStringLiteral("."));
}

TEST_F(PlanPageTest, ButtonsWithoutASelectionAskForOne) {
    // No plan exists and no row is selected, so each button must stop at the hint before it opens
    // a form, a box or a run.
    for (const char* name : {"EditPlanButton", "RemovePlanButton", "RunPlanButton"}) {
        SCOPED_TRACE(name);
        find<QPushButton>(name)->click();
        EXPECT_EQ(status(), QStringLiteral("Choisissez un plan dans la liste."));
    }
    // Shows that the remove button looks for a selection before it asks for confirmation.
    EXPECT_TRUE(MessageBoxSeam::shown().empty());
}

}  // namespace
}  // namespace vdr::ui::test
