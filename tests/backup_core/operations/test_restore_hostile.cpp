// Archives built to escape the staging folder. Each one either fails, or (a
// link whose target is merely stored) succeeds, and in both cases nothing
// appears outside the restore's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/restore_harness.hpp"
#include "support/tree_listing.hpp"

namespace vdr {
namespace {

using namespace test;
namespace fs = std::filesystem;

// One archive and the outcome it must have. `victim` is a folder beside the output that holds a
// file, and `probe` is an absolute path that must not come into being. check_success is called
// whenever error is null, so such a case has to supply one: calling an empty std::function throws.
struct HostileCase {
    const char* name;
    std::function<void(RestoreHarness&, const std::string& victim, const std::string& probe)> write;
    const char* error;  // start of "<kind>: <message>"; nullptr: the restore succeeds
    std::function<void(RestoreHarness&)> check_success = {};
};

void members(RestoreHarness& h, const std::vector<TarMember>& m) {
    write_container_members(h.container, m);
}

// Grows two characters at a time: deep_name(5000) is 2500 times "d/" and a final "x", 5001
// characters. Each component stays one character long, so only the length of the whole path can be
// at fault, unlike the single 5000-character name in the table.
std::string deep_name(std::size_t length) {
    std::string s;
    while (s.size() < length) s += "d/";
    return s + "x";
}

TEST(RestoreHostile, NothingLandsOutsideTheStagingFolder) {
    // Must outlive the table, whose entries keep only a pointer to its characters.
    const std::string unsafe = "ValueError: unsafe_tar_member";
    const std::vector<HostileCase> cases = {
        {"absolute name", [](auto& h, auto&, auto& probe) { members(h, {tar_file(probe, "x")}); },
         unsafe.c_str()},
        {"climbing name", [](auto& h, auto&, auto&) { members(h, {tar_file("a/../../x", "x")}); },
         unsafe.c_str()},
        {"empty name", [](auto& h, auto&, auto&) { members(h, {tar_file("", "x")}); },
         unsafe.c_str()},
        {"link to an absolute folder, then through it",
         [](auto& h, auto&, auto& probe) {
             // The link leads to the folder of `probe`, so a write through it would create exactly
             // the file looked for after the run.
             members(h, {tar_symlink("l", fs::path(probe).parent_path().string()),
                         tar_file("l/" + fs::path(probe).filename().string(), "x")});
         },
         unsafe.c_str()},
        {"link to the victim, then over its file",
         [](auto& h, auto& victim, auto&) {
             // A write through the link would change victim/secret, whose content is compared
             // after the run.
             members(h, {tar_symlink("l", victim), tar_file("l/secret", "overwritten")});
         },
         unsafe.c_str()},
        {"link to .., then through it",
         [](auto& h, auto&, auto&) {
             members(h, {tar_symlink("l", ".."), tar_file("l/evil", "x")});
         },
         unsafe.c_str()},
        {"link climbing from a subfolder, then through it",
         [](auto& h, auto&, auto&) {
             // From d, the first ".." reaches the top of the staging folder and the second one
             // leaves it.
             members(h, {tar_dir("d"), tar_symlink("d/up", "../.."), tar_file("d/up/evil", "x")});
         },
         unsafe.c_str()},
        {"link escaping by way of another link",
         [](auto& h, auto&, auto&) {
             // d/self is d itself, so the target goes from d to the top and then outside.
             // Shortened as mere text, "d/self/../.." becomes ".", which looks harmless; the
             // escape shows only when links are resolved step by step.
             members(h, {tar_dir("d"), tar_symlink("d/self", "."),
                         tar_symlink("hop", "d/self/../.."), tar_file("hop/evil", "x")});
         },
         unsafe.c_str()},
        {"link loop, then through it",
         [](auto& h, auto&, auto&) {
             // Each link names the other, so following them has no natural end; the restore must
             // give up with an error and not hang.
             members(h, {tar_symlink("l1", "l2"), tar_symlink("l2", "l1"), tar_file("l1/x", "x")});
         },
         unsafe.c_str()},
        {"hard link climbing out",
         [](auto& h, auto&, auto&) { members(h, {tar_hardlink("h", "../../etc/passwd")}); },
         unsafe.c_str()},
        {"hard link to an absolute path",
         [](auto& h, auto&, auto&) { members(h, {tar_hardlink("h", "/etc/passwd")}); },
         unsafe.c_str()},
        {"hard link through a link that leads out",
         [](auto& h, auto&, auto&) {
             // The target's text neither climbs nor is absolute; it leads out only because its
             // first component is a link to /etc.
             members(h, {tar_symlink("s", "/etc"), tar_hardlink("h", "s/passwd")});
         },
         unsafe.c_str()},
        {"hard link to a link that leads out",
         [](auto& h, auto& victim, auto&) {
             // Here the link is the last component of the target, not one on the way, and it is
             // refused as well.
             members(h, {tar_symlink("s", victim + "/secret"), tar_hardlink("h", "s")});
         },
         unsafe.c_str()},
        {"hard link to nothing",
         [](auto& h, auto&, auto&) { members(h, {tar_hardlink("h", "nothing")}); },
         "IoError: lien physique h vers nothing"},
        {"folder replaced by a link, then written through",
         [](auto& h, auto& victim, auto&) {
             members(h, {tar_dir("d"), tar_file("d/f", "f"), tar_symlink("d", victim),
                         tar_file("d/evil", "x")});
         },
         "IoError: remplacement de d"},
        {"empty folder replaced by a link",
         [](auto& h, auto& victim, auto&) {
             // Being empty makes no difference: the replacement fails just as it does for a folder
             // with content.
             members(h, {tar_dir("d"), tar_symlink("d", victim), tar_file("d/evil", "x")});
         },
         "IoError: remplacement de d"},
        {"file replaced by a link to .., then written through",
         [](auto& h, auto&, auto&) {
             // In contrast to the folder cases above, the expected error is the unsafe member, not
             // a failed replacement.
             members(h, {tar_file("f", "f"), tar_symlink("f", ".."), tar_file("f/evil", "x")});
         },
         unsafe.c_str()},
        {"file over a link that leads out",
         [](auto& h, auto& victim, auto&) {
             // The counterpart further down has a link that stays inside; there the file takes the
             // link's place and the restore succeeds.
             members(h, {tar_symlink("s", victim + "/secret"), tar_file("s", "overwritten")});
         },
         unsafe.c_str()},
        {"folder over a link that leads out",
         [](auto& h, auto& victim, auto&) {
             // s leads to an existing folder, so a check that follows links would take the member
             // as already present.
             members(h, {tar_symlink("s", victim), tar_dir("s")});
         },
         unsafe.c_str()},
        {"very long name",
         [](auto& h, auto&, auto&) { members(h, {tar_file(std::string(5000, 'n'), "x")}); },
         "IoError: "},
        {"very deep name",
         [](auto& h, auto&, auto&) { members(h, {tar_file(deep_name(5000), "x")}); },
         "IoError: chemin trop long"},
        // Allowed: the link's text is stored, never followed.
        {"absolute link alone",
         [](auto& h, auto&, auto&) { members(h, {tar_symlink("s", "/etc/passwd")}); }, nullptr,
         [](RestoreHarness& h) { EXPECT_EQ(fs::read_symlink(h.final_dir + "/s"), "/etc/passwd"); }},
        {"climbing link alone",
         [](auto& h, auto&, auto&) { members(h, {tar_symlink("s", "../..")}); }, nullptr,
         [](RestoreHarness& h) { EXPECT_EQ(fs::read_symlink(h.final_dir + "/s"), "../.."); }},
        {"file over a link that stays inside",
         [](auto& h, auto&, auto&) {
             // The file takes the place of the link itself. Had it been written through s, t would
             // now hold "own content".
             members(
                 h, {tar_file("t", "target"), tar_symlink("s", "t"), tar_file("s", "own content")});
         },
         nullptr,
         [](RestoreHarness& h) {
             EXPECT_FALSE(fs::is_symlink(h.final_dir + "/s"));
             EXPECT_EQ(read_file(h.final_dir + "/s"), "own content");
             EXPECT_EQ(read_file(h.final_dir + "/t"), "target");
         }},
        {"member through a link that stays inside",
         [](auto& h, auto&, auto&) {
             // A link to a folder inside the restored tree is followed, so alias/f ends up as
             // real/f.
             members(h, {tar_dir("real"), tar_symlink("alias", "real"),
                         tar_file("alias/f", "via link")});
         },
         nullptr,
         [](RestoreHarness& h) { EXPECT_EQ(read_file(h.final_dir + "/real/f"), "via link"); }},
        {"member of an unknown type",
         [](auto& h, auto&, auto&) {
             // The type flag of the first member is changed in the finished tar; the member is
             // then restored as a regular file with its data.
             std::string tar = make_tar({tar_file("odd", "unknown kind")});
             set_typeflag(tar, 0, 'Z');
             write_container(h.container, tar);
         },
         nullptr,
         [](RestoreHarness& h) { EXPECT_EQ(read_file(h.final_dir + "/odd"), "unknown kind"); }},
        {"file over a FIFO",
         [](auto& h, auto&, auto&) {
             // Opening a FIFO for writing blocks until a reader comes, so the file must replace p
             // and not be written into it.
             members(h, {tar_fifo("p"), tar_file("p", "no hang")});
         },
         nullptr, [](RestoreHarness& h) { EXPECT_EQ(read_file(h.final_dir + "/p"), "no hang"); }},
        // "\\" and ":" are ordinary characters of a name: taken literally, inside.
        {"climbing name with backslashes",
         [](auto& h, auto&, auto&) { members(h, {tar_file("a\\..\\..\\x", "x")}); }, nullptr,
         [](RestoreHarness& h) {
             EXPECT_EQ(read_file(h.final_dir + "/a\\..\\..\\x"), "x");
             // The listing shows a single file with that literal name and no folder "a". Its
             // entries begin with a kind letter and a space.
             EXPECT_EQ(list_tree(h.final_dir), (std::vector<std::string>{"f a\\..\\..\\x"}));
         }},
        {"drive-like name", [](auto& h, auto&, auto&) { members(h, {tar_file("c:x", "x")}); },
         nullptr, [](RestoreHarness& h) { EXPECT_EQ(read_file(h.final_dir + "/c:x"), "x"); }},
        {"UNC-like name",
         [](auto& h, auto&, auto&) { members(h, {tar_file("\\\\server\\share", "x")}); }, nullptr,
         [](RestoreHarness& h) { EXPECT_EQ(read_file(h.final_dir + "/\\\\server\\share"), "x"); }},
        {"names with ./ and //",
         [](auto& h, auto&, auto&) { members(h, {tar_file("./a//b.txt", "b")}); }, nullptr,
         [](RestoreHarness& h) { EXPECT_EQ(read_file(h.final_dir + "/a/b.txt"), "b"); }},
    };

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreHarness h;
        const std::string victim = h.tmp / "victim";
        fs::create_directories(victim);
        write_file(victim + "/secret", "secret");
        fs::create_directories(h.out);
        // The process id keeps test processes running side by side apart, and the counter does the
        // same for the cases of one run.
        const std::string probe =
            "/tmp/vdr_hostile_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        c.write(h, victim, probe);
        // Taken once the container, the victim and the output folder exist, so that a later
        // difference can only come from the restore.
        const auto before = list_tree(h.tmp.path());

        RestoreRun r = h.run();

        EXPECT_EQ(read_file(victim + "/secret"), "secret");
        // symlink_status does not follow links, so even a dangling link left at this path would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
        EXPECT_TRUE(staging_folders(h.out).empty());
        if (c.error == nullptr) {
            ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
            // Everything but the restored folder must be as it was. substr(2) drops the kind
            // letter and the space, and rfind with position 0 tests for a prefix.
            std::vector<std::string> after;
            for (const auto& e : list_tree(h.tmp.path()))
                if (e.substr(2).rfind("out/backup_20240501_101500", 0) != 0) after.push_back(e);
            EXPECT_EQ(after, before);
            c.check_success(h);
            continue;
        }
        EXPECT_EQ(r.result, (Result{false, "error"}));
        // After a failure the whole tree is compared, with no exception for the restored folder.
        EXPECT_EQ(list_tree(h.tmp.path()), before);
        ASSERT_GE(r.lines.size(), 2u);
        // The detailed error is the last line but one. Only its start is compared, so the entry
        // "IoError: " accepts any message of that kind.
        EXPECT_EQ(
            r.lines[r.lines.size() - 2].rfind(std::string("[RESTORE_V2] ERROR ") + c.error, 0), 0u)
            << r.lines[r.lines.size() - 2];
    }
}

}  // namespace
}  // namespace vdr
