// veldran-cli plan …: plans saved in $XDG_CONFIG_HOME, runs on the shared
// history, schedules through a stand-in for systemctl, and every bad input
// refused with a French message and nothing lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/cli_fixtures.hpp"
#include "plans/plan_store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::EnvList;
using vdr::test::run_cli;
using vdr::test::TempDir;

// Runs plan commands in separate processes against a home, configuration and data folder that live
// inside one temporary folder. SetUp lays out the source, the destination and a script that logs
// systemctl calls; env() points the program at them, cli() runs a command there and add() creates
// the usual plan. What one command leaves for the next passes through files under dir, so a plan
// has to be added before it can be run, shown, pruned or removed. The keyring test goes round
// these helpers for its commands and starts its own shell session with the same folders.
class CliPlans : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(dir / "src/sub");
        vdr::test::write_file(dir / "src/a.txt", "alpha\n");
        vdr::test::write_file(dir / "src/sub/b.txt", "beta\n");
        fs::create_directories(dir / "dest");
        fs::create_directories(dir / "home");
        // systemctl's stand-in writes its arguments, one call a line.
        vdr::test::write_file(dir / "systemctl", "#!/bin/sh\necho \"$*\" >> '" +
                                                     dir / "systemctl.log" + "'\nexit 0\n");
        ::chmod((dir / "systemctl").c_str(), 0755);
        vdr::test::write_file(dir / "pw", vdr::test::CLI_PASSWORD + "\n");
    }

    // HOME is set beside the XDG variables, so that a path falling back on the home folder still
    // lands under dir. The password is left out by default: a test has to ask for it, which lets
    // the scheduled-run test meet a program with no password source.
    EnvList env(bool with_password = false) const {
        EnvList e = {{"HOME", dir / "home"},
                     {"XDG_CONFIG_HOME", dir / "config"},
                     {"XDG_DATA_HOME", dir / "data"},
                     {"VDR_SYSTEMCTL", dir / "systemctl"}};
        if (with_password) e.emplace_back("VDR_PASSWORD", vdr::test::CLI_PASSWORD);
        return e;
    }

    CliRun cli(const std::vector<std::string>& args, bool with_password = false) const {
        return run_cli(args, env(with_password), dir / "home");
    }

    // Always supplies the password, and returns the run instead of asserting on it, so the caller
    // decides what a failure means. Extra options follow the fixed ones.
    CliRun add(const std::string& name, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"plan",      "add",    name,        "--source",
                                         dir / "src", "--dest", dir / "dest"};
        args.insert(args.end(), extra.begin(), extra.end());
        return cli(args, true);
    }

    // Lists only the .orxh files directly inside dest. A directory iterator promises no order,
    // hence the sort. The folder must exist, since the iterator throws otherwise.
    std::vector<std::string> containers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir / "dest"))
            if (e.path().extension() == ".orxh") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so each starts with its own folder and
    // an empty systemctl log.
    TempDir dir;
};

