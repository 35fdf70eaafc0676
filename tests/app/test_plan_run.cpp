// "Lancer maintenant" on the real engine: the run leaves the user-interface
// thread free, takes the password from the secret store or, where none
// answers, from the person for that run only, and a password that does not
// open the plan's newest container writes nothing.
#include <QSignalSpy>
#include <QTimer>

#include "plans/plan_password_dialog.hpp"
#include "test_plan_fixture.hpp"
#include "veldran/front_end.hpp"

namespace vdr::ui::test {
namespace {

// Every page test here starts from one saved and selected plan, clicks the page's buttons, then
// compares what the page says with what is on disk: the containers, the plan book and the history.
// Runs end through the event loop, so run() hides the click and the wait, while tests that look at
// the page during a run hold their own signal spy. The fake secret store, the prepared answer to
// the password prompt and the test clock are the levers that steer a run. The password dialog is
// tested last, alone and without the page.
class PlanRunTest : public PlanPageTest {
  protected:
    // A manual plan "docs" saved through the form.
    void SetUp() override {
        PlanPageTest::SetUp();
        fill_new(QStringLiteral("docs"), source, dest);
        save();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no run starts on a plan
        // that was not saved.
        ASSERT_EQ(form_error(), QString());
        select(QStringLiteral("docs"));
    }

    // Clicks "Lancer maintenant" and waits for the outcome; false when the run
    // did not end within the time.
    [[nodiscard]] bool run(bool* succeeded = nullptr) {
        QSignalSpy finished(page.get(), &PlansPage::run_finished);
        find<QPushButton>("RunPlanButton")->click();
        // The password prompt is answered inside the click, so a declined run is already over
        // here; without this return the wait would last its full two minutes.
        if (!page->running()) return false;
        if (!finished.wait(120000)) return false;
        // The signal's second argument is the outcome. It is copied only when a run ended, so
        // callers preset their flag to the opposite of what they expect.
        if (succeeded != nullptr) *succeeded = finished.at(0).at(1).toBool();
        return true;
    }
};

TEST_F(PlanRunTest, AStoredPasswordRunsThePlanOffTheInterfaceThread) {
    QSignalSpy finished(page.get(), &PlansPage::run_finished);
    find<QPushButton>("RunPlanButton")->click();
    // The click returns at once: the outcome arrives later, through the event loop.
    EXPECT_TRUE(page->running());
    EXPECT_FALSE(page->run_button()->isEnabled());
    EXPECT_EQ(status(), QStringLiteral("Exécution du plan « docs »…"));
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_TRUE(finished.at(0).at(1).toBool());
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(page->run_button()->isEnabled());

    // The name joins the plan's name and the time of the run, known in advance because the tests
    // drive the clock.
    const QString container = QStringLiteral("docs_20251216_000000.orxh");
    ASSERT_EQ(containers(), QStringList{container});
    EXPECT_EQ(vdr::check_container_password((dest + "/" + container).toStdString(),
                                            kPassword.toStdString()),
              vdr::PasswordMatch::Matches);
    EXPECT_EQ(status(), QStringLiteral("Sauvegarde du plan « docs » terminée : ") + dest +
                            QStringLiteral("/") + container);
    const pl::PlanBook b = book();
    ASSERT_TRUE(b.entries[0].state.last_success.has_value());
    EXPECT_EQ(b.entries[0].state.last_success->container,
              (dest + QStringLiteral("/") + container).toStdString());
    EXPECT_EQ(page->table()->item(0, 4)->text(), QStringLiteral("à jour"));
    EXPECT_TRUE(read(root + QStringLiteral("/data/backups.json")).contains(container.toUtf8()));
}

TEST_F(PlanRunTest, WithoutASecretStoreThePasswordIsAskedForEachRunAndKeptNowhere) {
    secrets->answer = pl::SecretStatus::Unavailable;
    // Counted after SetUp, whose save may already have written to the store; only writes made by
    // the runs below matter.
    const int writes = secrets->writes;

    // Declined: nothing runs.
    next_password.reset();
    // Clicked directly because run() would just return false here, as it does for any click that
    // starts nothing.
    find<QPushButton>("RunPlanButton")->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].plan, QStringLiteral("docs"));
    EXPECT_EQ(asked[0].why, QStringLiteral("Aucun trousseau de secrets ne répond : le mot de "
                                           "passe du plan « docs » ne peut pas être lu"));
    EXPECT_FALSE(page->running());
    EXPECT_EQ(status(), QStringLiteral("Exécution du plan « docs » annulée : aucun mot de passe "
                                       "saisi, rien n'a été écrit."));
    EXPECT_TRUE(containers().isEmpty());

    // Given: the run goes on with it, and it is written nowhere.
    const QString typed = QStringLiteral("typed for one run only");
    next_password = typed;
    bool ok = false;
    ASSERT_TRUE(run(&ok));
    EXPECT_TRUE(ok) << status().toStdString();
    // One prompt for the declined run and one for this run: neither answer was remembered.
    EXPECT_EQ(asked.size(), 2u);
    ASSERT_EQ(containers().size(), 1);
    EXPECT_EQ(vdr::check_container_password((dest + "/" + containers()[0]).toStdString(),
                                            typed.toStdString()),
              vdr::PasswordMatch::Matches);
    EXPECT_EQ(secrets->writes, writes);
    // Searches the raw bytes of the files for the typed password, so a leak into the plan book or
    // the history would show too.
    for (const auto& [path, content] : files_below(root))
        EXPECT_FALSE(content.contains(typed.toUtf8())) << path.toStdString();
}

