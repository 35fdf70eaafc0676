/*
 * Checks which output paths the storage guard accepts or refuses, with canned mount tables in
 * place of the real `mount` command. A table of cases goes through a helper that folds both
 * outcomes into one string, and an accepted path must also print exactly one console line. The
 * other two tests start real programs: one asks about a volume that is not mounted, the other
 * looks at the environment and the failure results of a child.
 */
#include <gtest/gtest.h>

#include "backup_core/operations/guard.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "support/temp_dir.hpp"

namespace vdr {
namespace {

// Replaces the `mount` command for the lifetime of the object.
class FakeMount {
  public:
    // nullopt plays a mount table that cannot be read. The setter hands back the runner it
    // replaces, and the destructor puts that one back, so nested objects must end in reverse
    // order.
    explicit FakeMount(std::optional<std::string> output)
        : previous_(set_mount_command_runner([output] { return output; })) {}
    ~FakeMount() { set_mount_command_runner(std::move(previous_)); }

  private:
    MountCommandRunner previous_;
};

// The source text `\\040` yields a backslash and 040, the octal escape for a space, so this volume
// is "My Disk". The last line mounts Data below /System/Volumes, which must not count as
// /Volumes/Data.
const char* kLinuxMount =
    "/dev/vda on / type ext4 (rw,relatime)\n"
    "/dev/sdb1 on /Volumes/Backup type exfat (rw)\n"
    "/dev/sdc1 on /Volumes/My\\040Disk type vfat (rw)\n"
    "/dev/disk3s5 on /System/Volumes/Data (apfs, local)\n";
// This form has no `type` word, and the space in "Two Words" stands unescaped.
const char* kMacMount =
    "/dev/disk1s1 on / (apfs, local, journaled)\n"
    "/dev/disk4s1 on /Volumes/Disk (msdos, local, nodev, nosuid, noowners)\n"
    "/dev/disk5s1 on /Volumes/Two Words (apfs, local)\n";

// Only StorageGuardError becomes text; an exception of another type escapes and fails the test.
std::string refusal(std::optional<std::string_view> p) {
    try {
        (void)_guard_external_storage(p);
    } catch (const StorageGuardError& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(Guard, Table) {
    test::TempDir tmp;
    // Relative paths in the table are expected back joined to this folder.
    test::ScopedCwd cwd(tmp.path());
    struct Case {
        std::optional<std::string> mount_output;
        std::optional<std::string> path;
        std::string expect;  // refusal text, or the accepted console line
    };
    const std::string internal =
        "[STORAGE_GUARD] internal destination allowed with UX warning expected -> ";
    const std::string external = "[STORAGE_GUARD] external volume allowed -> ";
    // The extension match is case sensitive and looks at the end of the name. Lower-case /volumes
    // is an ordinary internal path, and `x/../a.orxh` is normalised before it is reported.
    std::vector<Case> cases = {
        {kLinuxMount, std::nullopt, "Backup blocked: empty output path"},
        {kLinuxMount, "", "Backup blocked: empty output path"},
        {kLinuxMount, "a.ORXH",
         "Backup blocked: invalid extension, expected .orxh -> " + tmp / "a.ORXH"},
        {kLinuxMount, "a.orxh.tmp",
         "Backup blocked: invalid extension, expected .orxh -> " + tmp / "a.orxh.tmp"},
        {kLinuxMount, "backups/a.orxh", internal + tmp / "backups/a.orxh"},
        {kLinuxMount, "/volumes/Disk/a.orxh", internal + "/volumes/Disk/a.orxh"},
        {kLinuxMount, "/Volumes/Backup/sub/a.orxh", external + "/Volumes/Backup/sub/a.orxh"},
        {kLinuxMount, "/Volumes/My Disk/a.orxh", external + "/Volumes/My Disk/a.orxh"},
        {kMacMount, "/Volumes/Disk/a.orxh", external + "/Volumes/Disk/a.orxh"},
        {kMacMount, "/Volumes/Two Words/x/../a.orxh", external + "/Volumes/Two Words/a.orxh"},
        {kMacMount, "/Volumes/Disk2/a.orxh", "Backup blocked: volume not mounted -> Disk2"},
        // Exact mount points only: a prefix of a mounted name, or a name that
        // appears under another mount point, is not mounted.
        {kLinuxMount, "/Volumes/Back/a.orxh", "Backup blocked: volume not mounted -> Back"},
        {kLinuxMount, "/Volumes/Data/a.orxh", "Backup blocked: volume not mounted -> Data"},
        {kLinuxMount, "/Volumes/a.orxh", "Backup blocked: volume not mounted -> a.orxh"},
        // The mount table cannot be read: fail closed.
        {std::nullopt, "/Volumes/Backup/a.orxh", "Backup blocked: volume not mounted -> Backup"},
        {std::nullopt, "/home/a.orxh", internal + "/home/a.orxh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("<absent>"));
        FakeMount fake(c.mount_output);
        ScopedConsoleCapture cap;
        std::optional<std::string_view> arg;
        if (c.path) arg = *c.path;
        std::string r = refusal(arg);
        if (r == "<accepted>") {
            ASSERT_EQ(cap.lines().size(), 1u);
            EXPECT_EQ(cap.lines()[0], c.expect);
            // The guard returns the bare path, which is the expected line after "-> "; the +3
            // skips those three characters. This second call comes after the console check because
            // it prints a line of its own.
            EXPECT_EQ(_guard_external_storage(arg), c.expect.substr(c.expect.find("-> ") + 3));
        } else {
            EXPECT_EQ(r, c.expect);
            EXPECT_TRUE(cap.lines().empty());
        }
    }
}

TEST(Guard, RealMountCommandFailsClosedForAbsentVolume) {
    // No FakeMount is active here, so the name must be one that no volume of the machine bears.
    EXPECT_FALSE(_vdr_is_volume_mounted("veldran-no-such-volume-7f3a"));
}

// The `mount` child gets an environment of its own: nothing of the caller's,
// whose VDR_PASSWORD may hold the backup's password.
TEST(Guard, ChildProgramsRunInAMinimalEnvironment) {
    test::ScopedEnv password("VDR_PASSWORD", "correct horse battery staple");
    test::ScopedEnv other("LANG", "fr_FR.UTF-8");
    const std::optional<std::string> env = internal::run_program_output("/usr/bin/env");
    ASSERT_TRUE(env.has_value());
    // `env` prints one variable per line, so equality shows that nothing else was passed on; it
    // also fixes the order of the two.
    EXPECT_EQ(*env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
    // A non-zero exit and a program that cannot be started both give nullopt, which keeps them
    // distinct from an empty output.
    EXPECT_EQ(internal::run_program_output("/bin/false"), std::nullopt);
    EXPECT_EQ(internal::run_program_output("/nonexistent/mount"), std::nullopt);
}

}  // namespace
}  // namespace vdr
