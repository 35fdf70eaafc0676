// Runs of a plan on the real engine, with a fixed clock and a fake free-space
// probe: names, verification, history, retention, and every refusal as a
// table (nothing written, the previous containers intact).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "plans/plan_runner.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr::plans {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

SecretString secret(std::string text) {
    return SecretString(text);
}

// Sorted because directory iteration has no defined order, so results can be compared with a fixed
// list. A missing folder throws.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a small source, a marked destination, a plan registered in the store and an
// environment with a fake clock and fake free space. Tests adjust these members and then call
// run(). They are public so that the lambdas in the case tables can reach them through a PlanRun
// reference.
class PlanRun : public ::testing::Test {
  public:
    void SetUp() override {
        fs::create_directories(dir / "src/sub");
        test::write_file(dir / "src/a.txt", "alpha");
        test::write_file(dir / "src/sub/b.bin", test::pseudo_random(20000));
        fs::create_directories(dir / "dest");
        std::string problem;
        // Leaves the .veldran-destination marker in the folder; without it a run is refused as if
        // the disk were not mounted.
        ASSERT_TRUE(mark_destination(dir / "dest", problem)) << problem;
        plan.name = "docs";
        plan.source = dir / "src";
        plan.destination = dir / "dest";
        plan.created_at = clock.now();
        // The stored entry is built from the plan as it is now. A test that later changes `plan`
        // alters what run_plan receives, not this entry, whose state is where outcomes are looked
        // up.
        store.update([&](PlanBook& book) {
            book.entries.push_back({plan, {}});
            return true;
        });
        // The environment holds pointers to members of the fixture, so they must outlive each run.
        env.clock = &clock;
        env.history_file = dir / "data/backups.json";
        env.lock_folder = dir / "locks";
        env.store = &store;
        // The first value is the free space, here 1 TiB, so room is never the reason for a refusal
        // unless a test replaces this probe.
        env.space = [](const std::string&) {
            return FsSpace{std::uint64_t{1} << 40, std::uint64_t{1} << 41};
        };
    }

    RunOutcome run(const char* password = kPassword) {
        return run_plan(plan, secret(password), env);
    }

    // The order of declaration matters: `store` is initialised from `dir` and `clock`, so both
    // must come before it.
    test::TempDir dir;
    FixedClock clock{1765843200};  // 2025-12-16 00:00:00 UTC
    Plan plan;
    PlanStore store{dir / "conf/plans.json", &clock};
    RunEnvironment env;
};

TEST_F(PlanRun, WritesAVerifiedContainerNamedAfterThePlanAndRecordsIt) {
    // 9 h 5 min 7 s after midnight, which becomes 090507 in the container's name.
    clock.set(1765843200 + 9 * 3600 + 5 * 60 + 7);
    const RunOutcome o = run();
    ASSERT_EQ(o.status, RunStatus::Succeeded) << o.message;
    EXPECT_EQ(o.container, dir / "dest/docs_20251216_090507.orxh");
    EXPECT_TRUE(o.verified);
    // The source holds 20005 bytes, 20000 of them pseudo-random and so hardly compressible.
    EXPECT_GT(o.size, 20000u);
    EXPECT_EQ(files_in(dir / "dest"),
              (std::vector<std::string>{".veldran-destination", "docs_20251216_090507.orxh"}));

    // The shared history knows the container as this plan's, verified.
    const auto containers = plan_containers(plan, env.history_file);
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_TRUE(containers[0].known);
    EXPECT_TRUE(containers[0].verified);

    // The plans file holds the last success.
    const PlanBook book = store.load();
    const PlanEntry* e = book.find("docs");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->state.last_success.has_value());
    EXPECT_EQ(e->state.last_success->container, o.container);
    EXPECT_EQ(e->state.last_success->at, clock.now());
    EXPECT_FALSE(e->state.last_failure.has_value());
}

