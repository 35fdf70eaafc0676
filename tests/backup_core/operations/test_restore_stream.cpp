/*
 * Runs whole restores on containers built for the purpose, then checks the result, the console
 * lines and what is on disk. The harness supplies a temporary folder, container path, password and
 * output folder; a test fills the container, in some cases with a chosen split into frames, and
 * run() returns result, lines and snapshots. A restore extracts into a hidden staging folder that
 * becomes the final folder only on success, so failure tests also check that no such folder is
 * left. Some tests call BackupImpl directly, to make real backups, look for collisions or cancel
 * partway.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <regex>

#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "support/fs_fixtures.hpp"
#include "support/restore_harness.hpp"
#include "support/tree_listing.hpp"
#include "support/unprivileged.hpp"

namespace vdr {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Base for modification times, in seconds. Members add small offsets to it, so that a time applied
// to the wrong entry shows.
constexpr std::int64_t T = 1600000000;

// Changes the locale of the whole process for one scope. setlocale returns storage that a later
// call may overwrite, so the current name is copied before the switch. If the locale is not
// installed, `ok` stays false and nothing has changed.
struct ScopedLocale {
    explicit ScopedLocale(const char* name) : old(std::setlocale(LC_ALL, nullptr)) {
        ok = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, old.c_str()); }
    std::string old;
    bool ok = false;
};

// Gives an empty string instead of throwing when p is not a link or does not exist.
std::string link_text(const std::string& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
}

// Sixteen members, seven of them regular files: the two counts of the SUCCESS line. top/ro_dir has
// mode 0555 and comes before the file inside it, so for an ordinary user its mode can only be
// applied once that file is made; a folder's time, too, would be changed by later entries.
// sub/deep has no member of its own, so the restore must create both parents.
std::vector<TarMember> every_kind_tree() {
    return {
        tar_dir("top", 0755, T + 1),
        tar_file("top/regular.txt", "hello world\n", 0640, T + 2),
        tar_file("top/empty", "", 0600, T + 3),
        tar_file("top/big.bin", pseudo_random((5u << 20) + 12345, 7), 0644, T + 4),
        tar_file("top/run.sh", "#!/bin/sh\n", 0755, T + 5),
        tar_dir("top/caf\xc3\xa9", 0750, T + 6),
        tar_file("top/caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac.txt", "utf-8 name", 0644,
                 T + 7),
        tar_dir("top/empty_dir", 0700, T + 8),
        tar_dir("top/ro_dir", 0555, T + 9),
        tar_file("top/ro_dir/inside.txt", "read only", 0444, T + 10),
        tar_symlink("top/link_rel", "regular.txt"),
        tar_symlink("top/link_abs", "/etc/hostname"),
        tar_symlink("top/dangling", "missing/x"),
        tar_hardlink("top/hard", "top/regular.txt"),
        tar_fifo("top/pipe", 0640),
        tar_file("sub/deep/auto.txt", "parents made on the way", 0644, T + 11),
    };
}

// Written under each locale (the tar writer stores names differently), read
// under the test's own.
class RestoreRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RestoreRoundTrip, EveryMemberKindComesBackIdentical) {
    RestoreHarness h;
    const auto tree = every_kind_tree();
    {
        ScopedLocale loc(GetParam());
        ASSERT_TRUE(loc.ok) << "locale " << GetParam() << " not installed";
        write_container_members(h.container, tree);
    }
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "[RESTORE] final output_dir=" + h.final_dir,
                           "[RESTORE_V2] START",
                           "[RESTORE_V2] TAR OPEN START",
                           "[RESTORE_V2] SUCCESS members=16 user_files=7",
                           "[RESTORE_V2] PROMOTED " + h.final_dir,
                       }));
    EXPECT_TRUE(staging_folders(h.out).empty());
    // The final folder has mode 0700, the same as the staging folder it was made from, and not a
    // mode given by the umask.
    EXPECT_EQ(lstat_of(h.final_dir).st_mode & 07777, 0700u);

    for (const auto& m : tree) {
        SCOPED_TRACE(m.name);
        const std::string p = h.final_dir + "/" + m.name;
        // Taken before read_file below, because reading may move the access time that is compared
        // further down.
        const struct stat st = lstat_of(p);
        switch (m.type) {
            case TarMember::Type::File:
                ASSERT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(read_file(p), m.content);
                break;
            case TarMember::Type::Dir:
                ASSERT_TRUE(S_ISDIR(st.st_mode));
                break;
            case TarMember::Type::Symlink:
                ASSERT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(link_text(p), m.link);
                continue;  // no mode or time for links
            case TarMember::Type::Hardlink: {
                const struct stat target = lstat_of(h.final_dir + "/" + m.link);
                // A shared inode number tells a true hard link from a copy. Mode and time are
                // checked when the loop comes to the target itself.
                EXPECT_EQ(st.st_ino, target.st_ino);
                EXPECT_EQ(st.st_nlink, 2u);
                continue;
            }
            case TarMember::Type::Fifo:
                ASSERT_TRUE(S_ISFIFO(st.st_mode));
                break;
            // Not part of this tree; device nodes have a test of their own below.
            case TarMember::Type::CharDevice:
                break;
        }
        EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(m.mode));
        EXPECT_EQ(st.st_mtime, m.mtime);
        if (m.type == TarMember::Type::File) {
            // The access time is set to the member's modification time as well.
            EXPECT_EQ(st.st_atime, m.mtime);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WriterLocales, RestoreRoundTrip, ::testing::Values("C", "C.UTF-8"));

TEST(RestoreStream, FinalFolderRule) {
    struct Case {
        const char* output_dir;  // relative to the test folder
        const char* final_dir;
    };
    // If the last component already is the backup's name, alone or followed by a further stamp,
    // the folder is used as it is; otherwise the name is appended. "backup_20240501_1015" is only
    // the beginning of that name, so it counts as an ordinary folder. "r/./x/../" is reduced to
    // "r" first.
    const Case cases[] = {
        {"r/backup_20240501_101500_20240601_090000_123456",
         "r/backup_20240501_101500_20240601_090000_123456"},
        {"r/backup_20240501_101500", "r/backup_20240501_101500"},
        {"r", "r/backup_20240501_101500"},
        {"r/backup_20240501_1015", "r/backup_20240501_1015/backup_20240501_101500"},
        {"r/./x/../", "r/backup_20240501_101500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output_dir);
        RestoreHarness h;
        write_container_members(h.container, {tar_file("a.txt", "a")});
        RestoreRun r = h.run({}, h.tmp / c.output_dir);
        ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
        const std::string expected = h.tmp / c.final_dir;
        EXPECT_EQ(r.lines.front(), "[RESTORE] final output_dir=" + expected);
        EXPECT_EQ(read_file(expected + "/a.txt"), "a");
    }
}

TEST(RestoreStream, RelativeOutputFollowsTheWorkingDirectory) {
    RestoreHarness h;
    write_container_members(h.container, {tar_file("a.txt", "a")});
    RestoreRun r = h.run({}, "rel_out");  // the harness runs inside the test folder
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    EXPECT_EQ(read_file(h.tmp / "rel_out/backup_20240501_101500/a.txt"), "a");
}

TEST(RestoreStream, StagingFolderIsPrivateUniqueAndBesideTheTarget) {
    RestoreHarness h;
    write_container_members(h.container, {tar_file("a.txt", "a"), tar_file("b.txt", "b")});
    std::vector<std::string> seen;
    mode_t mode = 0;
    // The staging folder exists only while the restore runs, so it has to be looked at from inside
    // the callback. The first call that finds one settles the matter, and later calls return at
    // once.
    RestoreRun r = h.run([&](const OperationProgress&) {
        if (!seen.empty()) return;
        seen = staging_folders(h.out);
        if (seen.size() == 1) mode = lstat_of(h.out + "/" + seen[0]).st_mode & 07777;
    });
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    ASSERT_EQ(seen.size(), 1u);
    // The name is a fixed prefix, the backup's name and eight characters out of a-z, 0-9 and "_".
    EXPECT_TRUE(std::regex_match(
        seen[0], std::regex(R"(\.veldran_restore_staging_backup_20240501_101500_[a-z0-9_]{8})")))
        << seen[0];
    EXPECT_EQ(mode, 0700u);
    EXPECT_TRUE(staging_folders(h.out).empty());
}

// Staging folders left by killed restores (decrypted files) are removed by the
// next restore beside them: ours by name, of this user, locked by nobody.
// Anything else that looks like one stays.
TEST(RestoreStream, StaleStagingFoldersAreRemovedBeforeTheRestore) {
    RestoreHarness h;
    write_container_members(h.container, {tar_file("a.txt", "a")});
    fs::create_directories(h.out);
    const std::string prefix = h.out + "/.veldran_restore_staging_";
    struct Case {
        const char* label;
        std::string path;
        bool removed;
    };
    // The suffix ab_cd123 contains an underscore: the last eight characters count, not the text
    // after the last "_". ABCDEFGH fails by its capitals and x_abc by its length. The backup's
    // name plays no part, so another container's leftovers go too.
    const std::vector<Case> cases = {
        {"stale, this container", prefix + "backup_20240501_101500_ab_cd123", true},
        {"stale, another container", prefix + "autre_sauvegarde_zz9zz9zz", true},
        {"live (locked)", prefix + "backup_20240501_101500_live0001", false},
        {"not our naming (suffix)", prefix + "backup_20240501_101500_ABCDEFGH", false},
        {"not our naming (short)", prefix + "x_abc", false},
        {"a link", prefix + "lien_aaaaaaaa", false},
        {"a file", prefix + "fichier_bbbbbbbb", false},
        {"another user's", prefix + "autrui_cccccccc", false},
    };
    // Declared outside the loop, since closing the descriptor gives up the lock, and the lock must
    // last until the restore has run.
    UniqueFd live_lock;
    for (const auto& c : cases) {
        const std::string label = c.label;
        if (label == "a link") {
            // The link leads to a folder with a file in it. A removal that followed the link would
            // destroy keep.txt, which is read again at the end.
            fs::create_directories(h.tmp / "elsewhere");
            write_file(h.tmp / "elsewhere/keep.txt", "keep");
            fs::create_directory_symlink(h.tmp / "elsewhere", c.path);
        } else if (label == "a file") {
            write_file(c.path, "keep");
        } else {
            fs::create_directories(c.path);
            write_file(c.path + "/secret.txt", "clair déchiffré");
        }
        if (label == "live (locked)") {
            // A flock lock belongs to the open file description, so it also conflicts with another
            // open in the same process. This descriptor can therefore play a second restore that
            // is still running.
            live_lock = UniqueFd(::open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(::flock(live_lock.get(), LOCK_EX | LOCK_NB), 0);
        }
        // A folder that stayed with the current user would be one more stale folder of ours, and
        // the restore would remove it.
        if (label == "another user's" &&
            (::geteuid() != 0 || ::chown(c.path.c_str(), 65534, 65534) != 0))
            fs::remove_all(c.path);  // needs root; the case is then left out
    }
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
    EXPECT_EQ(read_file(h.final_dir + "/a.txt"), "a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "another user's" && ::geteuid() != 0) continue;
        const bool present = fs::exists(fs::symlink_status(c.path));
        EXPECT_EQ(present, !c.removed);
        const std::string line = "[RESTORE] dossier de restauration interrompu supprime: " + c.path;
        // Each removal is announced exactly once, and a folder that stays is not mentioned.
        EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), line), c.removed ? 1 : 0)
            << testing::PrintToString(r.lines);
    }
    EXPECT_EQ(read_file(h.tmp / "elsewhere/keep.txt"), "keep");
}

TEST(RestoreStream, MembersExtractedLineEveryHundredMembers) {
    RestoreHarness h;
    std::vector<TarMember> members;
    for (int i = 1; i <= 250; ++i) members.push_back(tar_file("f" + std::to_string(i), ""));
    members.push_back(tar_symlink("l", "f1"));
    write_container_members(h.container, members);
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    std::vector<std::string> progress_lines;
    for (const auto& l : r.lines)
        if (l.rfind("[RESTORE_V2] members extracted", 0) == 0) progress_lines.push_back(l);
    // user_files is one behind, 99 at member 100, because the line goes out before the file just
    // extracted is counted. 251 members pass a multiple of 100 twice, hence two lines.
    EXPECT_EQ(progress_lines, (std::vector<std::string>{
                                  "[RESTORE_V2] members extracted: 100 user_files=99 last=f100",
                                  "[RESTORE_V2] members extracted: 200 user_files=199 last=f200",
                              }));
    // The link counts as a member but not as a user file.
    EXPECT_EQ(r.lines[r.lines.size() - 2], "[RESTORE_V2] SUCCESS members=251 user_files=250");
}

TEST(RestoreStream, ExistingTargetIsLeftAlone) {
    RestoreHarness h;
    write_container_members(h.container, {tar_file("a.txt", "a")});
    ASSERT_EQ(h.run().result, (Result{true, "ok"}));
    write_file(h.final_dir + "/a.txt", "changed by the user");
    RestoreRun r = h.run();
    // This refusal has a code of its own instead of the general "error". No START line follows the
    // first one, so extraction has not begun.
    EXPECT_EQ(r.result, (Result{false, "restore_target_exists"}));
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "[RESTORE] final output_dir=" + h.final_dir,
                           "ERROR Echec restauration: dossier cible deja existant: " + h.final_dir,
                       }));
    EXPECT_EQ(read_file(h.final_dir + "/a.txt"), "changed by the user");
    EXPECT_TRUE(staging_folders(h.out).empty());
}

TEST(RestoreStream, TargetAppearingDuringTheRestoreIsNotMergedInto) {
    RestoreHarness h;
    write_container_members(h.container, {tar_file("a.txt", "a"), tar_file("b.txt", "b")});
    // By the first snapshot the check for an existing target has passed, so the folder appears
    // between that check and the final move. Later calls find it there, which create_directories
    // accepts.
    RestoreRun r = h.run([&](const OperationProgress&) { fs::create_directories(h.final_dir); });
    EXPECT_EQ(r.result, (Result{false, "error"}));
    const std::string msg = "IoError: restore target appeared during restore: " + h.final_dir;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[r.lines.size() - 2], "[RESTORE_V2] ERROR " + msg);
    EXPECT_EQ(r.lines.back(), "ERROR Echec restauration: " + msg);
    // The folder is empty on purpose of the check: a plain POSIX rename onto an empty folder
    // succeeds and would have replaced it unnoticed.
    EXPECT_TRUE(fs::is_empty(h.final_dir));
    EXPECT_TRUE(staging_folders(h.out).empty());
}

TEST(RestoreStream, WrongOrEmptyPasswordFailsAtTheFirstFrame) {
    for (const char* password : {"not the right password", ""}) {
        SCOPED_TRACE(password);
        RestoreHarness h;
        write_container_members(h.container, {tar_file("a.txt", "a")});
        h.password = password;
        RestoreRun r = h.run();
        EXPECT_EQ(r.result, (Result{false, "error"}));
        // A failed authentication prints only the closing line, without the "[RESTORE_V2] ERROR"
        // line that other failures get before it. An empty password is treated like a wrong one.
        EXPECT_EQ(
            r.lines,
            (std::vector<std::string>{
                "[RESTORE] final output_dir=" + h.final_dir,
                "[RESTORE_V2] START",  // the staging folder was made...
                "[RESTORE_V2] TAR OPEN START",
                "ERROR Echec restauration: authentification invalide (mot de passe/corruption).",
            }));
        EXPECT_TRUE(fs::is_empty(h.out));  // ...and is gone again
        EXPECT_TRUE(r.snapshots.empty());
    }
}

// Wherever the tar reader is when a frame fails (inside a member's data, or
// reading the zero fill after the end-of-archive marker), the failure is
// reported as an authentication failure, not as a tar error.
TEST(RestoreStream, FrameFailingLaterStillReportsAuthentication) {
    const std::string tar =
        make_tar({tar_file("a.bin", pseudo_random(30000)), tar_file("b.txt", "b")});
    // The header and 30000 bytes of a.bin fill 30720 bytes, b.txt takes 1024 and the end marker
    // 1024, so the marker ends at 32768. Zero fill brings the size to 40960, four records of
    // 10240. The cuts at 35000 and 38000 therefore lie in the fill, after everything the tar
    // reader needs for the members.
    ASSERT_EQ(tar.size(), 40960u);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t bad_frame;
    };
    const Case cases[] = {
        {"inside a member", {tar.substr(0, 20000), tar.substr(20000)}, 1},
        {"in the zero fill after the marker",
         {tar.substr(0, 35000), tar.substr(35000, 3000), tar.substr(38000)},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreHarness h;
        auto layout = write_container_chunks(h.container, c.chunks);
        Bytes bytes = read_bytes(h.container);
        // One flipped bit in the chosen frame is enough; the frames before it stay intact, so the
        // reader gets that far.
        bytes[layout.frame_offsets[c.bad_frame] + 10] ^= 0x01;
        write_bytes(h.container, bytes);
        RestoreRun r = h.run();
        EXPECT_EQ(r.result, (Result{false, "error"}));
        EXPECT_EQ(r.lines.back(),
                  "ERROR Echec restauration: authentification invalide (mot de passe/corruption).");
        EXPECT_TRUE(fs::is_empty(h.out));
    }
}

TEST(RestoreStream, FormatFailuresBeforeTheStagingFolder) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* line;
    };
    const Case cases[] = {
        {"legacy container", [](const std::string& p) { write_legacy_container(p); },
         "ERROR Echec restauration: format legacy non supporte dans ce chemin."},
        {"not a container", [](const std::string& p) { write_file(p, "just some text"); },
         "ERROR Echec restauration: format non reconnu."},
        {"undecodable nonce prefix",
         [](const std::string& p) {
             write_container_members(p, {tar_file("a", "a")});
             std::string s = read_file(p);
             // 21 is the length of the text searched for, which puts `at` on the first character
             // of the value. Twelve characters replace twelve, so the header keeps its length, and
             // "@" is not in the base64 alphabet, so only the decoding can fail.
             auto at = s.find("\"nonce_prefix_b64\": \"") + 21;
             s.replace(at, 12, "@@@@@@@@@@@@");
             write_file(p, s);
         },
         "ERROR Echec restauration: parametres crypto V2 invalides."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreHarness h;
        c.make(h.container);
        RestoreRun r = h.run();
        EXPECT_EQ(r.result, (Result{false, "error"}));
        EXPECT_EQ(r.lines.back(), c.line);
        // Not even the output folder, which would have to hold the staging folder, has been
        // created.
        EXPECT_FALSE(fs::exists(h.out));
    }
}

TEST(RestoreStream, IterationsMustBeAWholeNumber) {
    RestoreHarness h;
    ContainerOptions o;
    o.iterations = "abc";
    write_container_members(h.container, {tar_file("a", "a")}, o);
    // This fault leaves run() as an exception, whereas the header faults of the previous test come
    // back as a result with "error".
    EXPECT_THROW((void)h.run(), ValueError);
    EXPECT_FALSE(fs::exists(h.out));

    o.iterations = "1000";  // text holding a number is that number
    write_container_members(h.container, {tar_file("a", "a")}, o);
    EXPECT_EQ(h.run().result, (Result{true, "ok"}));
}

// The frame layer has no end marker: the tar stream's own end tells a
// complete container from one that lost its last frames.
TEST(RestoreStream, TruncatedContainersFail) {
    const std::string tar =
        make_tar({tar_file("one", std::string(1024, 'x')), tar_file("two", "y")});
    // One header block and 1024 bytes of data, which need no padding. A cut here falls exactly
    // between two members, so no member is incomplete and only the missing end marker gives the
    // loss away.
    const std::size_t first_member_end = 512 + 1024;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* message;
    };
    const Case cases[] = {
        {"cut at a frame boundary between members",
         [&](const std::string& p) {
             auto l = write_container_chunks(
                 p, {tar.substr(0, first_member_end), tar.substr(first_member_end)});
             // Drops the second frame and leaves the first one whole, so all that remains still
             // authenticates.
             fs::resize_file(p, l.frame_offsets[1]);
         },
         "ArchiveError: archive tronquee: fin d'archive tar absente"},
        {"header and no frame", [&](const std::string& p) { write_container(p, ""); },
         "ArchiveError: archive tronquee: fin d'archive tar absente"},
        {"cut inside a frame",
         [&](const std::string& p) {
             auto l = write_container(p, tar);
             // Takes 100 bytes off the only frame, so the data left is shorter than the frame
             // calls for.
             fs::resize_file(p, l.file_size - 100);
         },
         "ValueError: invalid_v2_chunk_length:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreHarness h;
        c.make(h.container);
        RestoreRun r = h.run();
        EXPECT_EQ(r.result, (Result{false, "error"}));
        // The error appears twice, with the "[RESTORE_V2] ERROR" prefix and then in the closing
        // line. Only the start of the message is compared.
        ASSERT_GE(r.lines.size(), 2u);
        EXPECT_EQ(
            r.lines[r.lines.size() - 2].rfind(std::string("[RESTORE_V2] ERROR ") + c.message, 0),
            0u)
            << r.lines[r.lines.size() - 2];
        EXPECT_EQ(r.lines.back().rfind(std::string("ERROR Echec restauration: ") + c.message, 0),
                  0u);
        EXPECT_TRUE(fs::is_empty(h.out));
    }
}

TEST(RestoreStream, FrameWithoutPlaintextIsPassedOver) {
    RestoreHarness h;
    const std::string big = pseudo_random(9000, 3);
    const std::string tar = make_tar({tar_file("a.bin", big), tar_file("b.txt", "b")});
    // The second and fourth frames are empty. A read of zero bytes commonly means the end of a
    // stream, so an empty frame handed on as such would end the archive early, here in the middle
    // of a.bin.
    write_container_chunks(h.container,
                           {tar.substr(0, 700), "", tar.substr(700, 5000), "", tar.substr(5700)});
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
    EXPECT_EQ(read_file(h.final_dir + "/a.bin"), big);
    EXPECT_EQ(read_file(h.final_dir + "/b.txt"), "b");
}

TEST(RestoreStream, DeviceNodesNeedTheSuperuser) {
    RestoreHarness h;
    TarMember dev;
    dev.type = TarMember::Type::CharDevice;
    dev.name = "null";
    dev.mode = 0666;
    // Character device 1, 3 is /dev/null on Linux.
    dev.dev_major = 1;
    dev.dev_minor = 3;
    write_container_members(h.container, {tar_file("a", "a"), dev});
    // Being root is not enough to know: mknod can be denied to root too, for instance inside a
    // container. The probe therefore makes a node and removes it again.
    const bool can_mknod = [&] {
        if (::geteuid() != 0) return false;
        const std::string probe = h.tmp / "probe";
        bool ok = ::mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        ::unlink(probe.c_str());
        return ok;
    }();
    RestoreRun r = h.run();
    if (!can_mknod) {
        EXPECT_EQ(r.result, (Result{false, "error"}));
        EXPECT_NE(r.lines.back().find("IoError: creation du peripherique null"), std::string::npos)
            << r.lines.back();
        // One member that cannot be made fails the whole restore; the file "a" before it is not
        // kept.
        EXPECT_TRUE(fs::is_empty(h.out));
        return;
    }
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    struct stat st = lstat_of(h.final_dir + "/null");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST(RestoreStream, OwnerIsAppliedOnlyByTheSuperuser) {
    // Both sides: as root, the same case runs first in a child as `nobody`.
    if (::geteuid() == 0) {
        EXPECT_TRUE(test::rerun_unprivileged_if_root());
    }
    RestoreHarness h;
    // Gives the member one name for user and group and one number for both ids, so a case can let
    // name and number disagree.
    auto owned = [](TarMember m, std::string user, std::int64_t id) {
        m.uname = m.gname = std::move(user);
        m.uid = m.gid = id;
        return m;
    };
    // A name the system knows wins over the number stored with it; for an unknown name the number
    // is used. by_name carries a known name with a number that does not match, the other two a
    // name that should not exist.
    write_container_members(h.container,
                            {owned(tar_file("by_name", "n"), "nobody", 1234),
                             owned(tar_file("by_number", "u"), "no_such_user_vdr", 4242),
                             owned(tar_symlink("link", "by_name"), "no_such_user_vdr", 4343)});
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"}));
    if (::geteuid() != 0) {
        // Without privileges every entry is the restoring user's.
        EXPECT_EQ(lstat_of(h.final_dir + "/by_number").st_uid, ::geteuid());
        EXPECT_EQ(lstat_of(h.final_dir + "/link").st_uid, ::geteuid());
        return;
    }
    EXPECT_EQ(lstat_of(h.final_dir + "/by_name").st_uid, 65534u);  // "nobody" here, not 1234
    EXPECT_EQ(lstat_of(h.final_dir + "/by_number").st_uid, 4242u);
    EXPECT_EQ(lstat_of(h.final_dir + "/by_number").st_gid, 4242u);
    // lstat shows the owner of the link itself, which differs from that of by_name, the file it
    // leads to.
    EXPECT_EQ(lstat_of(h.final_dir + "/link").st_uid, 4343u);
}

TEST(RestoreStream, ArchiveWithoutMembersRestoresAnEmptyFolder) {
    RestoreHarness h;
    // An archive without members still has its end marker. That sets it apart from the container
    // with a header and no frame, which counts as truncated.
    write_container_members(h.container, {});
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
    EXPECT_EQ(r.lines[r.lines.size() - 2], "[RESTORE_V2] SUCCESS members=0 user_files=0");
    EXPECT_TRUE(fs::is_empty(h.final_dir));
}

TEST(RestoreStream, LaterMemberWithTheSameNameReplacesTheEarlierOne) {
    RestoreHarness h;
    // y is a link to x when the file y arrives. The file takes the link's place, so x still reads
    // "second" and not "now a file". For z, one link replaces another, and the later target stays.
    write_container_members(
        h.container, {tar_file("x", "first"), tar_symlink("y", "x"), tar_file("x", "second"),
                      tar_file("y", "now a file"), tar_symlink("z", "x"), tar_symlink("z", "y")});
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
    EXPECT_EQ(read_file(h.final_dir + "/x"), "second");
    EXPECT_TRUE(S_ISREG(lstat_of(h.final_dir + "/y").st_mode));
    EXPECT_EQ(read_file(h.final_dir + "/y"), "now a file");
    EXPECT_EQ(link_text(h.final_dir + "/z"), "y");
}

// Many small files (written by the writer threads), with empty files, hard
// and symbolic links among them, in frames of 3000 bytes so that nearly every
// member crosses a frame boundary: each comes back with its content, bits and
// time.
std::vector<TarMember> many_small_files() {
    std::vector<TarMember> members;
    for (int d = 0; d < 12; ++d) {
        const std::string dir = "d" + std::to_string(d);
        members.push_back(tar_dir(dir, 0750, T + d));
        for (int i = 0; i < 60; ++i) {
            const std::string name = dir + "/f" + std::to_string(i);
            // The running number d * 60 + i, times 131, modulo 7000: the first file is empty, the
            // second has 131 bytes, and number 54 gives 7074 % 7000 = 74. All sizes stay below
            // 7000, which the file size limit used further down relies on.
            const auto size = static_cast<std::size_t>((d * 60 + i) * 131 % 7000);
            members.push_back(tar_file(name, pseudo_random(size, static_cast<std::uint32_t>(i)),
                                       i % 4 == 0 ? 0600 : 0644, T + 100 + i));
            // The hard link comes right after its target, so the target must exist by then even if
            // a writer thread still has it in hand. Its target is a path from the root of the
            // archive.
            if (i % 17 == 0) members.push_back(tar_hardlink(name + ".hard", name));
            // A symbolic link's target is relative to the folder of the link, so it is named here
            // without `dir`.
            if (i % 19 == 0) members.push_back(tar_symlink(name + ".sym", "f" + std::to_string(i)));
        }
    }
    return members;
}

// Cuts s into pieces of n bytes; the last may be shorter, and an empty s gives none. n must not be
// 0, or the loop would not end.
std::vector<std::string> chunks_of(const std::string& s, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
    return out;
}

TEST(RestoreStream, ManySmallFilesAcrossFramesComeBackIdentical) {
    RestoreHarness h;
    const auto members = many_small_files();
    write_container_chunks(h.container, chunks_of(make_tar(members), 3000));
    RestoreRun r = h.run();
    ASSERT_EQ(r.result, (Result{true, "ok"})) << testing::PrintToString(r.lines);
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        const std::string p = h.final_dir + "/" + m.name;
        const struct stat st = lstat_of(p);
        if (m.type == TarMember::Type::Symlink) {
            EXPECT_EQ(link_text(p), m.link);
        } else if (m.type == TarMember::Type::Hardlink) {
            // Compared by inode number, which a copy with the same content would not share.
            EXPECT_EQ(st.st_ino, lstat_of(h.final_dir + "/" + m.link).st_ino);
        } else if (m.type == TarMember::Type::File) {
            EXPECT_EQ(read_file(p), m.content);
            EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(m.mode));
            EXPECT_EQ(st.st_mtime, m.mtime);
        } else {
            EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(m.mode));
        }
    }
}

// A file that cannot be written (here: larger than the process may write)
// fails the restore, wherever it is written; nothing is published and the
// staging folder goes.
TEST(RestoreStream, AFileThatCannotBeWrittenFailsTheRestoreAndLeavesNothing) {
    auto members = many_small_files();
    // Each folder contributes 69 members: itself, 60 files, 4 hard links and 4 symbolic links. d4
    // thus begins at index 276, and index 300 lies among its files, with plenty of work before and
    // after the one that fails.
    members.insert(members.begin() + 300, tar_file("d4/too_big", std::string(9000, 'x')));
    // In frames of 3000 bytes the 9000-byte file arrives in several pieces; in the large frame it
    // arrives as one. Both ways must end in the same error.
    for (bool across_frames : {false, true}) {
        SCOPED_TRACE(across_frames ? "frames of 3000 bytes" : "frames of 4 MiB");
        RestoreHarness h;
        const std::string tar = make_tar(members);
        if (across_frames)
            write_container_chunks(h.container, chunks_of(tar, 3000));
        else
            write_container(h.container, tar);
        RestoreRun r;
        {
            // The container is larger than 8192 bytes, so it is written before the limit applies.
            // The inner block lifts the limit again before the checks.
            const FileSizeLimit limit(8192);  // every other file is smaller
            r = h.run();
        }
        EXPECT_EQ(r.result, (Result{false, "error"}));
        // The message names the member that failed, even though other files may be in progress at
        // the same time.
        EXPECT_EQ(
            r.lines.back().rfind("ERROR Echec restauration: IoError: ecriture de d4/too_big", 0),
            0u)
            << r.lines.back();
        EXPECT_FALSE(fs::exists(h.final_dir));
        EXPECT_TRUE(staging_folders(h.out).empty());
    }
}

// Cancelled while files are still being written: the report says so and
// nothing is published, wherever the request falls.
TEST(RestoreStream, CancelledWhileFilesAreWrittenLeavesNothing) {
    RestoreHarness h;
    // One container serves all four rounds. Each round must leave no final folder behind, or the
    // next would be refused for an existing target.
    write_container_members(h.container, many_small_files());
    // The archive holds 12 * 60 = 720 files, so 719 places the request at the very end, when at
    // most one file is still to be counted.
    for (std::int64_t after_files : {1, 100, 400, 719}) {
        SCOPED_TRACE(after_files);
        ScopedCwd cwd(h.tmp.path());
        BackupImpl core;
        RestoreOptions o;
        o.console = [](std::string_view) {};
        // The callback holds `o` by reference and cancels through the same object that the restore
        // was given.
        o.progress = [&o, after_files](const OperationProgress& p) {
            if (p.files_processed.value_or(0) >= after_files) o.cancel.cancel();
        };
        const RestoreReport report = core.restore_backup_ex(h.container, h.out, h.password, o);
        EXPECT_TRUE(o.cancel.cancelled());
        // The plain result is the general "error"; only the code in the report tells a
        // cancellation from a failure.
        EXPECT_EQ(report.result, (Result{false, "error"}));
        EXPECT_EQ(report.error.code, ErrorCode::Cancelled);
        EXPECT_FALSE(fs::exists(h.final_dir));
        EXPECT_TRUE(staging_folders(h.out).empty());
    }
}

// Members whose folder was reached through a link that a later member
// replaced are walked again, not sent to where the link used to lead.
TEST(RestoreStream, ReplacedLinkIsNotWalkedThroughAgain) {
    RestoreHarness h;
    // a/l leads to ".", so a/l/f1 is stored as a/f1. a/l/l is then the link's own place, and the
    // file replaces the link. After that l is no folder, so a/l/f2 must fail; a remembered
    // destination for "a/l" would wrongly put f2 into a.
    write_container_members(h.container,
                            {tar_dir("a"), tar_symlink("a/l", "."), tar_file("a/l/f1", "1"),
                             tar_file("a/l/l", "the link's own name"), tar_file("a/l/f2", "2")});
    RestoreRun r = h.run();
    EXPECT_EQ(r.result, (Result{false, "error"}));
    EXPECT_EQ(r.lines.back().rfind("ERROR Echec restauration: IoError: ouverture du dossier l", 0),
              0u)
        << r.lines.back();
    EXPECT_TRUE(fs::is_empty(h.out));
}

// Names this system allows are backed up and restored as they are: ":" and
// "\\" are ordinary characters, and `x\\y` is not the `y` of folder `x`.
TEST(RestoreStream, NamesWithColonsAndBackslashesRoundTripLiterally) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path());
    // In the source `\\` is one backslash. The list has both x\y and x/y, which collide if a
    // backslash is taken for a separator anywhere on the way.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"1:1 meeting notes.txt", "notes"}, {"c:x", "drive-like"},
        {"\xc3\xa9:x", "accent"},           {"x\\y", "backslash"},
        {"x/y", "inside folder x"},         {"\\\\srv\\share", "unc-like"},
    };
    for (const auto& [name, content] : files) {
        fs::create_directories(fs::path(tmp / ("src/" + name)).parent_path());
        write_file(tmp / ("src/" + name), content);
    }
    BackupImpl core;
    ASSERT_EQ(core._create_backup_v2_streaming(tmp / "src", tmp / "b.orxh",
                                               ContainerOptions{}.password, 1000),
              (Result{true, "ok"}));
    // The folder "empty" is not created at all; a missing folder simply has no collisions.
    EXPECT_TRUE(core.check_restore_collisions(tmp / "b.orxh", tmp / "empty").empty());
    // Holds an empty folder x and a file named x\y. Only the file is a collision, since x/y is not
    // there.
    fs::create_directories(tmp / "seen/x");
    write_file(tmp / "seen/x\\y", "");
    EXPECT_EQ(core.check_restore_collisions(tmp / "b.orxh", tmp / "seen"),
              (std::vector<std::string>{"x\\y"}));

    ASSERT_EQ(core.restore_backup(tmp / "b.orxh", tmp / "out", ContainerOptions{}.password),
              (Result{true, "ok"}));
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(tmp / ("out/b/" + name)), content);
    }
    // Equal listings also rule out entries that the source did not have.
    EXPECT_EQ(list_tree(tmp / "out/b"), list_tree(tmp / "src"));
}

// A name that is not UTF-8 is written in the manifest with its odd bytes as
// lone surrogates ("\udcff") and read back as those bytes: manifest, listing
// and collision check name the very file the archive holds.
TEST(RestoreStream, NamesThatAreNotUtf8KeepTheirBytes) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path());
    // 0xff does not occur in UTF-8, and 0xc3 opens a two-byte sequence that "(" cannot complete.
    // The third name is valid and serves as the contrast.
    const std::vector<std::string> names = {"\xff", "\xc3(", "ok\xc3\xa9"};
    fs::create_directories(tmp / "src");
    for (const auto& n : names) write_file(tmp / ("src/" + n), "content of " + n);
    BackupImpl core;
    ASSERT_EQ(core._create_backup_v2_streaming(tmp / "src", tmp / "b.orxh",
                                               ContainerOptions{}.password, 1000),
              (Result{true, "ok"}));

    const auto header = read_container_header(tmp / "b.orxh");
    ASSERT_TRUE(header);
    const std::string raw(header->header_raw.begin(), header->header_raw.end());
    EXPECT_NE(raw.find(R"("path": "\udcff")"), std::string::npos) << raw;
    EXPECT_NE(raw.find(R"("path": "\udcc3(")"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\"path\": \"ok\xc3\xa9\""), std::string::npos) << raw;
    std::vector<std::string> listed;
    // Once parsed, the paths must equal the original bytes. Both lists are sorted because the
    // order of the manifest is not what is tested.
    for (const auto& e : header->fields["manifest"]) listed.push_back(e["path"].get<std::string>());
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    fs::create_directories(tmp / "seen");
    write_file(tmp / "seen/\xff", "");
    EXPECT_EQ(core.check_restore_collisions(tmp / "b.orxh", tmp / "seen"),
              (std::vector<std::string>{"\xff"}));

    ASSERT_EQ(core.restore_backup(tmp / "b.orxh", tmp / "out", ContainerOptions{}.password),
              (Result{true, "ok"}));
    for (const auto& n : names) EXPECT_EQ(read_file(tmp / ("out/b/" + n)), "content of " + n);
}

TEST(CheckRestoreCollisions, ListsManifestPathsPresentInTheFolder) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path());
    ContainerOptions o;
    // The manifest is stored as given and need not match the tar, which holds only a.txt. An
    // empty, climbing or absolute path is passed over, and so are a bare number and an entry
    // without a path. In this raw string the JSON text "sub\\c.txt" means sub\c.txt.
    o.manifest = nlohmann::ordered_json::parse(R"([
        {"path": "a.txt", "size": 1, "mtime": 0},
        {"path": "missing.txt", "size": 1, "mtime": 0},
        {"path": "sub\\c.txt", "size": 1, "mtime": 0},
        {"path": "sub/b.txt", "size": 1, "mtime": 0},
        {"path": "", "size": 0, "mtime": 0},
        {"path": "../outside.txt", "size": 0, "mtime": 0},
        {"path": "/etc/passwd", "size": 0, "mtime": 0},
        {"path": "c:x", "size": 0, "mtime": 0},
        5,
        {"size": 3}
    ])");
    const std::string container = tmp / "b.orxh";
    write_container_members(container, {tar_file("a.txt", "a")}, o);
    fs::create_directories(tmp / "dest/sub");
    write_file(tmp / "dest/a.txt", "");
    write_file(tmp / "dest/sub/b.txt", "");
    write_file(tmp / "dest/sub/c.txt", "");  // not "sub\\c.txt": a backslash is part of a name
    write_file(tmp / "dest/c:x", "");
    // This is where "../outside.txt" leads from dest, so the entry would be reported if climbing
    // paths were followed.
    write_file(tmp / "outside.txt", "");
    BackupImpl core;
    // Collisions come back in the order of the manifest, not sorted.
    EXPECT_EQ(core.check_restore_collisions(container, tmp / "dest"),
              (std::vector<std::string>{"a.txt", "sub/b.txt", "c:x"}));
    write_file(tmp / "dest/sub\\c.txt", "");
    // The relative "dest" is looked up in the working directory, which is the temporary folder.
    // The new collision takes its place from the manifest, ahead of sub/b.txt.
    EXPECT_EQ(core.check_restore_collisions(container, "dest"),
              (std::vector<std::string>{"a.txt", "sub\\c.txt", "sub/b.txt", "c:x"}));
    EXPECT_TRUE(core.check_restore_collisions(container, tmp / "nowhere").empty());

    write_file(tmp / "text.orxh", "not a container");
    // A file that is no container, or one that does not exist, gives an empty list and no
    // exception. An empty answer therefore does not prove that the container can be read.
    EXPECT_TRUE(core.check_restore_collisions(tmp / "text.orxh", tmp / "dest").empty());
    EXPECT_TRUE(core.check_restore_collisions(tmp / "absent.orxh", tmp / "dest").empty());

    o.manifest = nlohmann::ordered_json::object();  // not a list
    write_container_members(container, {}, o);
    EXPECT_TRUE(core.check_restore_collisions(container, tmp / "dest").empty());
}

}  // namespace
}  // namespace vdr
