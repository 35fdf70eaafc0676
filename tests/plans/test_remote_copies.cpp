// Off-site copies through rclone, against real servers on 127.0.0.1 started
// and stopped by each test (rclone's own SFTP and WebDAV servers, and
// OpenSSH's sshd): the copy under its part name, moved, then checked by the
// remote's hash or a read-back; a remote file changed after upload, a wrong
// password, a server stopped in the middle of an upload, retention there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "plans/plan_runner.hpp"
#include "plans/rclone_server.hpp"
#include "plans/remote/rclone.hpp"
#include "plans/remote_copies.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/unprivileged.hpp"
#include "veldran/front_end.hpp"

namespace vdr::plans {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_remote_copies {

namespace fs = std::filesystem;
using remote::Cause;
using remote::Rclone;
using remote::RemotePath;
using test::RemoteServer;

// Runs the rclone client, then whole plans, against servers on the loopback address, and compares
// what the code reports with the files found in the served folders. Tests of parsing and JSON come
// first and need no server. RcloneServers repeats the client tests over SFTP and WebDAV;
// RemotePlanRun runs plans with extra destinations, and OpenSshPlanRun adds sshd to it. rclone
// learns its remotes from environment variables, so a scoped environment must be in place before
// the calls that use it and outlive them. Plan runs protect their containers with the password
// below.
constexpr const char* kPassword = "correct horse battery";

// A folder that does not exist gives an empty list, so a check that nothing was written holds
// whether or not the folder was created. Sorting makes exact comparisons possible.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- pure pieces ----

TEST(RcloneCauses, ExitStatusesAndErrorRecordsMapToTypedCauses) {
    struct Case {
        int status;
        const char* text;
        Cause cause;
    };
    // Status 1 appears with four different causes, so the text has to decide there. Two of the
    // texts contain "couldn't connect SSH" but map to different causes: the refused authentication
    // must win over the general connection error. With no text, 7 still means no space and 4 not
    // found, while an unrecognised text under status 2 ends as Failed.
    const Case cases[] = {
        {1, "Failed to create file system for \"x:\": didn't find section in config file",
         Cause::UnknownRemote},
        {1,
         "NewFs: couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, "
         "attempted methods [none password], no supported methods remain",
         Cause::AuthRefused},
        {1, "read metadata failed: Unauthorized: 401 Unauthorized", Cause::AuthRefused},
        {1, "couldn't connect SSH: dial tcp 127.0.0.1:1: connect: connection refused",
         Cause::Unreachable},
        {5, "{\"level\":\"error\",\"msg\":\"Failed to copy: sftp: connection lost\"}",
         Cause::Interrupted},
        {5, "{\"level\":\"error\",\"msg\":\"Failed to copy: write: broken pipe\"}",
         Cause::Interrupted},
        {2, "{\"level\":\"error\",\"msg\":\"Failed to copy: 507 Insufficient Storage\"}",
         Cause::NoSpace},
        {2, "Failed to copy: write /srv/x: no space left on device", Cause::NoSpace},
        {1, "Failed to copy: preallocate: file too big for remaining disk space", Cause::NoSpace},
        {7, "", Cause::NoSpace},
        {3, "Failed to lsjson: directory not found", Cause::NotFound},
        {4, "", Cause::NotFound},
        {2, "something else", Cause::Failed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::classify_failure(c.status, c.text), c.cause) << c.status << " " << c.text;
}

TEST(RemotePaths, ReadAsRcloneReadsThem) {
    // name and path are compared only for rows where remote is true.
    struct Case {
        const char* text;
        bool remote;
        const char* name;
        const char* path;
    };
    // The name ends at the first colon, may hold a space, and the path after it is kept as
    // written, trailing slash included. A slash before the colon makes the text a local path, as
    // in "/home/u/a:b". A leading dash, an empty name, a missing colon or a line break also mean
    // that it is no remote.
    const Case cases[] = {
        {"s:backups", true, "s", "backups"},
        {"my-nas:/srv/copies/", true, "my-nas", "/srv/copies/"},
        {"b2 bucket:a/b", true, "b2 bucket", "a/b"},
        {"s:", true, "s", ""},
        {"/home/u/a:b", false, "", ""},
        {"./a:b", false, "", ""},
        {"-x:y", false, "", ""},
        {":local:", false, "", ""},
        {"plain.orxh", false, "", ""},
        {"s:a\nb", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = remote::parse_remote(c.text);
        // Fatal, so that below this line r is set exactly when the row expects a remote.
        ASSERT_EQ(r.has_value(), c.remote) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->remote, c.name);
        EXPECT_EQ(r->path, c.path);
    }
    const RemotePath p{"s", "a/b/c.orxh"};
    EXPECT_EQ(p.leaf(), "c.orxh");
    EXPECT_EQ(p.parent().text(), "s:a/b");
    // A child of the empty path gets no slash in front: "s:/x" would name an absolute path, not
    // one relative to the remote's start.
    EXPECT_EQ(RemotePath({"s", ""}).child("x").text(), "s:x");
    EXPECT_TRUE(remote::plausible_bandwidth("10M"));
    EXPECT_TRUE(remote::plausible_bandwidth("08:00,512k 19:00,off"));
    // Text that begins like a command-line option is not a bandwidth, nor is a limit followed by
    // other characters.
    EXPECT_FALSE(remote::plausible_bandwidth("--config=/x"));
    EXPECT_FALSE(remote::plausible_bandwidth("1M;rm"));
}

TEST(RemotePlanModel, RemoteDestinationsAndTheirStateSurviveTheJsonAndOlderFilesStillRead) {
    Plan p;
    p.name = "docs";
    p.source = "/home/u/docs";
    p.destination = "/media/disk/veldran";
    // The two kinds are mixed to show that each destination keeps its own kind and that the order
    // survives.
    p.extra_destinations = {{Destination::Kind::Rclone, "nas:copies/docs"},
                            {Destination::Kind::LocalFolder, "/media/other"}};
    p.bandwidth = "5M";
    const Plan back = plan_from_json(to_json(p));
    ASSERT_EQ(back.extra_destinations.size(), 2u);
    EXPECT_EQ(back.extra_destinations[0].kind, Destination::Kind::Rclone);
    EXPECT_EQ(back.extra_destinations[0].location, "nas:copies/docs");
    EXPECT_EQ(back.extra_destinations[1].kind, Destination::Kind::LocalFolder);
    EXPECT_EQ(back.bandwidth, "5M");

    // A plan written before remote destinations existed: no kind, no bandwidth.
    auto old = to_json(p);
    // Replaces the whole list with an entry that has only a location, which must read as a local
    // folder.
    old["extra_destinations"] = nlohmann::ordered_json::parse(R"([{"location":"/media/x"}])");
    old.erase("bandwidth");
    const Plan older = plan_from_json(old);
    ASSERT_EQ(older.extra_destinations.size(), 1u);
    EXPECT_EQ(older.extra_destinations[0].kind, Destination::Kind::LocalFolder);
    EXPECT_TRUE(older.bandwidth.empty());
    // An unknown kind is refused rather than taken for a folder.
    old["extra_destinations"] =
        nlohmann::ordered_json::parse(R"([{"kind":"tape","location":"/dev/st0"}])");
    EXPECT_THROW((void)plan_from_json(old), std::invalid_argument);

    PlanState st;
    CopyState c;
    c.location = "nas:copies/docs";
    c.last_copy_at = 1765843200;
    c.last_container = "docs_20251216_000000.orxh";
    c.last_size = 1234;
    c.checked = {"docs_20251215_000000.orxh", "docs_20251216_000000.orxh"};
    // The failure is one hour (3600 seconds) after the last good copy. Both must survive, since a
    // failed copy does not cancel the record of the earlier one.
    c.last_failure =
        RunFailure{1765846800, "unreachable", "La copie vers « nas:copies/docs » a échoué"};
    st.copies.push_back(c);
    const PlanState again = state_from_json(to_json(st));
    ASSERT_EQ(again.copies.size(), 1u);
    // Copies are looked up by their exact location. An unknown one gives a null pointer, as the
    // last check of this test shows.
    const CopyState* r = again.copy("nas:copies/docs");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->last_copy_at, c.last_copy_at);
    EXPECT_EQ(r->last_container, c.last_container);
    EXPECT_EQ(r->last_size, 1234u);
    EXPECT_EQ(r->checked, c.checked);
    ASSERT_TRUE(r->last_failure.has_value());
    EXPECT_EQ(r->last_failure->cause, "unreachable");
    EXPECT_EQ(again.copy("other:x"), nullptr);
}

// ---- the client against rclone's servers ----

class RcloneServers : public ::testing::TestWithParam<RemoteServer::Kind> {
  public:
    // The order matters: the folders must exist before the server serves them, and the server must
    // be started before its remote's variables are taken, since they carry the port it listens on.
    // A fatal failure here keeps the test body from running.
    void SetUp() override {
        fs::create_directories(dir / "served");
        fs::create_directories(dir / "scratch");
        base.emplace(test::rclone_base_env(dir / "scratch"));
        server.emplace(GetParam(), dir / "served", dir / "scratch");
        ASSERT_TRUE(server->start()) << server->log();
        remote_env.emplace(server->remote_env("vdrtest"));
    }
    // Goes back through SetUp in reverse, so that the inner environment ends before the outer one
    // it was laid over.
    void TearDown() override {
        remote_env.reset();
        server.reset();
        base.reset();
    }