TEST_F(PlanRun, RetentionRemovesOnlyThePlansKnownContainersBeyondThePolicy) {
    // With four runs and two kept, made[0] and made[1] must go. The two files written by hand must
    // stay: one looks like the plan's but is absent from the history, the other does not carry its
    // name.
    plan.retention.keep_last = 2;
    // A file with the plan's name that the history does not know, and a foreign file.
    test::write_file(dir / "dest/docs_20240101_000000.orxh", "pas un conteneur de ce plan");
    test::write_file(dir / "dest/autre.orxh", "autre");
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i) {
        // Names come from the clock, so it has to move for each run to get a name of its own.
        clock.advance(86400);
        const RunOutcome o = run();
        ASSERT_EQ(o.status, RunStatus::Succeeded) << o.message;
        made.push_back(fs::path(o.container).filename().string());
    }
    EXPECT_EQ(files_in(dir / "dest"),
              (std::vector<std::string>{".veldran-destination", "autre.orxh",
                                        "docs_20240101_000000.orxh", made[2], made[3]}));
    // The history forgot the removed containers.
    const auto known = plan_containers(plan, env.history_file);
    int known_count = 0;
    // The listing also returns the unknown 2024 file, so only entries marked as known are counted.
    for (const auto& c : known) known_count += c.known ? 1 : 0;
    EXPECT_EQ(known_count, 2);

    // A dry run says why each one stays.
    const PruneResult dry = prune_plan(plan, env.history_file, true);
    // Three decisions: the two kept containers and the unknown 2024 file. autre.orxh is not
    // considered at all.
    ASSERT_EQ(dry.decisions.size(), 3u);
    EXPECT_TRUE(dry.removed.empty());
    for (const auto& d : dry.decisions) {
        EXPECT_TRUE(d.keep) << d.file.name;
        EXPECT_FALSE(d.reasons.empty());
    }
}

TEST_F(PlanRun, AWrongPasswordIsRefusedBeforeAnythingIsWritten) {
    // This first container is what the next run's password is compared with.
    ASSERT_EQ(run().status, RunStatus::Succeeded);
    const auto before = files_in(dir / "dest");
    clock.advance(3600);
    const RunOutcome o = run("another password!");
    EXPECT_EQ(o.status, RunStatus::Failed);
    EXPECT_EQ(o.cause, FailureCause::WrongPassword);
    EXPECT_NE(o.message.find("ne correspond pas au dernier conteneur"), std::string::npos);
    // The same listing as before shows that no container was added and none was removed.
    EXPECT_EQ(files_in(dir / "dest"), before);
    const PlanBook book = store.load();
    const PlanEntry* e = book.find("docs");
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->state.last_failure.has_value());
    EXPECT_EQ(e->state.last_failure->cause, "wrong_password");
    EXPECT_TRUE(e->state.last_success.has_value());  // the earlier success stays known
}

TEST_F(PlanRun, NoRoomFirstPrunesThenRefusesSayingNeededAndFreeBytes) {
    // Keeping one means the second run removes the first run's container, so only the newest is
    // left when space runs short.
    plan.retention.keep_last = 1;
    ASSERT_EQ(run().status, RunStatus::Succeeded);
    clock.advance(60);
    const RunOutcome second = run();
    ASSERT_EQ(second.status, RunStatus::Succeeded);
    // One container kept by the policy after the second run.
    ASSERT_EQ(plan_containers(plan, env.history_file).size(), 1u);

    // 1000 bytes cannot hold the 20005 of the source, and no older container is left to remove.
    env.space = [](const std::string&) { return FsSpace{1000, std::uint64_t{1} << 30}; };
    clock.advance(60);
    const RunOutcome o = run();
    EXPECT_EQ(o.cause, FailureCause::InsufficientSpace);
    EXPECT_EQ(o.free_bytes, 1000u);
    EXPECT_GT(o.needed_bytes, std::uint64_t{20000});
    EXPECT_NE(o.message.find("1000 octets sont libres"), std::string::npos) << o.message;
    // The newest container is never pruned to make room.
    EXPECT_EQ(files_in(dir / "dest").size(), 2u);
    EXPECT_TRUE(fs::exists(second.container));
}

// The room a run asks for is what the backup archives: the plan's exclusions
// are left out of it.
TEST_F(PlanRun, RoomNeededLeavesTheExcludedFilesOut) {
    // Room for "alpha" and the container's overhead, not for sub/b.bin.
    env.space = [](const std::string&) {
        // The 10000 bytes above 1 MiB lie between the 5 bytes of a.txt and the 20005 of the whole
        // source, so the exclusion alone decides whether the run fits.
        return FsSpace{(std::uint64_t{1} << 20) + 10000, 100000};
    };
    // The refusal without exclusions comes first: it proves that the limit is tight enough for the
    // later success to mean something.
    const RunOutcome refused = run();
    EXPECT_EQ(refused.cause, FailureCause::InsufficientSpace) << refused.message;
    plan.excludes = {"sub"};
    const RunOutcome o = run();
    EXPECT_EQ(o.status, RunStatus::Succeeded) << o.message;
}

