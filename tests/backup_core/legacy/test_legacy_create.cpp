/*
 * Creates backups with the writer chosen by VDR_USE_STREAM_V2=0 and checks what lands on disk, in
 * the header, in the backup records and on the console. The fixture points TMPDIR at a folder of
 * its own and runs each creation with the console captured, so a test can look for leftover
 * temporary files and compare messages. Containers are read back by decrypting them and parsing
 * the tar inside. Tests that need to see a creation while it runs install a process-wide observer,
 * which receives a step name and a path and is put back at the end of the scope.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/create_common.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/paths.hpp"
#include "support/fs_fixtures.hpp"
#include "support/tar_inspect.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

using test::TarEntry;
using Kind = test::TarEntry::Kind;

constexpr const char* kPassword = "correct horse battery";

// Installs a creation observer and keeps the one it replaced, so that scopes can nest. The tests'
// callbacks capture locals by reference, so declare those locals before this object: it is then
// destroyed first, and the callback is gone before what it refers to.
struct ScopedObserver {
    explicit ScopedObserver(internal::CreationObserver o)
        : previous(internal::set_creation_observer(std::move(o))) {}
    ~ScopedObserver() { internal::set_creation_observer(std::move(previous)); }
    internal::CreationObserver previous;
};

// Names come in the order readdir gives them, which is not sorted, and without "." and "..". A
// folder that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Members are built in the order they are declared, and that order matters: the manager needs tmp,
// the engine needs the manager, and TMPDIR can only be set once temp_folder has been made. Both
// variables are set before a test body runs.
class LegacyCreate : public ::testing::Test {
  protected:
    test::TempDir tmp;
    std::shared_ptr<BackupManager> manager = std::make_shared<BackupManager>(tmp / "backups.json");
    BackupImpl core{manager};
    // The clear temporary archive goes to a folder of the test's own.
    std::string temp_folder = [this] {
        test::make_dir(tmp / "tmpdir");
        return tmp / "tmpdir";
    }();
    test::ScopedEnv tmpdir_env{"TMPDIR", temp_folder.c_str()};
    test::ScopedEnv writer_env{"VDR_USE_STREAM_V2", "0"};

    // Console lines of the latest create() only, whereas snapshots adds up over calls until a test
    // resets it.
    std::vector<std::string> lines;
    int snapshots = 0;

    // Runs one creation with 1000 iterations, the count the header is later expected to carry. The
    // capture lasts for this call alone, and its lines are copied out before it ends so that tests
    // can read them afterwards.
    Result create(const std::string& source, const std::string& dest, bool compress = true,
                  std::string_view password = kPassword) {
        ScopedConsoleCapture cap;
        Result r = core.create_backup(source, dest, password, 1000, compress,
                                      [this](const OperationProgress&) { ++snapshots; });
        lines = cap.lines();
        return r;
    }
};

TEST_F(LegacyCreate, CompressedAndBareArchives) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/a.txt", "alpha");
    // The size is 17 bytes past a multiple of 512, so the last tar block of this file is only
    // partly filled. The same size and second argument are used again below to rebuild the
    // expected content.
    test::write_file(src + "/big.bin", test::pseudo_random(3 * 1024 * 1024 + 17, 5));
    test::make_symlink("a.txt", src + "/link");
    test::make_dir(src + "/empty");
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        const std::string dest = tmp / (compress ? "gz.orxh" : "plain.orxh");
        snapshots = 0;
        ASSERT_EQ(create(src, dest, compress), (Result{true, "ok"}));
        EXPECT_EQ(snapshots, 0);  // the legacy writer reports no progress

        HeaderRecord h = test::header_of(dest);
        const Json& f = h.fields;
        std::vector<std::string> keys;
        // The keys are collected in iteration order and compared as a list, so a field that moves
        // fails here just as a missing one does.
        for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{
                      "version", "backup_id", "created_at", "created_at_local", "created_at_utc",
                      "created_at_epoch", "source", "archive", "algo", "kdf", "iterations",
                      "salt_b64", "iv_b64", "files_count", "plain_size", "manifest"}));
        EXPECT_EQ(f["version"], 1);
        EXPECT_EQ(f["archive"], compress ? "tar.gz" : "tar");
        EXPECT_EQ(f["algo"], "AES-256-GCM");
        EXPECT_EQ(f["iterations"], 1000);
        // Base64 turns each 3 bytes into 4 characters, so 16 characters stand for a 12-byte IV.
        EXPECT_EQ(f["iv_b64"].get<std::string>().size(), 16u);
        // The two files and the link are counted; the empty folder is not, though it does become a
        // fourth tar member below.
        EXPECT_EQ(f["files_count"], 3);
        // The terms are a.txt, the link and big.bin: 5 + 5 + 3145745 = 3145755. The link's 5 would
        // be the same whether taken from the text "a.txt" or from the size of the file it points
        // to.
        EXPECT_EQ(f["plain_size"], 5 + 5 + 3 * 1024 * 1024 + 17);
        EXPECT_EQ(h.magic_len, 8);
        EXPECT_EQ(h.container_ver, 1u);

        Bytes file = test::read_bytes(dest);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ORXBKUP1");
        Bytes plain = test::decrypt_legacy_container(dest, kPassword);
        // GCM adds no padding, so the ciphertext is as long as the plaintext. What remains is 14
        // fixed bytes, beginning with the 8-byte magic, the header, and 16 bytes more.
        EXPECT_EQ(file.size(), 14 + h.header_len + plain.size() + 16);
        if (compress) {
            ASSERT_GE(plain.size(), 18u);
            EXPECT_EQ(plain[0], 0x1f);
            EXPECT_EQ(plain[1], 0x8b);
            EXPECT_EQ(plain[8], 2);  // XFL: compression level 9
            // The gzip stream ends the plaintext; the tar inside fills whole records.
            const std::size_t n = plain.size();
            // A gzip stream ends with its uncompressed length, modulo 2^32, lowest byte first. The
            // top byte is widened to unsigned before the shift, since a value of 128 or more moved
            // up by 24 would not fit a signed int.
            const std::uint32_t isize = plain[n - 4] | (plain[n - 3] << 8) | (plain[n - 2] << 16) |
                                        (std::uint32_t{plain[n - 1]} << 24);
            // A tar record is 20 blocks of 512 bytes, which makes 10240.
            EXPECT_EQ(isize % 10240, 0u);
        } else {
            EXPECT_EQ(plain.size() % 10240, 0u);
            // Two zero blocks of 512 bytes mark the end of a tar, and record padding is zero as
            // well.
            EXPECT_TRUE(
                std::all_of(plain.end() - 1024, plain.end(), [](auto b) { return b == 0; }));
            // The ustar magic sits at offset 257 of a member's 512-byte header, here the first
            // one.
            EXPECT_EQ(std::string(plain.begin() + 257, plain.begin() + 262), "ustar");
        }
        auto members = test::read_tar(plain);
        ASSERT_EQ(members.size(), 4u);
        // Empty folders are stored ahead of the files, whatever their names.
        EXPECT_EQ(members[0].name, "empty");
        EXPECT_EQ(members[0].kind, Kind::Directory);
        for (const auto& m : members)
            EXPECT_EQ(test::metadata_mismatch(m, src + "/" + m.name), "") << m.name;
        EXPECT_EQ(test::member(members, "a.txt").content, "alpha");
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(test::member(members, "big.bin").content ==
                    test::pseudo_random(3 * 1024 * 1024 + 17, 5));
        EXPECT_EQ(test::member(members, "link").kind, Kind::Symlink);

        const Json& rec = manager->backups.at(f["backup_id"].get<std::string>());
        EXPECT_EQ(rec["algo"], "AES-256-GCM");
        EXPECT_EQ(rec["size"], file.size());
        EXPECT_EQ(rec["timestamp"], f["created_at"]);
        EXPECT_EQ(rec["file_path"], dest);

        // One opening line plus the six summary lines read from the end. The count must hold
        // before lines.end() - 6 is formed; lines in between are left free.
        ASSERT_EQ(lines.size() >= 7, true);
        EXPECT_EQ(
            lines[0],
            "[STORAGE_GUARD] internal destination allowed with UX warning expected -> " + dest);
        for (const auto& l : lines) EXPECT_EQ(l.find("[BACKUP_V2]"), std::string::npos) << l;
        const std::vector<std::string> tail(lines.end() - 6, lines.end());
        EXPECT_EQ(tail[0], "PACKAGE Backup: " + base_name(dest));
        EXPECT_EQ(tail[1], "   ID ID: " + f["backup_id"].get<std::string>());
        EXPECT_EQ(tail[2], "   FILE Fichiers: 3");
        EXPECT_EQ(tail[3], "   PACKAGE Taille: " + std::to_string(file.size()) + " bytes");
        EXPECT_EQ(tail[4], "   FILE Donnees (clair): " +
                               std::to_string(5 + 5 + 3 * 1024 * 1024 + 17) + " bytes");
        // The duration varies from run to run, so only the start of the line is compared.
        EXPECT_EQ(tail[5].rfind(" TIME  Duree: ", 0), 0u);
    }
}

TEST_F(LegacyCreate, SingleFileCarriesTheEmptyFoldersOfItsParent) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/c.txt", "see");
    test::write_file(src + "/other.txt", "not this one");
    test::make_dir(src + "/hollow");
    test::make_dir(src + "/deep");
    test::make_dir(src + "/deep/er");
    const std::string dest = tmp / "one.orxh";
    ASSERT_EQ(create(src + "/c.txt", dest, false), (Result{true, "ok"}));
    HeaderRecord h = test::header_of(dest);
    EXPECT_EQ(h.fields["manifest"].size(), 1u);
    EXPECT_EQ(h.fields["manifest"][0]["path"], "c.txt");
    auto members = test::read_tar(test::decrypt_legacy_container(dest, kPassword));
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    // Only folders that are themselves empty are carried: "deep" holds "er", so "deep/er" appears
    // and "deep" does not. The sibling other.txt stays out, and the manifest lists c.txt alone.
    EXPECT_EQ(names, (std::vector<std::string>{"deep/er", "hollow", "c.txt"}));
}

TEST_F(LegacyCreate, WriterChoiceFollowsTheEnvironment) {
    test::write_file(tmp / "f.txt", "x");
    struct Case {
        const char* value;  // nullptr: unset
        bool stream;
    };
    // Of these values only "1" and an unset variable select the stream writer; "true" and "yes"
    // select the legacy one.
    const std::vector<Case> cases = {{nullptr, true}, {"1", true},    {"0", false},
                                     {"", false},     {"yes", false}, {"true", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
        // Takes the place of the fixture's "0" for this round.
        test::ScopedEnv env("VDR_USE_STREAM_V2", c.value);
        const std::string dest = tmp / ("w" + std::to_string(n++) + ".orxh");
        ASSERT_EQ(create(tmp / "f.txt", dest), (Result{true, "ok"}));
        const std::string magic = test::read_file(dest).substr(0, 8);
        EXPECT_EQ(magic, c.stream ? "ORXBK2S1" : "ORXBKUP1");
        EXPECT_EQ(test::header_of(dest).is_stream(), c.stream);
    }
}

TEST_F(LegacyCreate, PrivateTemporaryArchiveIsRemovedOnSuccessAndFailure) {
    test::write_file(tmp / "f.txt", "clear data");
    std::vector<std::string> archives;
    ScopedObserver observer([&](std::string_view step, const std::string& path) {
        if (step != "temp_archive") return;
        archives.push_back(path);
        struct stat st {};
        // The archive must still exist when the step is announced, as its mode can only be checked
        // then. A failed ASSERT here leaves the callback, not the test.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(parent_dir(path), temp_folder);
    });
    struct Case {
        bool compress;
        bool fail;
    };
    for (const Case c :
         {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::to_string(c.compress) + std::to_string(c.fail));
        archives.clear();
        const std::string dest =
            tmp / (std::string("t") + (c.compress ? "z" : "p") + (c.fail ? "f" : "s") + ".orxh");
        if (c.fail) {  // a folder where the container should go: the rename fails
            test::make_dir(dest);
            // Shows afterwards that the failed rename left the folder and its content alone.
            test::write_file(dest + "/keep", "kept");
        }
        EXPECT_EQ(create(tmp / "f.txt", dest, c.compress).ok, !c.fail);
        ASSERT_EQ(archives.size(), 1u);
        const std::string suffix = c.compress ? ".tar.gz" : ".tar";
        EXPECT_EQ(archives[0].substr(archives[0].size() - suffix.size()), suffix);
        EXPECT_FALSE(path_exists(archives[0]));
        // Looks at the whole folder, so a leftover under another name than the observed one is
        // caught too.
        EXPECT_TRUE(list_dir(temp_folder).empty());
        EXPECT_FALSE(path_exists(dest + ".tmp"));
        if (c.fail) {
            EXPECT_EQ(test::read_file(dest + "/keep"), "kept");
            EXPECT_EQ(lines.back().rfind("ERROR ERREUR BACKUP: IoError: renommage de ", 0), 0u)
                << lines.back();
        }
    }
}

TEST_F(LegacyCreate, UnusableTemporaryFolderFailsCleanly) {
    test::write_file(tmp / "f.txt", "x");
    test::ScopedEnv env("TMPDIR", (tmp / "no_such_folder").c_str());
    const std::string dest = tmp / "b.orxh";
    EXPECT_EQ(create(tmp / "f.txt", dest), (Result{false, "error"}));
    EXPECT_EQ(
        lines.back().rfind("ERROR ERREUR BACKUP: IoError: creation de l'archive temporaire", 0), 0u)
        << lines.back();
    EXPECT_FALSE(path_exists(dest));
    EXPECT_FALSE(path_exists(dest + ".tmp"));
}

TEST_F(LegacyCreate, ExistingDestinationIsReplacedOnlyByTheDurableRename) {
    test::write_file(tmp / "f.txt", "x");
    const std::string dest = tmp / "b.orxh";
    test::write_file(dest, "OLD");
    std::vector<std::string> steps;
    ScopedObserver observer([&](std::string_view step, const std::string&) {
        steps.emplace_back(step);
        // The "rename" step is announced before the rename takes place, so the old content must
        // still be there; from "sync_dir" on, the new container is in place.
        if (step != "sync_dir") {
            EXPECT_EQ(test::read_file(dest), "OLD") << step;
        }
    });
    ASSERT_EQ(create(tmp / "f.txt", dest), (Result{true, "ok"}));
    EXPECT_EQ(steps, (std::vector<std::string>{"temp_archive", "sync_file", "rename", "sync_dir"}));
    EXPECT_EQ(test::read_file(dest).substr(0, 8), "ORXBKUP1");
}

TEST_F(LegacyCreate, RefusalsWriteNothing) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    struct Case {
        std::string source;
        std::string password;
        std::string line;
    };
    test::write_file(tmp / "f.txt", "x");
    const std::vector<Case> cases = {
        {tmp / "f.txt", "", "ERROR ERREUR BACKUP: mot de passe vide."},
        {tmp / "missing", kPassword,
         "ERROR ERREUR BACKUP: Source non trouvee: " + (tmp / "missing")},
        {src, kPassword,
         "ERROR ERREUR BACKUP: Dossier source vide (aucun fichier a sauvegarder): " + src},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The folder "out" is not created by the test.
        const std::string dest = tmp / "out/b.orxh";
        EXPECT_EQ(create(c.source, dest, true, c.password), (Result{false, "error"}));
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_FALSE(path_exists(dest));
        EXPECT_FALSE(path_exists(dest + ".tmp"));
        EXPECT_TRUE(list_dir(temp_folder).empty());
    }
}

// Files left out, or cut short, are kept on the engine for the front end; the
// legacy console stays as it always was.
TEST_F(LegacyCreate, FilesCutShortAreKeptOnTheEngine) {
    auto attr = test::short_reading_kernel_file();
    ASSERT_TRUE(attr) << "no kernel attribute file that reads short on this system";
    // Left in place by hand to show that a creation replaces the list rather than adding to it.
    core.last_unarchived_files = {"left over"};
    const std::string dest = tmp / "b.orxh";
    ASSERT_EQ(create(attr->path, dest, false), (Result{true, "ok"}));
    EXPECT_EQ(core.last_unarchived_files, (std::vector<std::string>{attr->path}));
    for (const auto& l : lines) EXPECT_EQ(l.find("WARNING"), std::string::npos) << l;
    auto members = test::read_tar(test::decrypt_legacy_container(dest, kPassword));
    const TarEntry& m = test::member(members, base_name(attr->path));
    EXPECT_EQ(m.content.substr(0, attr->readable.size()), attr->readable);
    // The member still holds as many bytes as its tar header declares, beginning with those that
    // could be read, so the members after it would stay aligned.
    EXPECT_EQ(m.content.size(), static_cast<std::size_t>(m.size));
}

}  // namespace
}  // namespace vdr