    // Declared first and so destroyed last: the server and the environments work with folders
    // inside it. The others are optional because they can be built only once SetUp has made those
    // folders.
    test::TempDir dir;
    std::optional<test::ScopedEnvPairs> base;
    std::optional<RemoteServer> server;
    std::optional<test::ScopedEnvPairs> remote_env;
};

TEST_P(RcloneServers, ACopyIsCheckedAndARemoteFileChangedAfterUploadIsCaught) {
    const std::string local = dir / "c.orxh";
    test::write_file(local, test::pseudo_random(300000, 7));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    remote::RcloneSettings settings;
    // Holds a reference to progress, which must therefore outlive the client made from these
    // settings.
    settings.progress = [&](std::uint64_t done, std::uint64_t total) {
        progress.emplace_back(done, total);
    };
    const Rclone rclone(settings);
    const RemotePath folder{"vdrtest", "copies"};
    ASSERT_TRUE(rclone.check_destination(folder).ok());  // not made yet: fine
    // Uploading under the part name and moving afterwards means that the final name appears only
    // once the transfer is complete.
    ASSERT_TRUE(rclone.upload(local, folder.child("c.orxh.part")).ok());
    ASSERT_TRUE(rclone.move(folder.child("c.orxh.part"), folder.child("c.orxh")).ok());
    // The exact list also shows that the move left no part file behind.
    EXPECT_EQ(files_in(dir / "served/copies"), std::vector<std::string>{"c.orxh"});
    // rclone's statistics records told the transfer, up to its end.
    ASSERT_FALSE(progress.empty());
    // The last record has done equal to total, and both equal the 300000 bytes written above.
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{300000, 300000}));
    bool read_back = false;
    const auto good = rclone.check_copy(local, folder.child("c.orxh"), &read_back);
    EXPECT_TRUE(good.ok()) << good.detail;
    // rclone's SFTP server hashes files (MD5, SHA-1); WebDAV keeps no hash.
    EXPECT_EQ(read_back, GetParam() == RemoteServer::Kind::Webdav);

