// veldran-cli with rclone remotes, against rclone's WebDAV server on
// 127.0.0.1 started by the test: plan add --remote refused before anything is
// written, plan run copies and says which remote failed (exit 3), plan show
// tells each destination's state; restore, verify and list of REMOTE:path.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/cli_fixtures.hpp"
#include "plans/rclone_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::EnvList;
using vdr::test::RemoteServer;
using vdr::test::run_cli;
using vdr::test::TempDir;

// Lists only the direct entries, folders included. They are sorted because directory_iterator
// gives no fixed order, so tests can compare the result with a literal vector. A missing folder
// gives an empty list, the same answer as an empty one.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// googletest builds a new fixture for each test, so every test has its own temporary tree and its
// own server, and a test that stops the server does not disturb the next. The server publishes the
// folder "served" and the remote is called "dav", so dav:copies is served/copies on disk. Tests
// use this to prepare or inspect the remote side with plain file calls, without rclone.
class CliRemote : public ::testing::Test {
  public:
    void SetUp() override {
        // "config" and "data", which env() also names, are not made here. "tmp" is kept for TMPDIR
        // alone, so any file found in it was left by a command.
        for (const char* d : {"src/sub", "dest", "home", "served", "scratch", "tmp", "restored"})
            fs::create_directories(dir / d);
        vdr::test::write_file(dir / "src/a.txt", "alpha\n");
        vdr::test::write_file(dir / "src/sub/b.bin", vdr::test::pseudo_random(100000));
        server.emplace(RemoteServer::Kind::Webdav, dir / "served", dir / "scratch");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that did not start.
        ASSERT_TRUE(server->start()) << server->log();
    }

    // Rebuilt for each run. HOME and the XDG folders point into the temporary tree, so plans are
    // stored there and not in the account running the tests. VDR_SYSTEMCTL is /bin/true, which
    // exits 0 and does nothing.
    EnvList env() const {
        EnvList e = {{"HOME", dir / "home"},          {"XDG_CONFIG_HOME", dir / "config"},
                     {"XDG_DATA_HOME", dir / "data"}, {"VDR_SYSTEMCTL", "/bin/true"},
                     {"TMPDIR", dir / "tmp"},         {"VDR_PASSWORD", vdr::test::CLI_PASSWORD}};
        for (auto& p : vdr::test::rclone_base_env(dir / "scratch")) e.push_back(p);
        // This is also reached after server->stop(), so tests stop the server but leave the
        // optional filled. The remote then stays configured and simply does not answer; an empty
        // optional could not be dereferenced here.
        for (auto& p : server->remote_env("dav")) e.push_back(p);
        return e;
    }

    CliRun cli(const std::vector<std::string>& args) const {
        return run_cli(args, env(), dir / "home");
    }

    // The plan is always named "docs", the name that the later plan run and plan show calls use.
    // The extra arguments go last, after the local destination.
    CliRun add(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"plan",      "add",    "docs",      "--source",
                                         dir / "src", "--dest", dir / "dest"};
        args.insert(args.end(), extra.begin(), extra.end());
        return cli(args);
    }

    // Declared before the server, so destroyed after it: the folders outlive the server that uses
    // them.
    TempDir dir;
    std::optional<RemoteServer> server;
};