// Follows one plan through its whole life: add, run, history, show, prune, remove, list. Each step
// relies on the files left by the one before, which is why the exit codes are asserted rather than
// merely expected.
TEST_F(CliPlans, AddRunShowAndTheSharedHistory) {
    CliRun r = add("docs", {"--every", "day", "--at", "03:15", "--keep-last", "2"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("Plan « docs » enregistré"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("planification active : veldran-plan@docs.timer"), std::string::npos);
    // The log is compared whole, which fixes both the number of calls and their order. The reload
    // has to precede enable, because systemd must have read the new unit file before it can start
    // the timer.
    EXPECT_EQ(vdr::test::read_file(dir / "systemctl.log"),
              "--user daemon-reload\n--user enable --now veldran-plan@docs.timer\n");
    EXPECT_TRUE(fs::exists(dir / "config/systemd/user/veldran-plan@docs.timer"));
    EXPECT_TRUE(fs::exists(dir / "config/veldran/plans.json"));

    r = cli({"plan", "run", "docs", "--json"}, true);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["status"], "succeeded");
    EXPECT_EQ(report["verified"], true);
    // This path is the thread through the rest of the test: history, show and the check after
    // removal must all refer to the same file.
    const std::string container = report["container"];
    EXPECT_EQ(fs::path(container).parent_path(), fs::path(dir / "dest"));
    EXPECT_TRUE(fs::path(container).filename().string().starts_with("docs_"));

    // One history, in the window's data folder, newest first with full paths.
    EXPECT_TRUE(fs::exists(dir / "data/veldran/backups.json"));
    r = cli({"history", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto entries = nlohmann::json::parse(r.out);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["path"], container);

    r = cli({"plan", "show", "docs", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto shown = nlohmann::json::parse(r.out);
    EXPECT_EQ(shown["state"]["last_success"]["container"], container);
    EXPECT_EQ(shown["overdue"], false);
    EXPECT_EQ(shown["timer"], "veldran-plan@docs.timer");

    // One container exists and keep-last is 2, so the count alone gives no reason to drop it. The
    // text looked for means "last verified container", and --dry-run leaves the file in place for
    // the checks that follow.
    r = cli({"plan", "prune", "docs", "--dry-run"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("dernier conteneur vérifié"), std::string::npos) << describe(r);

    r = cli({"plan", "remove", "docs"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(vdr::test::read_file(dir / "systemctl.log")
                  .find("--user disable --now veldran-plan@docs.timer"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "config/systemd/user/veldran-plan@docs.timer"));
    EXPECT_TRUE(fs::exists(container));  // a plan's containers outlive it
    r = cli({"plan", "list"});
    EXPECT_EQ(r.out, "Aucun plan enregistré.\n");
}

// The plan is added with a password but run without one, so the run has to fail. The cause must
// then be readable from a later process, which shows that a failed run is written to the plan's
// state and not just printed.
TEST_F(CliPlans, AScheduledRunWithoutASecretStoreIsRefusedAndRecorded) {
    ASSERT_EQ(add("docs").exit_code, 0);
    // No keyring in this build's test environment, no terminal, no password source.
    CliRun r = cli({"plan", "run", "docs"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Aucun trousseau de secrets ne répond"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("une exécution planifiée ne peut pas demander le mot de passe"),
              std::string::npos);
    EXPECT_TRUE(containers().empty());
    r = cli({"plan", "show", "docs", "--json"});
    EXPECT_EQ(nlohmann::json::parse(r.out)["state"]["last_failure"]["cause"], "secret_unavailable");
    // The plans file holds no password.
    EXPECT_EQ(vdr::test::read_file(dir / "config/veldran/plans.json").find(vdr::test::CLI_PASSWORD),
              std::string::npos);
}

TEST_F(CliPlans, TwoRunsAtOnceTheSecondSaysSoAndExitsQuietly) {
    ASSERT_EQ(add("docs").exit_code, 0);
    // The test process takes the lock that belongs to the run of "docs", so the command meets it
    // as it would meet another run. The variable must stay alive until cli() returns, or the lock
    // would be released too early.
    auto held = vdr::plans::FileLock::acquire(dir / "config/veldran/locks/docs.run.lock", false);
    ASSERT_TRUE(held.has_value());
    const CliRun r = cli({"plan", "run", "docs"}, true);
    // Exit code 0 keeps an overlapping scheduled run from being counted as a failure by systemd;
    // the message on standard error is the only sign.
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("est déjà en cours d'exécution"), std::string::npos) << describe(r);
    EXPECT_TRUE(containers().empty());
}

// Goes from bad command lines to a destination, a source and finally a plans file gone wrong. Each
// stage restores the folders it moved, so that the next one fails for its own reason alone. The
// damaged plans file comes last because the plan is lost from it.
TEST_F(CliPlans, BadInputIsRefusedWithAFrenchMessageAndNothingLost) {
    ASSERT_EQ(add("docs").exit_code, 0);
    // Taken after add, so the comparison in the loop guards a file that really holds a plan.
    const std::string plans_before = vdr::test::read_file(dir / "config/veldran/plans.json");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    };
    const std::string src = dir / "src", dest = dir / "dest";
    // Rows about an unusable name, folder or plan expect 1; rows where the command line itself is
    // wrong, such as a missing --dest or an unknown frequency, expect 2. The folder src/sub
    // exists, so its refusal is due to lying inside the source and not to being absent.
    const std::vector<Case> cases = {
        {{"plan", "add", "a/b", "--source", src, "--dest", dest}, 1, "contient « / »"},
        {{"plan", "add", "tab\there", "--source", src, "--dest", dest}, 1, "caractère de contrôle"},
        {{"plan", "add", "docs", "--source", src, "--dest", dest}, 1, "existe déjà"},
        {{"plan", "add", "x", "--source", src, "--dest", src + "/sub"},
         1,
         "à l'intérieur de la source"},
        {{"plan", "add", "x", "--source", dir / "gone", "--dest", dest}, 1, "Source introuvable"},
        {{"plan", "add", "x", "--source", src, "--dest", dir / "media/usb"},
         1,
         "support non monté"},
        {{"plan", "add", "x", "--source", src}, 2, "--dest"},
        {{"plan", "add", "x", "--source", src, "--dest", dest, "--at", "03:00"}, 2, "--every"},
        {{"plan", "add", "x", "--source", src, "--dest", dest, "--every", "fortnight"},
         2,
         "hour, day ou week"},
        {{"plan", "add", "x", "--source", src, "--dest", dest, "--every", "day", "--at", "25:00"},
         2,
         "HH:MM"},
        {{"plan", "add", "x", "--source", src, "--dest", dest, "--every", "week", "--day",
          "monday"},
         2,
         "lun, mar"},
        {{"plan", "add", "x", "--source", src, "--dest", dest, "--keep-last", "-1"},
         2,
         "--keep-last"},
        {{"plan", "run", "nope"}, 1, "Plan inconnu"},
        {{"plan", "frobnicate"}, 2, "sous-commande inconnue"},
        {{"plan"}, 2, "sous-commande manquante"},
    };
    for (const auto& c : cases) {
        // The password is supplied in each row, so no refusal can come from the lack of one.
        const CliRun r = cli(c.args, true);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << describe(r);
        // Compared after each command rather than once at the end, so a change is reported beside
        // the row that caused it.
        EXPECT_EQ(vdr::test::read_file(dir / "config/veldran/plans.json"), plans_before);
    }

    // The destination's drive is gone: the run writes nothing anywhere.
    fs::rename(dir / "dest", dir / "dest-unplugged");
    fs::create_directories(dir / "dest");  // the empty mount point stays
    CliRun r = cli({"plan", "run", "docs"}, true);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("n'est peut-être pas monté"), std::string::npos) << describe(r);
    // A container written here would end up on the local disk and be hidden as soon as the drive
    // was mounted again over the folder.
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
    // fs::remove deletes a folder only if it is empty, so this would throw if the run had left
    // something behind. The real destination then takes its place back.
    fs::remove(dir / "dest");
    fs::rename(dir / "dest-unplugged", dir / "dest");

    // The source vanished.
    fs::rename(dir / "src", dir / "src-away");
    r = cli({"plan", "run", "docs"}, true);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("est introuvable"), std::string::npos) << describe(r);
    EXPECT_TRUE(containers().empty());
    fs::rename(dir / "src-away", dir / "src");

    // A plans file edited into nonsense is kept aside, and said so.
    vdr::test::write_file(dir / "config/veldran/plans.json", "{ \"plans\": [ oups");
    r = cli({"plan", "list"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("était illisible"), std::string::npos) << describe(r);
    // The name of the kept copy has a suffix the test cannot predict, so the folder is scanned for
    // the prefix. The flag makes the test fail if no such file turns up, when the loop would
    // otherwise check nothing.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir / "config/veldran")) {
        if (e.path().filename().string().starts_with("plans.json.damaged-")) {
            kept = true;
            EXPECT_EQ(vdr::test::read_file(e.path().string()), "{ \"plans\": [ oups");
        }
    }
    EXPECT_TRUE(kept);
}

TEST_F(CliPlans, HelpManualAndCompletionsKnowThePlanCommands) {
    CliRun r = cli({"help", "plan", "add"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Persistent=true is the systemd timer setting that makes up for a run missed while the
    // machine was off.
    for (const char* text : {"Usage : veldran-cli plan add [OPTIONS] NOM", "--every FRÉQUENCE",
                             "--keep-monthly N", "Persistent=true"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    r = cli({"plan", "prune", "--help"});
    EXPECT_NE(r.out.find("--dry-run"), std::string::npos) << r.out;
    r = cli({"history", "--help"});
    EXPECT_NE(r.out.find("--history FICHIER"), std::string::npos) << r.out;
}

// The real secret store: gnome-keyring-daemon, unlocked, on a private session
// bus that the test starts (dbus-run-session). plan add keeps the password
// there, a run with no password source at all takes it from there, and the
// password is in no file.
TEST_F(CliPlans, AScheduledRunTakesThePasswordFromAnUnlockedKeyring) {
    const std::string script = dir / "session.sh";
    const std::string cli_path = VDR_CLI_PATH;
    // Exit codes 90 and 91 tell a keyring that did not unlock from a plan that was not added. The
    // run's own code goes to run.code instead of ending the script. VDR_PASSWORD stands in front
    // of plan add only, so it does not reach plan run. Paths sit between single quotes and must
    // therefore contain none.
    vdr::test::write_file(
        script,
        "printf %s veldran-test-unlock | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null 2>&1 || exit 90\n"
        "VDR_PASSWORD='" +
            vdr::test::CLI_PASSWORD + "' '" + cli_path + "' plan add docs --source '" +
            dir / "src" + "' --dest '" + dir / "dest" + "' --json > '" + dir / "add.out" +
            "' 2> '" + dir / "add.err" +
            "' < /dev/null || exit 91\n"
            "'" +
            cli_path + "' plan run docs --json > '" + dir / "run.out" + "' 2> '" + dir / "run.err" +
            "' < /dev/null\n"
            "echo $? > '" +
            dir / "run.code" + "'\n");
    // The sanitizers' options go through the cleared environment, so that
    // their suppressions and their exit on the first report still apply.
    std::string sanitizer_env;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            sanitizer_env += std::string(name) + "='" + value + "' ";
    // env -i empties the environment, so a password or session bus of the calling shell cannot
    // slip in. PATH has to be given again for the programs of the session to be found.
    const std::string command =
        "cd '" + dir / "home" + "' && env -i " + sanitizer_env + "PATH=/usr/bin:/bin HOME='" +
        dir / "home" + "' XDG_CONFIG_HOME='" + dir / "config" + "' XDG_DATA_HOME='" + dir / "data" +
        "' XDG_RUNTIME_DIR='" + dir / "home" + "' VDR_SYSTEMCTL='" + dir / "systemctl" +
        "' dbus-run-session -- sh '" + script + "' > '" + dir / "session.log" + "' 2>&1";
    const int status = std::system(command.c_str());
    // system() returns a wait status, from which an exit code can be read only if the shell ended
    // normally.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << vdr::test::read_file(dir / "session.log") << vdr::test::read_file(dir / "add.err");
    const auto added = nlohmann::json::parse(vdr::test::read_file(dir / "add.out"));
    EXPECT_EQ(added["password_kept"], true) << added.dump();
    EXPECT_EQ(vdr::test::read_file(dir / "run.code"), "0\n")
        << vdr::test::read_file(dir / "run.err");
    const auto run = nlohmann::json::parse(vdr::test::read_file(dir / "run.out"));
    EXPECT_EQ(run["status"], "succeeded");
    EXPECT_EQ(run["verified"], true);
    EXPECT_EQ(containers().size(), 1u);
    // The password is in no file the tool wrote.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        // The script and pw hold the password because the test wrote it there, and containers are
        // not searched. The home and data folders lie under dir, so anything the keyring daemon
        // stores in them is searched too.
        if (!e.is_regular_file() || e.path().extension() == ".orxh" ||
            e.path().filename() == "session.sh" || e.path().filename() == "pw")
            continue;
        EXPECT_EQ(vdr::test::read_file(e.path().string()).find(vdr::test::CLI_PASSWORD),
                  std::string::npos)
            << e.path();
    }
}

}  // namespace