    // One byte changed on the server, the size kept: the check says so.
    std::string bytes = test::read_file(dir / "served/copies/c.orxh");
    // Flipping one bit in the middle leaves the size as it was, so a check that compared sizes
    // alone would miss it.
    bytes[150000] = static_cast<char>(bytes[150000] ^ 0x20);
    test::write_file(dir / "served/copies/c.orxh", bytes);
    const auto changed = rclone.check_copy(local, folder.child("c.orxh"));
    EXPECT_EQ(changed.cause, Cause::CheckMismatch) << changed.detail;

    // A shorter file too.
    test::write_file(dir / "served/copies/c.orxh", bytes.substr(0, 1000));
    // 1000 bytes in place of 300000: a different size is reported with the same cause as different
    // content, while a missing file has its own.
    EXPECT_EQ(rclone.check_copy(local, folder.child("c.orxh")).cause, Cause::CheckMismatch);
    // And a file that is not there.
    EXPECT_EQ(rclone.check_copy(local, folder.child("none.orxh")).cause, Cause::NotFound);

    // The copy comes back whole.
    bytes[150000] = static_cast<char>(bytes[150000] ^ 0x20);
    // Flipping the same bit twice gives back the original byte, and substr above worked on a copy,
    // so the server's file is whole again before the download.
    test::write_file(dir / "served/copies/c.orxh", bytes);
    ASSERT_TRUE(rclone.download(folder.child("c.orxh"), dir / "back.orxh").ok());
    EXPECT_EQ(test::read_file(dir / "back.orxh"), test::read_file(local));
}

TEST_P(RcloneServers, AWrongPasswordIsRefusedAsSuch) {
    // Defines the same remote name over the one from SetUp, with another password. The server
    // itself is unchanged.
    const test::ScopedEnvPairs wrong(server->remote_env("vdrtest", "pas le bon mot de passe"));
    const Rclone rclone;
    // Checking the destination is enough to meet the refusal, so a wrong password shows up before
    // a transfer is tried.
    const auto o = rclone.check_destination({"vdrtest", "copies"});
    EXPECT_EQ(o.cause, Cause::AuthRefused) << o.detail;
    EXPECT_TRUE(files_in(dir / "served").empty());
}

TEST_P(RcloneServers, DestinationsThatCannotBeUsedAreToldBeforeAnythingIsWritten) {
    test::write_file(dir / "served/a-file", "x");
    struct Case {
        std::string location;
        std::string program;
        std::string expected;
    };
    // An empty expected text means that the destination is usable. The full sentences are
    // compared, so changing a word of these messages means changing this table. The row with a
    // missing program uses the same location as the usable one: only the program differs.
    const std::vector<Case> cases = {
        {"vdrtest:copies", "", ""},
        {"vdrtest:a-file", "",
         "Destination distante « vdrtest:a-file » inutilisable : le chemin "
         "distant est un fichier, pas un dossier"},
        {"nosuchremote:x", "",
         "Destination distante « nosuchremote:x » inutilisable : distant inconnu de rclone (ni "
         "dans sa configuration, ni dans les variables RCLONE_CONFIG_…)"},
        {"vdrtest:copies", dir / "no-rclone-here",
         "Destination distante « vdrtest:copies » inutilisable : rclone est introuvable "
         "(installez le paquet « rclone »)"},
        {"/local/path", "",
         "Destination distante invalide : « /local/path » (DISTANT:chemin attendu, DISTANT "
         "étant un distant de rclone)"},
    };
    for (const auto& c : cases) {
        remote::RcloneSettings s;
        // The rows that leave this empty still reach the servers, so an empty program stands for
        // the usual rclone.
        s.program = c.program;
        const auto problem = remote_destination_problem(c.location, Rclone(s));
        EXPECT_EQ(problem.value_or(""), c.expected) << c.location;
    }
    // A server that does not answer.
    server->stop();
    // The variables still name the port the server had, where nothing answers any more.
    const auto down = Rclone().check_destination({"vdrtest", "copies"});
    EXPECT_EQ(down.cause, Cause::Unreachable) << down.detail;
    // The first row was found usable and yet no "copies" folder exists: checking a destination
    // does not create it.
    EXPECT_EQ(files_in(dir / "served"), std::vector<std::string>{"a-file"});
}

INSTANTIATE_TEST_SUITE_P(Servers, RcloneServers,
                         ::testing::Values(RemoteServer::Kind::Sftp, RemoteServer::Kind::Webdav),
                         [](const auto& info) {
                             // The value becomes the end of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return info.param == RemoteServer::Kind::Sftp ? "Sftp" : "Webdav";
                         });

// ---- plan runs with off-site copies ----