TEST_F(CliRemote, RemotesThatCannotBeUsedAreRefusedBeforeAnythingIsWritten) {
    // A plain file where a remote folder is expected, for the second case. It must also be the
    // only entry in "served" when the test ends.
    vdr::test::write_file(dir / "served/a-file", "x");
    struct Case {
        std::string remote;
        std::string message;
    };
    // These texts are compared whole, with the error code and the final newline, so a change of
    // wording in the program has to be made here too.
    const std::vector<Case> cases = {
        {"nosuch:copies",
         "Destination distante « nosuch:copies » inutilisable : distant inconnu de rclone (ni "
         "dans sa configuration, ni dans les variables RCLONE_CONFIG_…) ; rien n'a été "
         "enregistré (remote_unusable)\n"},
        {"dav:a-file",
         "Destination distante « dav:a-file » inutilisable : le chemin distant est un fichier, "
         "pas un dossier ; rien n'a été enregistré (remote_unusable)\n"},
    };
    for (const auto& c : cases) {
        const CliRun r = add({"--remote", c.remote});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, c.message);
        // Two traces are checked: the saved plan and the marker in the local destination. A
        // refusal that came after the local folder was prepared would leave the marker behind.
        EXPECT_FALSE(fs::exists(dir / "config/veldran/plans.json")) << c.remote;
        EXPECT_FALSE(fs::exists(dir / "dest/.veldran-destination")) << c.remote;
    }
    // rclone missing.
    EnvList e = env();
    // Added to a copy of the environment, so the later calls through add() still find rclone.
    e.emplace_back("VDR_RCLONE", dir / "no-rclone");
    const CliRun r = run_cli({"plan", "add", "docs", "--source", dir / "src", "--dest",
                              dir / "dest", "--remote", "dav:copies"},
                             e, dir / "home");
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err,
              "Destination distante « dav:copies » inutilisable : rclone est introuvable "
              "(installez le paquet « rclone ») ; rien n'a été enregistré (remote_unusable)\n");
    // A remote that does not answer today is kept, with a warning.
    server->stop();
    // The stop comes after the refusal cases because dav:a-file can be recognised as a file only
    // while the server answers. From here on the server stays down.
    const CliRun offline = add({"--remote", "dav:copies"});
    EXPECT_EQ(offline.exit_code, 0) << describe(offline);
    EXPECT_NE(offline.err.find("Avertissement : Destination distante « dav:copies » "
                               "inutilisable : distant injoignable"),
              std::string::npos)
        << describe(offline);
    EXPECT_NE(offline.err.find("le plan est enregistré, chaque exécution réessaiera"),
              std::string::npos);
    // Bad values are usage errors.
    EXPECT_EQ(add({"--remote", "/not/remote"}).exit_code, 2);
    // The value given to --bwlimit is itself shaped like an option. It has to be rejected as a bad
    // value, with exit 2 and not the exit 1 of an unusable remote.
    EXPECT_EQ(add({"--remote", "dav:x", "--bwlimit", "--config=/etc/x"}).exit_code, 2);
    EXPECT_EQ(names_in(dir / "served"), std::vector<std::string>{"a-file"});
}

