// Off-site copies in the window: the form's list of rclone remotes and its
// bandwidth limit, checked off the user-interface thread before anything is
// saved; and, after runs against rclone's SFTP server on 127.0.0.1, each
// remote's last copy or failure and the upload's progress on the Plans page.
#include <QDateTime>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>

#include "plans/rclone_server.hpp"
#include "support/temp_dir.hpp"
#include "test_plan_fixture.hpp"

namespace vdr::ui::test {
namespace {

using vdr::test::EnvPairs;
using vdr::test::RemoteServer;
using vdr::test::ScopedEnvPairs;

class PlanRemotesTest : public PlanPageTest {
  protected:
    void SetUp() override {
        PlanPageTest::SetUp();
        scratch = (root + QStringLiteral("/rclone")).toStdString();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(scratch)));
        base.emplace(vdr::test::rclone_base_env(scratch));
    }
    void TearDown() override {
        page.reset();
        remote_env.reset();
        base.reset();
        PlanPageTest::TearDown();
    }

    // Adds each remote through the form's field and button.
    void add_remotes(const QStringList& remotes) {
        for (const QString& r : remotes) {
            form()->remote_edit->setText(r);
            find<QPushButton>("PlanAddRemote")->click();
        }
    }
    // Clicks save and waits for the remote check and what follows it.
    [[nodiscard]] bool save_checked() {
        QSignalSpy checked(page.get(), &PlansPage::remotes_checked);
        save();
        return checked.wait(60000);
    }

    std::string scratch;
    std::optional<ScopedEnvPairs> base;
    std::optional<ScopedEnvPairs> remote_env;
};

TEST_F(PlanRemotesTest, TheFormKeepsAListOfRemotesAndABandwidthAndRefusesWhatRcloneCannotTake) {
    find<QPushButton>("NewPlanButton")->click();
    auto* list = find<QListWidget>("PlanRemotesList");
    add_remotes({QStringLiteral("nas:sauvegardes/docs"), QStringLiteral("s3:seau")});
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("nas:sauvegardes/docs"));
    EXPECT_TRUE(form()->remote_edit->text().isEmpty());

    struct Case {
        QString typed;
        QString said;
    };
    const Case refused[] = {
        {QStringLiteral("/un/dossier/local"),
         QStringLiteral("Destination distante invalide : « /un/dossier/local » (DISTANT:chemin "
                        "attendu, DISTANT étant un distant de rclone)")},
        {QStringLiteral("-x:y"),
         QStringLiteral("Destination distante invalide : « -x:y » (DISTANT:chemin attendu, "
                        "DISTANT étant un distant de rclone)")},
        {QStringLiteral("s3:seau"), QStringLiteral("Destination distante répétée : « s3:seau »")},
    };
    for (const Case& c : refused) {
        form()->remote_edit->setText(c.typed);
        find<QPushButton>("PlanAddRemote")->click();
        EXPECT_EQ(form_error(), c.said) << c.typed.toStdString();
        EXPECT_EQ(list->count(), 2) << c.typed.toStdString();
    }
    form()->remote_edit->clear();

    // Removing the selected one.
    list->setCurrentRow(0);
    find<QPushButton>("PlanRemoveRemote")->click();
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("s3:seau"));

    // A bandwidth rclone would take for an option of its own is refused, the
    // password fields wiped, nothing saved.
    form()->name_edit->setText(QStringLiteral("docs"));
    form()->source_edit->setText(source);
    form()->dest_edit->setText(dest);
    for (const QString& bad : {QStringLiteral("--config=/x"), QStringLiteral("1M;rm")}) {
        form()->password_edit->setText(kPassword);
        form()->confirm_edit->setText(kPassword);
        form()->bwlimit_edit->setText(bad);
        std::string problem;
        EXPECT_FALSE(form()->take(problem).has_value());
        EXPECT_EQ(form_error(), QStringLiteral("Débit maximal invalide : « ") + bad +
                                    QStringLiteral(" » (débit de rclone attendu, par exemple 10M "
                                                   "ou 512k)"));
        EXPECT_TRUE(form()->password_edit->text().isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(plans_file));

    // A remote typed but not added is taken with the listed ones, in order.
    form()->password_edit->setText(kPassword);
    form()->confirm_edit->setText(kPassword);
    form()->bwlimit_edit->setText(QStringLiteral("08:00,512k 19:00,off"));
    form()->remote_edit->setText(QStringLiteral(" nas:docs "));
    std::string problem;
    const auto taken = form()->take(problem);
    ASSERT_TRUE(taken.has_value()) << problem;
    ASSERT_EQ(taken->plan.extra_destinations.size(), 2u);
    EXPECT_EQ(taken->plan.extra_destinations[0].location, "s3:seau");
    EXPECT_EQ(taken->plan.extra_destinations[1].location, "nas:docs");
    EXPECT_EQ(taken->plan.extra_destinations[1].kind, pl::Destination::Kind::Rclone);
    EXPECT_EQ(taken->plan.bandwidth, "08:00,512k 19:00,off");

    // Editing shows them again, and other kinds of destinations stay as read.
    pl::Plan saved = taken->plan;
    saved.extra_destinations.insert(saved.extra_destinations.begin(),
                                    {pl::Destination::Kind::LocalFolder, "/media/autre"});
    form()->start_edit(saved);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("nas:docs"));
    EXPECT_EQ(form()->bwlimit_edit->text(), QStringLiteral("08:00,512k 19:00,off"));
    const auto again = form()->take(problem);
    ASSERT_TRUE(again.has_value()) << problem;
    ASSERT_EQ(again->plan.extra_destinations.size(), 3u);
    EXPECT_EQ(again->plan.extra_destinations[0].location, "/media/autre");
    EXPECT_EQ(again->plan.extra_destinations[2].location, "nas:docs");
}