// Before a plan is saved: a lasting cause refuses it; a remote that only does
// not answer today is kept with its warning; other kinds of destinations are
// not rclone's to check.
TEST(RemotePlanChecks, ALastingCauseRefusesAndARemoteNotAnsweringIsKeptWithAWarning) {
    test::TempDir dir;
    const test::ScopedEnvPairs base(test::rclone_base_env(dir.path()));
    test::write_file(dir / "a-file", "x");
    // rclone reads a remote from variables named RCLONE_CONFIG_, the remote's name, then the
    // option; "gone:" and "disk:" below are these two. GONE points at a port with no server behind
    // it. Its password goes through rclone_obscure because rclone expects this option in its
    // obscured form, not as plain text.
    const test::ScopedEnvPairs e(test::EnvPairs{
        {"RCLONE_CONFIG_DISK_TYPE", "local"},
        {"RCLONE_CONFIG_GONE_TYPE", "sftp"},
        {"RCLONE_CONFIG_GONE_HOST", "127.0.0.1"},
        {"RCLONE_CONFIG_GONE_PORT", std::to_string(test::free_port())},
        {"RCLONE_CONFIG_GONE_USER", "veldran"},
        {"RCLONE_CONFIG_GONE_PASS", test::rclone_obscure("mot de passe")},
    });
    const Rclone rclone;
    Plan plan;
    // One destination for each answer: a local folder that does not exist but is not checked here,
    // a remote that does not answer, and one that is usable. Only the second may give a warning.
    plan.extra_destinations = {{Destination::Kind::LocalFolder, "/nulle/part"},
                               {Destination::Kind::Rclone, "gone:copies"},
                               {Destination::Kind::Rclone, "disk:" + dir.path()}};
    const RemoteDestinationsCheck kept = check_remote_destinations(plan, rclone);
    // The streamed part is evaluated only when the check fails, that is when refusal holds a
    // value, so reading it is valid there.
    EXPECT_FALSE(kept.refusal.has_value()) << *kept.refusal;
    ASSERT_EQ(kept.warnings.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the sentence is left open.
    EXPECT_EQ(kept.warnings[0].rfind(
                  "Destination distante « gone:copies » inutilisable : distant injoignable", 0),
              0u)
        << kept.warnings[0];

    // Two lasting causes are added behind the three destinations above. The refusal must name the
    // first of them in list order, the file, although a warning comes before it.
    plan.extra_destinations.push_back({Destination::Kind::Rclone, "disk:" + dir / "a-file"});
    plan.extra_destinations.push_back({Destination::Kind::Rclone, "inconnu:x"});
    const RemoteDestinationsCheck refused = check_remote_destinations(plan, rclone);
    ASSERT_TRUE(refused.refusal.has_value());
    EXPECT_EQ(*refused.refusal, "Destination distante « disk:" + dir / "a-file" +
                                    " » inutilisable : le chemin distant est un fichier, pas un "
                                    "dossier");
}

// Holds one plan, the store that keeps its state and the environment of its runs. A test sets the
// plan's destinations, calls save_plan once, then run as often as it needs, and reads the result
// from the outcome, from state() and from the folders themselves.
class RemotePlanRun : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(dir / "src/sub");
        test::write_file(dir / "src/a.txt", "alpha");
        test::write_file(dir / "src/sub/b.bin", test::pseudo_random(200000));
        fs::create_directories(dir / "dest");
        fs::create_directories(dir / "sftp-root");
        fs::create_directories(dir / "dav-root");
        fs::create_directories(dir / "scratch-sftp");
        fs::create_directories(dir / "scratch-dav");
        std::string problem;
        // The destination folder is marked before a plan uses it. When that fails, problem says
        // why.
        ASSERT_TRUE(mark_destination(dir / "dest", problem)) << problem;
        base.emplace(test::rclone_base_env(dir / "scratch-sftp"));
        plan.name = "docs";
        plan.source = dir / "src";
        plan.destination = dir / "dest";
        plan.created_at = clock.now();
        // The environment keeps pointers to the fixture's own clock and store, so the runs, the
        // store and the container names share one time.
        env.clock = &clock;
        env.history_file = dir / "data/backups.json";
        env.lock_folder = dir / "locks";
        env.store = &store;
        // Answers with 1 TiB and 2 TiB (2^40 and 2^41 bytes) for whatever folder is asked about,
        // so that the space left on the machine running the tests does not change a result.
        env.space = [](const std::string&) {
            return FsSpace{std::uint64_t{1} << 40, std::uint64_t{1} << 41};
        };
    }

    // Replaces the whole book with this plan and an empty state. Calling it between two runs would
    // also forget which copies were checked, so the tests that follow state across runs call it
    // once, before the first.
    void save_plan() {
        store.update([&](PlanBook& book) {
            book.entries.clear();
            book.entries.push_back({plan, {}});
            return true;
        });
    }

    // The plan comes from the fixture, not from the store: a field changed after save_plan takes
    // effect in the next run, while the state kept in the store stays as it was.
    RunOutcome run() {
        std::string text = kPassword;
        return run_plan(plan, SecretString(text), env);
    }

    // Loads the file again at each call, so it shows what was saved. The plan must have been
    // stored by save_plan first, or find has nothing to return.
    [[nodiscard]] PlanState state() const { return store.load().find("docs")->state; }

    // The name that a run started at the clock's present time gives its container. It has to be
    // taken before the clock is advanced again.
    std::string container_now() const { return container_name("docs", clock.local(clock.now())); }

    // Declaration order matters: the store's path is built from dir, and the store takes the
    // clock's address, so both must come before it.
    test::TempDir dir;
    // Time moves only when a test advances it. Two runs without an advance in between would get
    // the same container name.
    FixedClock clock{1765843200};  // 2025-12-16 00:00:00
    Plan plan;
    PlanStore store{dir / "conf/plans.json", &clock};
    RunEnvironment env;
    std::optional<test::ScopedEnvPairs> base;
};