TEST_F(PlanRunTest, APasswordThatDoesNotOpenTheNewestContainerWritesNothing) {
    ASSERT_TRUE(run());
    ASSERT_EQ(containers().size(), 1);
    const QByteArray first = read(dest + QStringLiteral("/") + containers()[0]);

    // An hour later a new container would get another name, so a wrongly written one would show as
    // a second file instead of replacing the first.
    clock.advance(3600);
    // Changed straight in the store, so the plan and its first container still belong to the old
    // password.
    secrets->kept["docs"] = "not the plan's password";
    bool ok = true;
    ASSERT_TRUE(run(&ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(status(), QStringLiteral("Le mot de passe ne correspond pas au dernier conteneur "
                                       "du plan « docs » (docs_20251216_000000.orxh) ; rien n'a "
                                       "été écrit."));
    ASSERT_EQ(containers().size(), 1);
    EXPECT_EQ(read(dest + QStringLiteral("/") + containers()[0]), first);
    const pl::PlanBook b = book();
    ASSERT_TRUE(b.entries[0].state.last_failure.has_value());
    // The refusal is also recorded in the plan's state, from which a later look at the plan can
    // tell why it failed.
    EXPECT_EQ(b.entries[0].state.last_failure->cause, "wrong_password");
    EXPECT_TRUE(page->table()->item(0, 4)->text().startsWith(QStringLiteral("échec : ")));
}

TEST_F(PlanRunTest, ARunOfAPlanWhoseDestinationIsGoneSaysSoAndWritesNothingElsewhere) {
    ASSERT_TRUE(QDir(dest).removeRecursively());
    bool ok = true;
    // run() is true because the run did start and end; the failure is in the flag.
    ASSERT_TRUE(run(&ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(status(), QStringLiteral("Le dossier de destination du plan « docs » (") + dest +
                            QStringLiteral(") est absent ou n'est pas celui du plan : le support "
                                           "n'est peut-être pas monté. Aucun conteneur n'a été "
                                           "écrit ailleurs."));
    // The folder must not be recreated: with a drive unmounted, that would put the backup on the
    // disk beneath the mount point.
    EXPECT_FALSE(QFile::exists(dest));
}

TEST_F(PlanRunTest, ThePlanBeingRunCannotBeRemovedUntilItsRunEnds) {
    QSignalSpy finished(page.get(), &PlansPage::run_finished);
    find<QPushButton>("RunPlanButton")->click();
    ASSERT_TRUE(page->running());
    // No event loop turns between the two clicks, so the run's end cannot be delivered before this
    // one.
    find<QPushButton>("RemovePlanButton")->click();
    EXPECT_EQ(status(), QStringLiteral("Le plan « docs » est en cours d'exécution ; attendez la "
                                       "fin pour le supprimer."));
    // The refusal comes before any confirmation box is shown.
    EXPECT_TRUE(MessageBoxSeam::shown().empty());
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_EQ(book().entries.size(), 1u);
}

TEST_F(PlanRunTest, ClicksWhileThePasswordIsAskedAreNotTakenAsASecondRun) {
    secrets->answer = pl::SecretStatus::Unavailable;
    next_password = kPassword;
    // Called while the prompt is open, this click arrives before the first run has its password; a
    // single prompt and a single container show that it was ignored.
    while_asking = [this] { find<QPushButton>("RunPlanButton")->click(); };
    bool ok = false;
    ASSERT_TRUE(run(&ok));
    EXPECT_TRUE(ok) << status().toStdString();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(containers().size(), 1);
}

TEST(PlanPasswordDialog, GivesWhatWasTypedOrNothingWhenCancelled) {
    PlanPasswordDialog given(QStringLiteral("docs"), QStringLiteral("Le trousseau est verrouillé"));
    EXPECT_TRUE(given.message->text().startsWith(QStringLiteral("Le trousseau est verrouillé")));
    // Queued before ask(), which blocks until the dialog closes; the zero timer fires once the
    // dialog's own event loop turns.
    QTimer::singleShot(0, &given, [&] {
        given.password_edit->setText(QStringLiteral("un mot de passe"));
        given.btn_run->click();
    });
    EXPECT_EQ(given.ask(), std::optional<QString>(QStringLiteral("un mot de passe")));
    EXPECT_TRUE(given.password_edit->text().isEmpty());

    PlanPasswordDialog cancelled(QStringLiteral("docs"), {});
    QTimer::singleShot(0, &cancelled, [&] {
        cancelled.password_edit->setText(QStringLiteral("un mot de passe"));
        cancelled.btn_cancel->click();
    });
    // Cancelling gives no value even though text was typed, and the field is emptied all the same.
    EXPECT_EQ(cancelled.ask(), std::nullopt);
    EXPECT_TRUE(cancelled.password_edit->text().isEmpty());
}

}  // namespace
}  // namespace vdr::ui::test
