// The plans file: round trip, damaged files kept aside, changes that never
// lose another writer's plans.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "plans/plan_store.hpp"
#include "support/temp_dir.hpp"

namespace vdr::plans {
namespace {

// Exercises PlanStore on real files in temporary folders: a round trip, damaged content, several
// writing threads and the default path. Most changes go through update, whose callback edits the
// book in place, and are read again with load, which shows that they reached the disk and not just
// the returned book. The plans differ by name alone, so a test can tell them apart after loading.
Plan sample(const std::string& name) {
    Plan p;
    p.name = name;
    p.source = "/src/" + name;
    p.destination = "/dst";
    p.schedule.frequency = Frequency::Daily;
    p.retention.keep_last = 3;
    return p;
}

// Sorted because directory_iterator gives entries in no set order, and the result is compared with
// an exact list.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PlanStore, PlansAndStateSurviveARoundTripInAPrivateFile) {
    test::TempDir dir;
    // The veldran folder does not exist yet, so the first update has to create it.
    const PlanStore store(dir / "veldran/plans.json");
    store.update([](PlanBook& book) {
        book.entries.push_back({sample("docs"), {}});
        book.entries.back().state.last_failure =
            RunFailure{42, "source_missing", "Source introuvable"};
        return true;
    });
    const PlanBook book = store.load();
    ASSERT_EQ(book.entries.size(), 1u);
    EXPECT_EQ(book.entries[0].plan.name, "docs");
    ASSERT_TRUE(book.entries[0].state.last_failure.has_value());
    EXPECT_EQ(book.entries[0].state.last_failure->cause, "source_missing");
    EXPECT_FALSE(book.damage_notice.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "veldran/plans.json").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An exact list: the lock file stays, and no temporary file is left beside it.
    EXPECT_EQ(names_in(dir / "veldran"),
              (std::vector<std::string>{"plans.json", "plans.json.lock"}));
}

TEST(PlanStore, DamagedFilesAreKeptAsideWithTheirBytesAndNamed) {
    // Four depths of damage: not JSON, an array at the top, "plans" that is not a list, and a
    // well-formed plan whose name holds a slash.
    const char* damaged[] = {"{ ceci n'est pas du JSON", "[1, 2, 3]", "{\"plans\": 7}",
                             ("{\"plans\": [{\"name\": \"a/b\", \"source\": \"/s\", "
                              "\"destination\": \"/d\"}]}")};
    for (const char* text : damaged) {
        test::TempDir dir;
        const FixedClock clock(1766000000);  // 2025-12-17 19:33:20 UTC
        const PlanStore store(dir / "plans.json", &clock);
        test::write_file(dir / "plans.json", text);
        // The update goes on from an empty book instead of failing, and the returned book carries
        // the notice.
        const PlanBook book = store.update([](PlanBook& b) {
            b.entries.push_back({sample("neuf"), {}});
            return true;
        });
        ASSERT_TRUE(book.damage_notice.has_value()) << text;
        const std::string aside = dir / "plans.json.damaged-20251217_193320";
        EXPECT_NE(book.damage_notice->find(aside), std::string::npos) << *book.damage_notice;
        EXPECT_EQ(test::read_file(aside), text);
        ASSERT_EQ(store.load().entries.size(), 1u);
        EXPECT_EQ(store.load().entries[0].plan.name, "neuf");
    }
}

TEST(PlanStore, ConcurrentWritersKeepEveryPlan) {
    test::TempDir dir;
    const PlanStore store(dir / "plans.json");
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. Reading, editing and writing must
        // form one step in update: if two threads started from the same book, the later write
        // would drop the other's plan.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kEach; ++i) {
                store.update([&](PlanBook& book) {
                    book.entries.push_back(
                        {sample("p" + std::to_string(t) + "-" + std::to_string(i)), {}});
                    return true;
                });
            }
        });
    }
    // Joined before loading, so that all 40 updates are finished when they are counted.
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.load().entries.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(PlanStore, ConfigFolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
    {
        test::ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
        EXPECT_EQ(default_plans_file(), "/x/conf/veldran/plans.json");
    }
    {
        // A relative value counts as unset, so the path falls back to .config under HOME.
        test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
        test::ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(default_plans_file(), "/home/u/.config/veldran/plans.json");
    }
}

}  // namespace
}  // namespace vdr::plans