TEST_F(RemotePlanRun, CopiesToEachRemoteAndAppliesRetentionThereToCheckedCopiesOnly) {
    RemoteServer sftp(RemoteServer::Kind::Sftp, dir / "sftp-root", dir / "scratch-sftp");
    RemoteServer dav(RemoteServer::Kind::Webdav, dir / "dav-root", dir / "scratch-dav");
    ASSERT_TRUE(sftp.start()) << sftp.log();
    ASSERT_TRUE(dav.start()) << dav.log();
    const test::ScopedEnvPairs e1(sftp.remote_env("offsite"));
    const test::ScopedEnvPairs e2(dav.remote_env("dav"));
    // Files on the remote that carry the plan's name but no run checked, and others.
    fs::create_directories(dir / "sftp-root/copies");
    // Has the form of one of the plan's container names and is older than what the runs make, so
    // retention by name alone would remove it first.
    test::write_file(dir / "sftp-root/copies/docs_20200101_000000.orxh", "not ours");
    test::write_file(dir / "sftp-root/copies/notes.txt", "notes");
    plan.extra_destinations = {{Destination::Kind::Rclone, "offsite:copies"},
                               {Destination::Kind::Rclone, "dav:a/b"}};
    // With three runs, exactly one container falls out of retention on each remote: the first.
    plan.retention.keep_last = 2;
    save_plan();

    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // Advanced before the run, so that the three containers get three names.
        clock.advance(3600);
        names.push_back(container_now());
        const RunOutcome o = run();
        ASSERT_EQ(o.status, RunStatus::Succeeded) << o.message;
        ASSERT_EQ(o.copies.size(), 2u);
        for (const auto& c : o.copies) {
            EXPECT_TRUE(c.ok()) << c.message;
            // Only the new container goes up. The earlier ones, already checked there, are not
            // sent again.
            EXPECT_EQ(c.uploaded, std::vector<std::string>{names.back()}) << c.location;
            EXPECT_EQ(c.newest, names.back());
        }
        EXPECT_FALSE(o.copies[0].read_back);  // SFTP: the server's hash
        EXPECT_TRUE(o.copies[1].read_back);   // WebDAV: read back
    }
    // Retention removed names[0] and left the file from 2020, which also did not count as one of
    // the two to keep. notes.txt is untouched.
    EXPECT_EQ(
        files_in(dir / "sftp-root/copies"),
        (std::vector<std::string>{"docs_20200101_000000.orxh", names[1], names[2], "notes.txt"}));
    EXPECT_EQ(files_in(dir / "dav-root/a/b"), (std::vector<std::string>{names[1], names[2]}));
    // Compares the newest copy byte for byte with the local container, independently of the check
    // that the run made itself.
    for (const auto& folder : {dir / "sftp-root/copies", dir / "dav-root/a/b"})
        EXPECT_EQ(test::read_file(folder + "/" + names[2]),
                  test::read_file(dir / "dest/" + names[2]));

    const PlanState st = state();
    ASSERT_EQ(st.copies.size(), 2u);
    for (const auto& c : st.copies) {
        EXPECT_EQ(c.last_container, names[2]);
        // The list of checked copies follows retention: names[0] left it together with its file.
        EXPECT_EQ(c.checked, (std::vector<std::string>{names[1], names[2]}));
        EXPECT_FALSE(c.last_failure.has_value());
    }
}

TEST_F(RemotePlanRun, OneRemoteFailingBlocksNeitherTheOtherNorTheLocalContainer) {
    RemoteServer sftp(RemoteServer::Kind::Sftp, dir / "sftp-root", dir / "scratch-sftp");
    RemoteServer dav(RemoteServer::Kind::Webdav, dir / "dav-root", dir / "scratch-dav");
    ASSERT_TRUE(sftp.start()) << sftp.log();
    ASSERT_TRUE(dav.start()) << dav.log();
    // Only the SFTP remote gets a wrong password, and it comes first in the plan, so its failure
    // has every chance to stop the WebDAV copy after it.
    const test::ScopedEnvPairs e1(sftp.remote_env("offsite", "pas le bon mot de passe"));
    const test::ScopedEnvPairs e2(dav.remote_env("dav"));
    plan.extra_destinations = {{Destination::Kind::Rclone, "offsite:copies"},
                               {Destination::Kind::Rclone, "dav:copies"}};
    save_plan();

    const RunOutcome o = run();
    // A remote copy that fails makes the run incomplete, not failed: the local container exists,
    // is verified and opens with the password.
    ASSERT_EQ(o.status, RunStatus::Incomplete) << o.message;
    EXPECT_TRUE(o.verified);
    EXPECT_EQ(check_container_password(o.container, kPassword), PasswordMatch::Matches);
    ASSERT_EQ(o.copies.size(), 2u);
    // The copies are reported in the order of the plan's destinations.
    EXPECT_EQ(o.copies[0].cause, Cause::AuthRefused);
    EXPECT_TRUE(o.copies[1].ok()) << o.copies[1].message;
    EXPECT_NE(o.message.find("copie distante en échec : « offsite:copies » (authentification "
                             "refusée par le distant)"),
              std::string::npos)
        << o.message;
    // Not even the "copies" folder was made on the remote that refused the login.
    EXPECT_TRUE(files_in(dir / "sftp-root").empty());
    EXPECT_EQ(files_in(dir / "dav-root/copies"),
              std::vector<std::string>{fs::path(o.container).filename()});
    const PlanState st = state();
    ASSERT_EQ(st.copies.size(), 2u);
    ASSERT_TRUE(st.copies[0].last_failure.has_value());
    EXPECT_EQ(st.copies[0].last_failure->cause, "auth_refused");
    // A failure alone records no copy time, so this remote cannot pass for one that holds a copy.
    EXPECT_FALSE(st.copies[0].last_copy_at.has_value());
    EXPECT_TRUE(st.copies[1].last_copy_at.has_value());
}