TEST_F(PlanRun, TwoRunsOfOnePlanNeverOverlap) {
    // Takes the lock file that a run of "docs" uses and keeps it in a variable for the whole test,
    // standing in for a run in progress.
    auto held = FileLock::acquire(env.lock_folder + "/docs.run.lock", false);
    ASSERT_TRUE(held.has_value());
    const RunOutcome o = run();
    EXPECT_EQ(o.status, RunStatus::AlreadyRunning);
    EXPECT_NE(o.message.find("déjà en cours d'exécution"), std::string::npos);
    EXPECT_EQ(files_in(dir / "dest"), (std::vector<std::string>{".veldran-destination"}));
    const PlanBook book = store.load();
    // Finding another run at work is not a failure of the plan, so none is recorded.
    EXPECT_FALSE(book.find("docs")->state.last_failure.has_value());
}

TEST_F(PlanRun, BadSituationsAreRefusedWithAFrenchMessageAndNothingWritten) {
    struct Case {
        const char* what;
        std::function<void(PlanRun&)> arrange;
        FailureCause cause;
        const char* message;
    };
    // Each row breaks one thing in a fresh fixture, then names the expected cause and a fragment
    // of the message.
    const std::vector<Case> cases = {
        {"source vanished", [](PlanRun& t) { fs::remove_all(t.dir / "src"); },
         FailureCause::SourceMissing, "est introuvable"},
        {"destination not mounted (folder gone)",
         [](PlanRun& t) { fs::remove_all(t.dir / "dest"); }, FailureCause::DestinationMissing,
         "n'est peut-être pas monté"},
        {"destination not mounted (empty mount point)",
         [](PlanRun& t) { fs::remove(t.dir / "dest/.veldran-destination"); },
         FailureCause::DestinationMissing, "Aucun conteneur n'a été écrit ailleurs"},
        {"destination inside the source",
         [](PlanRun& t) {
             // The inner folder is marked too, so its place inside the source is the reason for
             // the refusal and not a missing marker.
             fs::create_directories(t.dir / "src/out");
             std::string problem;
             ASSERT_TRUE(mark_destination(t.dir / "src/out", problem));
             t.plan.destination = t.dir / "src/out";
         },
         FailureCause::DestinationInsideSource, "à l'intérieur de la source"},
        {"no password", [](PlanRun&) {}, FailureCause::SecretUnavailable, "Aucun mot de passe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One test runs all the rows, so the fixture is rebuilt by hand for each. Emptying the
        // folder also drops the plans file with the previous failure, and SetUp() resets the paths
        // a row may have changed.
        TearDown();
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        SetUp();
        c.arrange(*this);
        // This row arranges nothing; the empty password passed here is its whole condition.
        const RunOutcome o = c.cause == FailureCause::SecretUnavailable ? run("") : run();
        EXPECT_EQ(o.status, RunStatus::Failed);
        EXPECT_EQ(o.cause, c.cause);
        EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
        for (const auto& folder : {dir / "dest", dir / "src/out"}) {
            // src/out exists in one row only and dest is removed in another; files_in() would
            // throw on a missing folder.
            if (!fs::exists(folder)) continue;
            for (const auto& name : files_in(folder))
                EXPECT_EQ(name.find(".orxh"), std::string::npos) << name;
        }
        const PlanBook book = store.load();
        const PlanEntry* e = book.find("docs");
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(e->state.last_failure.has_value());
        // The stored word must agree with the cause returned by the run.
        EXPECT_EQ(e->state.last_failure->cause, cause_word(c.cause));
    }
}

TEST_F(PlanRun, PlanProblemsAreRefusedBeforeAPlanIsSaved) {
    struct Case {
        std::function<void(Plan&)> change;
        const char* message;
    };
    // src/sub is an existing folder, so that row is refused for where it lies and not for being
    // absent.
    const std::vector<Case> cases = {
        {[](Plan& p) { p.name = "a/b"; }, "« / »"},
        {[](Plan& p) { p.name = "x\ty"; }, "contrôle"},
        {[this](Plan& p) { p.source = dir / "missing"; }, "Source introuvable"},
        {[this](Plan& p) { p.destination = dir / "missing"; }, "support non monté"},
        {[this](Plan& p) { p.destination = dir / "src/sub"; }, "à l'intérieur de la source"},
        {[](Plan& p) { p.destination = "relative"; }, "chemin absolu"},
    };
    // The unchanged plan passes, so each refusal below comes from the single change made to a
    // copy.
    EXPECT_FALSE(plan_problem(plan).has_value());
    for (const auto& c : cases) {
        Plan p = plan;
        c.change(p);
        const auto problem = plan_problem(p);
        ASSERT_TRUE(problem.has_value()) << c.message;
        EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
    }
}

}  // namespace
}  // namespace vdr::plans