// What rclone says of a remote before the plan is saved: a lasting cause
// refuses and writes nothing; a remote that only does not answer today is
// kept with a warning.
TEST_F(PlanRemotesTest, RemotesAreCheckedOffTheInterfaceThreadBeforeAnythingIsWritten) {
    const QString file = root + QStringLiteral("/un-fichier");
    write(file, "pas un dossier\n");
    const int closed_port = vdr::test::free_port();  // nothing listens there
    remote_env.emplace(EnvPairs{
        {"RCLONE_CONFIG_DISK_TYPE", "local"},
        {"RCLONE_CONFIG_GONE_TYPE", "sftp"},
        {"RCLONE_CONFIG_GONE_HOST", "127.0.0.1"},
        {"RCLONE_CONFIG_GONE_PORT", std::to_string(closed_port)},
        {"RCLONE_CONFIG_GONE_USER", "veldran"},
        {"RCLONE_CONFIG_GONE_PASS", vdr::test::rclone_obscure("mot de passe")},
    });

    struct Case {
        const char* what;
        QString remote;
        std::string rclone;  // the program ("" : rclone on the PATH)
        QString refusal;     // empty: saved
    };
    const Case cases[] = {
        {"rclone missing", QStringLiteral("nas:copies"), "/nonexistent/rclone",
         QStringLiteral("Destination distante « nas:copies » inutilisable : rclone est "
                        "introuvable (installez le paquet « rclone ») ; rien n'a été enregistré")},
        {"unknown remote", QStringLiteral("inconnu:copies"), "",
         QStringLiteral("Destination distante « inconnu:copies » inutilisable : distant inconnu "
                        "de rclone (ni dans sa configuration, ni dans les variables "
                        "RCLONE_CONFIG_…) ; rien n'a été enregistré")},
        {"path that is a file", QStringLiteral("disk:") + file, "",
         QStringLiteral("Destination distante « disk:") + file +
             QStringLiteral(" » inutilisable : le chemin distant est un fichier, pas un dossier "
                            "; rien n'a été enregistré")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanServices services;
        services.secrets = secrets;
        services.history_file = (root + QStringLiteral("/data/backups.json")).toStdString();
        services.unit_folder = units.toStdString();
        services.cli = "/opt/veldran/bin/veldran-cli";
        services.rclone = c.rclone;
        page->set_services(services);
        fill_new(QStringLiteral("docs"), source, dest);
        form()->frequency->setCurrentIndex(2);  // daily: a timer would be installed
        add_remotes({c.remote});
        QSignalSpy checked(page.get(), &PlansPage::remotes_checked);
        save();
        // The click returns while rclone runs: the form waits, its save button off.
        EXPECT_FALSE(form()->btn_save->isEnabled());
        EXPECT_EQ(find<QLabel>("PlanFormNote")->text(),
                  QStringLiteral("Vérification des destinations distantes…"));
        ASSERT_TRUE(checked.wait(60000));
        EXPECT_EQ(form_error(), c.refusal);
        EXPECT_TRUE(form()->btn_save->isEnabled());
        EXPECT_EQ(find<QStackedWidget>("PlansStack")->currentIndex(), 1);
        EXPECT_FALSE(QFileInfo::exists(plans_file));
        EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/.veldran-destination")));
        EXPECT_TRUE(systemctl_calls().isEmpty());
        EXPECT_EQ(secrets->writes, 0);
        find<QPushButton>("PlanCancelButton")->click();
    }

    // Only not answering today: saved, with the warning the command line gives.
    fill_new(QStringLiteral("docs"), source, dest);
    add_remotes({QStringLiteral("gone:copies")});
    form()->bwlimit_edit->setText(QStringLiteral("2M"));
    ASSERT_TRUE(save_checked());
    EXPECT_EQ(form_error(), QString());
    const pl::PlanBook b = book();
    ASSERT_EQ(b.entries.size(), 1u);
    ASSERT_EQ(b.entries[0].plan.extra_destinations.size(), 1u);
    EXPECT_EQ(b.entries[0].plan.extra_destinations[0].location, "gone:copies");
    EXPECT_EQ(b.entries[0].plan.bandwidth, "2M");
    EXPECT_TRUE(status().startsWith(
        QStringLiteral("Plan « docs » enregistré. Copie hors site : gone:copies. Avertissement : "
                       "Destination distante « gone:copies » inutilisable : distant "
                       "injoignable")))
        << status().toStdString();
    EXPECT_TRUE(status().endsWith(
        QStringLiteral(" ; le plan est enregistré, chaque exécution réessaiera.")));
    EXPECT_EQ(secrets->kept.count("docs"), 1u);
}

TEST_F(PlanRemotesTest, LeavingTheFormDuringTheCheckSavesNothing) {
    // rclone that never answers until it is stopped.
    const QString slow = root + QStringLiteral("/rclone-slow");
    write(slow, "#!/bin/sh\nexec sleep 600\n");
    QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    PlanServices services;
    services.secrets = secrets;
    services.history_file = (root + QStringLiteral("/data/backups.json")).toStdString();
    services.unit_folder = units.toStdString();
    services.rclone = slow.toStdString();
    page->set_services(services);
    fill_new(QStringLiteral("docs"), source, dest);
    add_remotes({QStringLiteral("nas:copies")});
    save();
    ASSERT_FALSE(form()->btn_save->isEnabled());
    find<QPushButton>("PlanCancelButton")->click();
    EXPECT_EQ(find<QStackedWidget>("PlansStack")->currentIndex(), 0);
    // The page's end stops rclone and waits for the check: still nothing written.
    page.reset();
    EXPECT_FALSE(QFileInfo::exists(plans_file));
    EXPECT_EQ(secrets->writes, 0);
}

// A plan with a copy on rclone's SFTP server: the upload's progress while the
// run copies, the copy checked and shown; then the server gone: the run is
// incomplete, names the remote and its cause, and the page shows the failure.
TEST_F(PlanRemotesTest, ARunCopiesToARealServerShowsProgressThenAFailureNamesTheRemote) {
    const std::string served = (root + QStringLiteral("/served")).toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(served)));
    RemoteServer server(RemoteServer::Kind::Sftp, served, scratch);
    ASSERT_TRUE(server.start()) << server.log();
    remote_env.emplace(server.remote_env("vdrtest"));
    // Data that does not compress, slowed to a few seconds of upload: rclone
    // tells its statistics about once a second.
    vdr::test::write_file((source + QStringLiteral("/bruit.bin")).toStdString(),
                          vdr::test::pseudo_random(600000, 11));

    fill_new(QStringLiteral("docs"), source, dest);
    add_remotes({QStringLiteral("vdrtest:copies")});
    form()->bwlimit_edit->setText(QStringLiteral("200k"));
    ASSERT_TRUE(save_checked());
    ASSERT_EQ(form_error(), QString());
    select(QStringLiteral("docs"));
    QTableWidget* copies = find<QTableWidget>("PlanCopiesTable");
    ASSERT_TRUE(copies->isVisibleTo(page.get()));
    ASSERT_EQ(copies->rowCount(), 1);
    EXPECT_EQ(copies->item(0, 0)->text(), QStringLiteral("vdrtest:copies"));
    EXPECT_EQ(copies->item(0, 3)->text(), QStringLiteral("pas encore copiée"));

    QSignalSpy finished(page.get(), &PlansPage::run_finished);
    find<QPushButton>("RunPlanButton")->click();
    auto* upload = find<QLabel>("PlanUploadLabel");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return upload->isVisibleTo(page.get()) &&
                   upload->text().startsWith(QStringLiteral("Envoi vers « vdrtest:copies » : "));
        },
        60000));
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_TRUE(finished.at(0).at(1).toBool()) << status().toStdString();
    EXPECT_FALSE(upload->isVisibleTo(page.get()));

    const QString container = QStringLiteral("docs_20251216_000000.orxh");
    const QString on_server =
        QString::fromStdString(served) + QStringLiteral("/copies/") + container;
    ASSERT_TRUE(QFileInfo::exists(on_server));
    EXPECT_EQ(read(on_server), read(dest + QStringLiteral("/") + container));
    ASSERT_EQ(copies->rowCount(), 1);
    EXPECT_EQ(copies->item(0, 1)->text(),
              QDateTime::fromSecsSinceEpoch(kPlanNow).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    EXPECT_EQ(copies->item(0, 1)->toolTip(), container);
    EXPECT_NE(copies->item(0, 2)->text(), QStringLiteral("—"));
    EXPECT_EQ(copies->item(0, 3)->text(), QStringLiteral("vérifiée"));
    EXPECT_EQ(page->table()->item(0, 4)->text(), QStringLiteral("à jour"));

    // The server goes away: the local container is written, the run is not a success.
    server.stop();
    clock.advance(3600);
    QSignalSpy again(page.get(), &PlansPage::run_finished);
    find<QPushButton>("RunPlanButton")->click();
    ASSERT_TRUE(again.wait(120000));
    EXPECT_FALSE(again.at(0).at(1).toBool());
    EXPECT_EQ(containers().size(), 2);
    EXPECT_TRUE(status().startsWith(
        QStringLiteral("Sauvegarde du plan « docs » terminée avec des manques : ")))
        << status().toStdString();
    EXPECT_TRUE(status().contains(
        QStringLiteral("copie distante en échec : « vdrtest:copies » (distant injoignable)")))
        << status().toStdString();
    ASSERT_EQ(copies->rowCount(), 1);
    const QString at =
        QDateTime::fromSecsSinceEpoch(kPlanNow + 3600).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    EXPECT_EQ(copies->item(0, 3)->text(),
              QStringLiteral("échec le ") + at + QStringLiteral(" : distant injoignable"));
    EXPECT_TRUE(copies->item(0, 3)->toolTip().startsWith(
        QStringLiteral("La copie vers « vdrtest:copies » a échoué : distant injoignable")))
        << copies->item(0, 3)->toolTip().toStdString();
    // The last checked copy is still told.
    EXPECT_EQ(copies->item(0, 1)->toolTip(), container);
    EXPECT_EQ(page->table()->item(0, 4)->text(), QStringLiteral("copie hors site en échec"));
}

}  // namespace
}  // namespace vdr::ui::test