TEST_F(RemotePlanRun, AServerStoppedDuringAnUploadLeavesNoContainerThereAndTheNextRunCompletesIt) {
    // 12 MiB of pseudo-random bytes, which hardly compress. At the 4 MiB per second set below, the
    // upload lasts about three seconds, while the watcher acts once 1 MiB has arrived.
    test::write_file(dir / "src/sub/big.bin", test::pseudo_random(12 << 20, 3));
    RemoteServer sftp(RemoteServer::Kind::Sftp, dir / "sftp-root", dir / "scratch-sftp");
    ASSERT_TRUE(sftp.start()) << sftp.log();
    // Optional, because the variables must be replaced after the server is started again.
    std::optional<test::ScopedEnvPairs> remote_env(sftp.remote_env("offsite"));
    fs::create_directories(dir / "sftp-root/copies");
    plan.extra_destinations = {{Destination::Kind::Rclone, "offsite:copies"}};
    plan.bandwidth = "4M";  // time enough to stop the server during the upload
    save_plan();

    // Taken before the run, since the watcher needs the name while the run is still going on.
    const std::string first = container_now();
    // Progress records on: a failure's cause is still read among them.
    std::uint64_t told = 0;
    env.copy_progress = [&](const std::string& location, std::uint64_t done, std::uint64_t) {
        EXPECT_EQ(location, "offsite:copies");
        told = std::max(told, done);
    };
    bool stopped = false;
    // Runs beside the plan because run() returns only when the copy has ended. The server is
    // stopped even if the part file was never seen, and stopped then tells the two cases apart.
    std::thread watcher([&] {
        stopped = test::wait_for_file(dir / "sftp-root/copies", first + std::string(PART_SUFFIX),
                                      1 << 20);
        sftp.stop();
    });
    const RunOutcome o = run();
    // Joined before stopped is read, which avoids a race on it, and before the first fatal check:
    // leaving the test with the thread still joinable would end the whole program.
    watcher.join();
    ASSERT_TRUE(stopped) << "the upload never began";
    EXPECT_GT(told, 0u);
    ASSERT_EQ(o.status, RunStatus::Incomplete) << o.message;
    ASSERT_EQ(o.copies.size(), 1u);
    // Both causes are right: the transfer may see its connection cut, or rclone may first meet the
    // stopped server when it connects again.
    EXPECT_TRUE(o.copies[0].cause == Cause::Interrupted || o.copies[0].cause == Cause::Unreachable)
        << remote::cause_word(o.copies[0].cause) << " " << o.copies[0].message;
    // No container under its name there; the local one whole.
    for (const auto& f : files_in(dir / "sftp-root/copies")) EXPECT_NE(f, first);
    EXPECT_EQ(o.container, dir / "dest/" + first);
    EXPECT_EQ(check_container_password(o.container, kPassword), PasswordMatch::Matches);
    // The failure is also in the saved state, not just in the outcome.
    ASSERT_TRUE(state().copies.at(0).last_failure.has_value());

    // The server is back (on a new port): the next run copies both, newest first.
    ASSERT_TRUE(sftp.start()) << sftp.log();
    remote_env.reset();
    // The old variables hold the port of the stopped server, so they are read anew from the
    // running one.
    remote_env.emplace(sftp.remote_env("offsite"));
    // Changed on the fixture's plan only. Calling save_plan here would wipe the recorded failure,
    // and the last check of this test would prove nothing.
    plan.bandwidth.clear();
    clock.advance(3600);
    const std::string second = container_now();
    const RunOutcome again = run();
    ASSERT_EQ(again.status, RunStatus::Succeeded) << again.message;
    // The first container is still in the local destination but has no checked copy on the remote,
    // so this run sends it as well, after the newer one.
    EXPECT_EQ(again.copies.at(0).uploaded, (std::vector<std::string>{second, first}));
    const auto there = files_in(dir / "sftp-root/copies");
    EXPECT_TRUE(std::find(there.begin(), there.end(), first) != there.end());
    EXPECT_TRUE(std::find(there.begin(), there.end(), second) != there.end());
    EXPECT_EQ(test::read_file(dir / "sftp-root/copies/" + first),
              test::read_file(dir / "dest/" + first));
    // A successful copy clears the failure that the earlier run recorded.
    EXPECT_FALSE(state().copies.at(0).last_failure.has_value());
}