TEST_F(CliRemote, PlanRunCopiesAndTellsWhichRemoteFailedAndWhy) {
    CliRun r = add({"--remote", "dav:copies", "--bwlimit", "50M"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("Copie hors site : dav:copies"), std::string::npos) << describe(r);

    r = cli({"plan", "run", "docs", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto report = nlohmann::json::parse(r.out);
    // The container's name is not known in advance. It is read from the report, then expected in
    // the upload list, on the server and in the plan's last copy.
    const std::string name = fs::path(report["container"].get<std::string>()).filename();
    ASSERT_EQ(report["copies"].size(), 1u);
    EXPECT_EQ(report["copies"][0]["ok"], true);
    EXPECT_EQ(report["copies"][0]["uploaded"], nlohmann::json::array({name}));
    // The whole folder is compared, so a leftover partial upload would fail the test too.
    EXPECT_EQ(names_in(dir / "served/copies"), std::vector<std::string>{name});

    r = cli({"plan", "show", "docs", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    auto shown = nlohmann::json::parse(r.out);
    ASSERT_EQ(shown["remote_destinations"].size(), 1u);
    EXPECT_EQ(shown["remote_destinations"][0]["location"], "dav:copies");
    EXPECT_EQ(shown["remote_destinations"][0]["last_copy"]["container"], name);
    EXPECT_EQ(shown["remote_destinations"][0]["last_copy"]["checked"], true);
    EXPECT_EQ(shown["remote_destinations"][0]["last_failure"], nullptr);

    // The server goes away: the local container is written, the run is incomplete.
    server->stop();
    r = cli({"plan", "run", "docs"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_NE(r.err.find("copie distante en échec : « dav:copies » (distant injoignable)"),
              std::string::npos)
        << describe(r);
    r = cli({"plan", "show", "docs"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The failed run must not erase the record of the earlier copy: the last good copy and the
    // cause of the new failure are shown together.
    EXPECT_NE(r.out.find("Copie hors site : dav:copies — dernière copie : "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(unreachable)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Débit maximal (rclone) : 50M"), std::string::npos) << r.out;
}

TEST_F(CliRemote, CtrlCDuringAnUploadLeavesNoContainerThereAndTheLocalOneWhole) {
    // Pseudo-random bytes do not compress, so the container stays at about 8 MiB. At 2 MiB per
    // second the upload lasts around four seconds, which leaves time to interrupt it.
    vdr::test::write_file(dir / "src/big.bin", vdr::test::pseudo_random(8 << 20, 9));
    fs::create_directories(dir / "served/copies");
    CliRun r = add({"--remote", "dav:copies", "--bwlimit", "2M"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // Started as a process and not through cli(), which returns only once the command has ended;
    // here the signal must arrive while it runs.
    vdr::test::CliProcess run({"plan", "run", "docs", "--json"}, env(), dir / "home");
    // The container's name is only known from the part that appears on the server.
    const std::string part = vdr::test::wait_for_entry(
        dir / "served/copies", [](const std::string& n) { return n.ends_with(".orxh.part"); },
        1 << 20);
    // Only noted here and asserted after the signal and the wait, so the child is stopped and
    // collected even if no partial upload appeared, and its output can be shown.
    const bool seen = !part.empty();
    ::kill(run.pid(), SIGINT);
    r = run.wait();
    ASSERT_TRUE(seen) << describe(r);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["copies"][0]["cause"], "interrupted");
    // Drops the five characters of ".part": "x.orxh.part" gives "x.orxh", the final name.
    const std::string name = part.substr(0, part.size() - 5);
    for (const auto& n : names_in(dir / "served/copies")) EXPECT_NE(n, name);
    EXPECT_EQ(names_in(dir / "dest"), (std::vector<std::string>{".veldran-destination", name}));
    // Reads the local container again, to show that the interruption hurt only the upload.
    r = cli({"verify", dir / "dest/" + name});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
}

TEST_F(CliRemote, RestoreVerifyAndListReadARemoteContainer) {
    // Made locally and then copied into the served folder, so reading a remote container is tested
    // without a plan or an upload.
    CliRun r =
        cli({"backup", dir / "src", dir / "c.orxh", "--iterations", vdr::test::FAST_ITERATIONS});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    fs::create_directories(dir / "served/kept");
    fs::copy_file(dir / "c.orxh", dir / "served/kept/c.orxh");

    r = cli({"list", "dav:kept/c.orxh"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The heading must give the remote path as typed, not the path of a temporary copy.
    EXPECT_TRUE(r.out.starts_with("Conteneur : dav:kept/c.orxh\n")) << r.out;
    EXPECT_NE(r.out.find("sub/b.bin"), std::string::npos) << r.out;

    r = cli({"verify", "dav:kept/c.orxh"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("Vérification réussie : dav:kept/c.orxh"), std::string::npos)
        << describe(r);

    r = cli({"restore", "dav:kept/c.orxh", dir / "restored"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto restored = names_in(dir / "restored");
    ASSERT_EQ(restored.size(), 1u) << "nothing but the restored folder is left";
    EXPECT_EQ(restored[0], "c");  // named after the remote container
    EXPECT_EQ(vdr::test::read_file(dir / "restored/" + restored[0] + "/sub/b.bin"),
              vdr::test::read_file(dir / "src/sub/b.bin"));

    // A target folder that the restore makes: the copy lies beside it, and goes.
    fs::create_directories(dir / "restored2");
    // "restored" existed, so the files went into a new folder "c" inside it. Here the target does
    // not exist and becomes the restored folder itself: the files are in restored2/c, not
    // restored2/c/c.
    r = cli({"restore", "dav:kept/c.orxh", dir / "restored2/c"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(names_in(dir / "restored2"), std::vector<std::string>{"c"});
    EXPECT_TRUE(fs::exists(dir / "restored2/c/sub/b.bin"));

    // A remote copy that was changed does not verify; a missing one is named.
    std::string bytes = vdr::test::read_file(dir / "served/kept/c.orxh");
    // Flips one bit near the end and keeps the size, so only a check of the content can notice the
    // change.
    bytes[bytes.size() - 40] = static_cast<char>(bytes[bytes.size() - 40] ^ 1);
    vdr::test::write_file(dir / "served/kept/c.orxh", bytes);
    r = cli({"verify", "dav:kept/c.orxh"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    r = cli({"verify", "dav:kept/none.orxh"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    // A changed container and a missing one both exit with 1; the message is what tells them
    // apart.
    EXPECT_NE(r.err.find("copie depuis dav:kept/none.orxh impossible : introuvable sur le "
                         "distant"),
              std::string::npos)
        << describe(r);
    // No temporary copy outlives a command.
    EXPECT_EQ(names_in(dir / "tmp"), std::vector<std::string>{});
}

TEST_F(CliRemote, HelpKnowsTheRemoteForms) {
    CliRun r = cli({"plan", "add", "--help"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("--remote DISTANT:CHEMIN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--bwlimit DÉBIT"), std::string::npos) << r.out;
    r = cli({"restore", "--help"});
    EXPECT_NE(r.out.find("DISTANT:chemin/NOM.orxh"), std::string::npos) << r.out;
}

}  // namespace