TEST_F(RemotePlanRun, ARemoteCopyChangedLaterIsCheckedAgainAndReplaced) {
    RemoteServer dav(RemoteServer::Kind::Webdav, dir / "dav-root", dir / "scratch-dav");
    ASSERT_TRUE(dav.start()) << dav.log();
    const test::ScopedEnvPairs e(dav.remote_env("dav"));
    plan.extra_destinations = {{Destination::Kind::Rclone, "dav:copies"}};
    save_plan();
    const RunOutcome o = run();
    ASSERT_EQ(o.status, RunStatus::Succeeded) << o.message;
    const std::string name = fs::path(o.container).filename();
    // The remote copy loses a byte's worth of truth, and the run's state is forgotten.
    std::string bytes = test::read_file(dir / "dav-root/copies/" + name);
    // Flips the lowest bit of one byte and keeps the size, so only reading the content can show
    // the difference.
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    test::write_file(dir / "dav-root/copies/" + name, bytes);
    // With the copies cleared, the run has no record that this file was checked. It finds a file
    // under the container's name and has to verify it before counting it as a copy.
    store.update([&](PlanBook& book) {
        book.find("docs")->state.copies.clear();
        return true;
    });
    // Gives the second run's container a name of its own, so the damaged copy is not simply
    // overwritten by a new container of the same name.
    clock.advance(60);
    const RunOutcome again = run();
    ASSERT_EQ(again.status, RunStatus::Succeeded)
        << again.message << " " << (again.copies.empty() ? "" : again.copies[0].message);
    // The unchecked copy did not pass its check: it was copied anew.
    const auto& up = again.copies.at(0).uploaded;
    // Searched for rather than compared with a full list, because the second run's own container
    // is uploaded too.
    EXPECT_TRUE(std::find(up.begin(), up.end(), name) != up.end());
    EXPECT_EQ(test::read_file(dir / "dav-root/copies/" + name), test::read_file(o.container));
}

// rclone's own SFTP and WebDAV servers lose the cause of a full disk (a plain
// SFTP failure, HTTP 405): the size-limited folder is reached through rclone's
// local backend, which says it.
TEST_F(RemotePlanRun, ARemoteThatFillsUpIsToldAsSuchAndKeepsNoContainerUnderItsName) {
    // Fails instead of skipping, so that a machine where this case cannot run does not report
    // success.
    if (::geteuid() != 0) GTEST_FAIL() << "the size-limited folder is a tmpfs mounted as root";
    // 3 MiB that hardly compress, for a remote limited to 1 MiB. The local destination lies
    // outside the small mount, so the container itself fits.
    test::write_file(dir / "src/sub/big.bin", test::pseudo_random(3 << 20, 5));
    fs::create_directories(dir / "full");
    // A local of the test body, so it ends before the fixture removes the folder that it is
    // mounted in.
    const test::TmpfsMount small(dir / "full", "1m");
    ASSERT_TRUE(small.mounted());
    const test::ScopedEnvPairs e(test::EnvPairs{{"RCLONE_CONFIG_DISK_TYPE", "local"}});
    plan.extra_destinations = {{Destination::Kind::Rclone, "disk:" + dir / "full/copies"}};
    save_plan();
    const RunOutcome o = run();
    ASSERT_EQ(o.status, RunStatus::Incomplete) << o.message;
    ASSERT_EQ(o.copies.size(), 1u);
    EXPECT_EQ(o.copies[0].cause, Cause::NoSpace) << o.copies[0].message;
    EXPECT_NE(o.copies[0].message.find("espace ou quota épuisé sur le distant"), std::string::npos);
    // A part file may remain. What must not be there is a file under the container's final name,
    // which would look like a complete copy.
    for (const auto& f : files_in(dir / "full/copies"))
        EXPECT_NE(f, fs::path(o.container).filename());
    EXPECT_EQ(check_container_password(o.container, kPassword), PasswordMatch::Matches);
}

// OpenSSH's sshd runs as root (it cannot log in the unprivileged user, whose
// account is locked). The copy runs here, then, from a root run, once more in
// a child under the ids of nobody. The child's sshd serves SFTP alone, inside
// a root-owned jail: the key the child holds opens no shell and nothing
// outside the folder it copies to. Without a shell there is no remote hash,
// so the child's copies are checked by reading them back.
class OpenSshPlanRun : public RemotePlanRun {
  public:
    // The plan's copy through sshd to `remote`/copies (the same folder as
    // `local`/copies on this machine), checked, and a copy changed on the
    // server caught by the client's check.
    void copy_through(const std::string& local, const std::string& remote, bool remote_hashes) {
        // One folder seen from two sides: the test reads it by its local path, while rclone names
        // it by the path sshd shows. They are equal without a jail; inside one, the jail's path is
        // missing from the second.
        const std::string there = local + "/copies";
        const std::string remote_there = remote + "/copies";
        plan.extra_destinations = {{Destination::Kind::Rclone, "ssh:" + remote_there}};
        save_plan();
        const RunOutcome o = run();
        ASSERT_EQ(o.status, RunStatus::Succeeded) << o.message;
        ASSERT_EQ(o.copies.size(), 1u);
        // md5sum / sha1sum over SSH, or the copy read back.
        EXPECT_EQ(o.copies[0].read_back, !remote_hashes);
        const std::string name = fs::path(o.container).filename();
        // Expects this run's container alone, so the folder must be new for each call.
        EXPECT_EQ(files_in(there), std::vector<std::string>{name});
        EXPECT_EQ(test::read_file(there + "/" + name), test::read_file(o.container));

        // The copy changed on the server (written there through sshd, whose
        // files the unprivileged child cannot write itself): the check catches it.
        std::string bytes = test::read_file(o.container);
        // One bit in the middle byte, with the size unchanged.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 4);
        test::write_file(dir / "changed.orxh", bytes);
        const Rclone rclone;
        // Uploaded straight under the final name, over the copy that has just been checked.
        ASSERT_TRUE(rclone.upload(dir / "changed.orxh", {"ssh", remote_there + "/" + name}).ok());
        // Proves that the changed bytes really arrived, so the mismatch below comes from them and
        // not from a failed upload.
        EXPECT_EQ(test::read_file(there + "/" + name), bytes);
        EXPECT_EQ(rclone.check_copy(o.container, {"ssh", remote_there + "/" + name}).cause,
                  Cause::CheckMismatch);
    }
};

// This variable carries the served folder to the child process. Its presence is also how the test
// knows that it is running as that child.
constexpr const char* kHandedFolder = "VDR_TEST_SSHD_SERVED";

// A root-owned folder under /run, whose every component only root can write,
// as sshd requires of a chroot; removed with the object.
class Jail {
  public:
    // mkdtemp replaces the X's in name itself and makes the folder with mode 0700. 0755 lets other
    // users enter it while only root can write. If the folder cannot be made, the path stays
    // empty, which the test checks before using it.
    Jail() {
        char name[] = "/run/vdr-sshd-jail-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
        if (!path_.empty()) (void)::chmod(path_.c_str(), 0755);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    ~Jail() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, perhaps while the first is still in use.
    Jail(const Jail&) = delete;
    Jail& operator=(const Jail&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST_F(OpenSshPlanRun, CopiesThroughOpenSshWithAThrowAwayHostKeyAndAnAuthorizedKey) {
    // The test runs in two processes. The root process goes past this branch and later starts
    // itself again without privileges; the child enters here with everything set up and only does
    // the copying.
    if (const char* handed = std::getenv(kHandedFolder)) {
        // The child of a root run: its sshd and key were handed to it.
        ASSERT_NE(::geteuid(), 0u);
        // The child sees the jail's content from inside, as /sftp-root, and gets no remote hash
        // there.
        copy_through(handed, "/sftp-root", false);
        return;
    }
    if (::geteuid() != 0) GTEST_FAIL() << "sshd on 127.0.0.1 is started as root";
    {
        // The braces end the first server and its variables before the jailed one is set up, as
        // both use the remote name "ssh".
        RemoteServer sshd(RemoteServer::Kind::Sshd, dir / "sftp-root", dir / "scratch-sftp",
                          "root");
        ASSERT_TRUE(sshd.start()) << sshd.log();
        const test::ScopedEnvPairs e(sshd.remote_env("ssh"));
        // Without a jail the path on the server is the path on this machine, so the same one is
        // given twice.
        copy_through(dir / "sftp-root", dir / "sftp-root", true);
        // A fatal check inside copy_through leaves only that function, so the failure has to be
        // asked for here.
        if (HasFailure()) return;
    }

    // Once more as nobody, through an sshd that serves SFTP inside the jail
    // only. The key is nobody's alone, in a folder of root's it can cross.
    const Jail jail;
    ASSERT_FALSE(jail.path().empty());
    const std::string served = jail.path() + "/sftp-root";
    fs::create_directories(served);
    // Mode 0755, set explicitly so that the umask has no say. The child reads the served files
    // directly to compare them, and writes only through sshd, which logs in as root.
    fs::permissions(served, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir / "scratch-jail");
    RemoteServer sshd(RemoteServer::Kind::Sshd, served, dir / "scratch-jail", "root");
    // Set before start, because sshd reads its configuration then. internal-sftp runs within sshd
    // itself, so the jail needs no program or library in it.
    sshd.sshd_extra = "ForceCommand internal-sftp\nChrootDirectory " + jail.path() +
                      "\nAllowTcpForwarding no\nX11Forwarding no\nPermitTTY no\n";
    ASSERT_TRUE(sshd.start()) << sshd.log();
    const test::TempDir handoff;
    // 0711 lets the other user pass through to a file whose name it knows, but not list the
    // folder.
    ASSERT_EQ(::chmod(handoff.path().c_str(), 0711), 0);
    const std::string key = handoff / "user_key";
    // The key is copied out of the server's scratch folder, so that its owner can change without
    // touching the original.
    test::write_file(key, test::read_file(dir / "scratch-jail/user_key"));
    // Readable by its owner alone; the next line makes that owner the unprivileged user.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(::chown(key.c_str(), test::UNPRIVILEGED_ID, test::UNPRIVILEGED_ID), 0);
    test::EnvPairs child_env = sshd.remote_env("ssh");
    // Points rclone at the child's own copy of the key.
    child_env.emplace_back("RCLONE_CONFIG_SSH_KEY_FILE", key);
    // No shell behind the key: rclone asks for none.
    child_env.emplace_back("RCLONE_CONFIG_SSH_SHELL_TYPE", "none");
    // Without remote hashes the run falls back on reading the copy back, which the child expects
    // by passing false to copy_through.
    child_env.emplace_back("RCLONE_CONFIG_SSH_DISABLE_HASHCHECK", "true");
    // Sends the child into the branch at the top of this test.
    child_env.emplace_back(kHandedFolder, served);
    // Must still be in scope during the rerun, since the child takes its settings from this
    // process's environment.
    const test::ScopedEnvPairs child(child_env);
    EXPECT_TRUE(test::rerun_unprivileged_if_root());
    // What the child copied, as root sees it.
    EXPECT_EQ(files_in(served + "/copies").size(), 1u);
}

}  // namespace test_remote_copies
}  // namespace
}  // namespace vdr::plans
