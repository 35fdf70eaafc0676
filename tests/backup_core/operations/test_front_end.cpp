// The front ends' surface around the facade: container facts from the clear
// header, the destination check asked ahead, restore folder naming, paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/operations/guard.hpp"
#include "backup_core/platform/console.hpp"
#include "support/temp_dir.hpp"
#include "veldran/front_end.hpp"

namespace vdr {
namespace {

using test::TempDir;

// A stream container's prefix and clear header, with no frame after it:
// all that the facts are read from.
void write_header_only(const std::string& path, Json header) {
    // These three fields overwrite whatever the caller put under the same keys, so a test gives
    // only the fields it is about.
    header["format"] = "stream_v2";
    header["salt_b64"] = "c2FsdHNhbHRzYWx0c2FsdA==";
    header["nonce_prefix_b64"] = "AAAAAAAAAAAAAAAA";
    const std::string text = serialize_header(header);
    // The prefix carries the byte length of the serialized header, so the text has to be final
    // before the prefix is built.
    const Bytes prefix =
        container_prefix(MAGIC_V2, STREAM_VERSION, static_cast<std::uint32_t>(text.size()));
    test::write_file(path, std::string(prefix.begin(), prefix.end()) + text);
}

TEST(ContainerFacts, SummaryInFixedOrderWithStoredValuesAndTheManifestAsStored) {
    TempDir dir;
    Json h = Json::object();
    h["plain_size"] = 42;
    h["source"] = "/home/anna/Documents";
    h["files_count"] = 2;
    h["created_at"] = "2024-05-01T10:15:00";
    h["algo"] = "AES-256-GCM-CHUNKED";  // not a listing's business
    h["backup_id"] = "0123456789abcdef";
    // The bare string is the one element that must be dropped. Entries without a path or an mtime
    // must come through as they are, and b.txt must stay ahead of a.txt: nothing is sorted or
    // completed.
    h["manifest"] = Json::parse(
        R"([{"path": "b.txt", "size": 2, "mtime": 1700000000},
            "not an entry",
            {"path": "a.txt", "size": 1},
            {"size": 7}])");
    write_header_only(dir / "c.orxh", h);

    const auto facts = read_container_facts(dir / "c.orxh");
    ASSERT_TRUE(facts);
    // Comparing the dumped text rather than the fields pins the key order too: plain_size was
    // stored first and must come out last. The salt, the nonce prefix, algo and the manifest must
    // not show up here.
    EXPECT_EQ(facts->summary.dump(),
              R"({"format":"stream_v2","backup_id":"0123456789abcdef",)"
              R"("created_at":"2024-05-01T10:15:00","source":"/home/anna/Documents",)"
              R"("files_count":2,"plain_size":42})");
    EXPECT_EQ(facts->manifest.dump(),
              R"([{"path":"b.txt","size":2,"mtime":1700000000},{"path":"a.txt","size":1},)"
              R"({"size":7}])");
    EXPECT_EQ(facts->plain_size, std::optional<std::uint64_t>(42));

    // Without the manifest: the same summary, no entry.
    const auto brief = read_container_facts(dir / "c.orxh", false);
    ASSERT_TRUE(brief);
    EXPECT_EQ(brief->summary, facts->summary);
    EXPECT_TRUE(brief->manifest.empty());

    // A relative path is taken against the working directory.
    test::ScopedCwd cwd(dir.path());
    EXPECT_TRUE(read_container_facts("c.orxh"));
}

TEST(ContainerFacts, PlainSizeOnlyWhenAWholeNumberAtLeastZero) {
    struct Case {
        const char* stored;  // JSON text; empty: absent
        std::optional<std::uint64_t> expected;
    };
    // 123456789012 is above 2^32, so a reading cut to 32 bits would fail. The quoted row is a JSON
    // string holding digits, which must not be converted.
    const Case cases[] = {
        {"0", 0},        {"123456789012", 123456789012ULL},
        {"-1", {}},      {"1.5", {}},
        {"\"123\"", {}}, {"null", {}},
        {"", {}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Json h = Json::object();
        // An empty text is not valid JSON, so the row for an absent field skips the parse and
        // leaves the key unset.
        if (*c.stored != '\0') h["plain_size"] = Json::parse(c.stored);
        write_header_only(dir / "c.orxh", h);
        const auto facts = read_container_facts(dir / "c.orxh", false);
        // An unusable plain_size must not cost the caller the other facts: the call still answers,
        // and only the typed value is empty.
        ASSERT_TRUE(facts) << c.stored;
        EXPECT_EQ(facts->plain_size, c.expected) << c.stored;
        // The listing shows whatever is stored.
        EXPECT_EQ(facts->summary.contains("plain_size"), *c.stored != '\0') << c.stored;
    }
}

TEST(ContainerFacts, AbsentForWhatIsNotAContainer) {
    TempDir dir;
    test::write_file(dir / "texte.orxh", "ceci n'est pas un conteneur");
    std::filesystem::create_directories(dir / "dossier.orxh");
    // Text without the container prefix, a missing file and a folder bearing the extension must
    // all give an empty optional, not an exception, whether or not the manifest is asked for.
    for (const char* name : {"texte.orxh", "absent.orxh", "dossier.orxh"}) {
        EXPECT_FALSE(read_container_facts(dir / name)) << name;
        EXPECT_FALSE(read_container_facts(dir / name, false)) << name;
    }
}

class DestinationCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake mount output makes Sauvegardes the one mounted volume whatever the machine
        // running the test. The runner is process-wide, so the one it replaces is kept for
        // TearDown.
        previous_ = set_mount_command_runner([] {
            return std::optional<std::string>("/dev/disk4s1 on /Volumes/Sauvegardes (apfs)\n");
        });
    }
    // Putting the earlier runner back keeps the fake mount table out of later tests; the returned
    // fake is dropped on purpose.
    void TearDown() override { (void)set_mount_command_runner(std::move(previous_)); }

  private:
    MountCommandRunner previous_;
};

TEST_F(DestinationCheckTest, AnswersTheGuardsVerdictWithoutRaising) {
    TempDir dir;
    test::ScopedCwd cwd(dir.path());
    struct Case {
        std::string destination;
        bool allowed;
        // Read according to allowed: the absolute path expected on true, the full refusal text on
        // false.
        std::string path_or_refusal;
    };
    // Relative rows are expected under the temporary working directory. The folder "sous" is never
    // created, yet "sous/../c.orxh" must come out as c.orxh directly under it.
    const Case cases[] = {
        {"b.orxh", true, dir / "b.orxh"},
        {"sous/../c.orxh", true, dir / "c.orxh"},
        {"/Volumes/Sauvegardes/d.orxh", true, "/Volumes/Sauvegardes/d.orxh"},
        {"", false, "Backup blocked: empty output path"},
        {"b.txt", false, "Backup blocked: invalid extension, expected .orxh -> " + (dir / "b.txt")},
        {"/Volumes/Absent/d.orxh", false, "Backup blocked: volume not mounted -> Absent"},
    };
    for (const Case& c : cases) {
        // A new capture for each row, so a guard line found below comes from this call and not
        // from an earlier row.
        ScopedConsoleCapture console;
        const DestinationCheck check = check_destination(c.destination);
        EXPECT_EQ(check.allowed, c.allowed) << c.destination;
        if (c.allowed) {
            EXPECT_EQ(check.path, c.path_or_refusal);
            EXPECT_TRUE(check.refusal.empty());
            EXPECT_NE(console.text().find("[STORAGE_GUARD]"), std::string::npos) << c.destination;
        } else {
            EXPECT_EQ(check.refusal, c.path_or_refusal);
            EXPECT_EQ(check.kind, "StorageGuardError");
            // A refusal leaves the path empty, so it cannot be taken for a usable destination.
            EXPECT_TRUE(check.path.empty());
        }
    }
}

TEST(RestoreFolderFor, NamesTheFolderAsTheRestoreDoes) {
    TempDir dir;
    test::ScopedCwd cwd(dir.path());
    EXPECT_EQ(restore_folder_for("/b/docs.orxh", "/out"), "/out/docs");
    EXPECT_EQ(restore_folder_for("/b/docs.orxh", "/out/docs"), "/out/docs");
    EXPECT_EQ(restore_folder_for("/b/docs.orxh", "/out/docs_2024"), "/out/docs_2024");
    // The container's name without its extension is added below the output folder, unless that
    // folder is already docs or docs_2024. Here docsx only begins with the same letters, so it
    // still gets docs below it.
    EXPECT_EQ(restore_folder_for("/b/docs.orxh", "/out/docsx"), "/out/docsx/docs");
    // A relative output is made absolute, and its trailing slash adds no empty component.
    EXPECT_EQ(restore_folder_for("docs.orxh", "out/"), dir / "out/docs");
}

TEST(PathKind, TellsWhatStandsAtAPathWithAndWithoutFollowingLinks) {
    TempDir dir;
    test::write_file(dir / "file", "x");
    std::filesystem::create_directories(dir / "folder");
    std::filesystem::create_symlink(dir / "folder", dir / "link_to_folder");
    std::filesystem::create_symlink(dir / "file", dir / "link_to_file");
    // Nothing named "gone" exists, so this link is Missing when followed but Other when looked at
    // itself.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    // A FIFO exists but is neither file nor folder. Its kind has to be found without a blocking
    // open for reading, which would wait for a writer and hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        PathKind followed;
        PathKind not_followed;
    };
    const Case cases[] = {
        {"missing", PathKind::Missing, PathKind::Missing},
        {"file", PathKind::File, PathKind::File},
        {"folder", PathKind::Folder, PathKind::Folder},
        {"link_to_folder", PathKind::Folder, PathKind::Other},
        {"link_to_file", PathKind::File, PathKind::Other},
        {"dangling", PathKind::Missing, PathKind::Other},
        {"fifo", PathKind::Other, PathKind::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_kind(dir / c.name, true), c.followed) << c.name;
        EXPECT_EQ(path_kind(dir / c.name, false), c.not_followed) << c.name;
    }
}

TEST(SystemFailureMessage, WordsTheCasesAPersonMustUnderstandInFrench) {
    // The number is built from the macro because errno values belong to the platform.
    EXPECT_EQ(system_failure_message("Écriture de /x", ENOSPC),
              "Écriture de /x: espace disque insuffisant (disque plein) [errno " +
                  std::to_string(ENOSPC) + "]");
    EXPECT_EQ(system_failure_message("Lecture de /y", EACCES),
              "Lecture de /y: permission refusee [errno " + std::to_string(EACCES) + "]");
}

TEST(SecretString, TakesTheTextWipesTheSourceAndMovesWithoutCopying) {
    std::string source = "mot de passe très sûr";
    // This address is only compared later, never read through, since the constructor may have
    // released the buffer.
    const char* const storage_of_source = source.data();
    SecretString secret(source);
    EXPECT_TRUE(source.empty()) << "the source copy is wiped";
    EXPECT_EQ(secret.view(), "mot de passe très sûr");
    EXPECT_NE(secret.view().data(), storage_of_source);
    // 21 characters in 23 bytes: è and û take two bytes each in UTF-8.
    EXPECT_EQ(secret.characters(), 21u);

    // Keeping the same address across the move proves that no second copy of the secret was made
    // on the way.
    const char* const held = secret.view().data();
    SecretString moved = std::move(secret);
    EXPECT_EQ(moved.view().data(), held) << "a move hands over the storage itself";
    EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined

    std::string same = "mot de passe très sûr";
    // Same length and different only in the last letter, so the comparison has to reach the end.
    // Both texts are named strings because the constructor empties the string it is given.
    std::string other = "mot de passe très sûR";
    EXPECT_TRUE(moved.equals(SecretString(same)));
    EXPECT_FALSE(moved.equals(SecretString(other)));
    EXPECT_FALSE(moved.equals(SecretString()));
    EXPECT_TRUE(SecretString().equals(SecretString()));

    moved = SecretString();
    EXPECT_TRUE(moved.empty());
}

TEST(Utf8CodePoints, CountsCharactersNotBytes) {
    EXPECT_EQ(utf8_code_points(""), 0u);
    EXPECT_EQ(utf8_code_points("abc"), 3u);
    // "été" takes five bytes for three characters; the lock below takes four bytes, so with the x
    // it is five bytes for two.
    EXPECT_EQ(utf8_code_points("été"), 3u);
    EXPECT_EQ(utf8_code_points("🔒x"), 2u);
}

// A source is measured as the backup lists it: the exclusions left out, a
// link counting nothing however large its target, a file with two names
// counted once.
TEST(MeasureSource, CountsWhatTheBackupArchives) {
    TempDir dir;
    const std::string src = dir / "src";
    std::filesystem::create_directories(src + "/node_modules");
    std::filesystem::create_directories(src + "/sub");
    test::write_file(src + "/a", std::string(300, 'x'));
    test::write_file(src + "/b", std::string(700, 'y'));
    // A second name for the same file: counted twice, the first row would give 1700 instead of
    // 1000.
    std::filesystem::create_hard_link(src + "/b", src + "/b_again");
    test::write_file(src + "/node_modules/big", std::string(5000, 'z'));
    test::write_file(src + "/sub/skip.bin", std::string(9000, 'w'));
    const std::string huge = dir / "huge.sparse";
    test::write_file(huge, "");
    // The file becomes 1 GiB long without that much being written. It lies outside src, so only
    // following the link could bring it into a total.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 30), 0);
    std::filesystem::create_symlink(huge, src + "/link_to_huge");
    struct Case {
        const char* label;
        bool default_excludes;
        std::vector<std::string> patterns;
        std::uint64_t bytes;
    };
    // a and b make 1000 in each row. Default rules alone drop node_modules and add skip.bin: 1000
    // + 9000. Leaving out sub without default rules adds big instead: 1000 + 5000. With nothing
    // left out, 1000 + 5000 + 9000 gives 15000.
    const std::vector<Case> cases = {
        {"default rules and a pattern", true, {"*.bin"}, 1000},
        {"default rules", true, {}, 10000},
        {"a folder pattern, no default rules", false, {"sub"}, 6000},
        {"nothing left out", false, {}, 15000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(measure_source(src, c.default_excludes, c.patterns).plain_bytes, c.bytes);
    }
    // The source may itself be a glob; skip.bin, one level down, is its only match.
    EXPECT_EQ(measure_source(src + "/**/*.bin", true, {}).plain_bytes, 9000u);
    // A missing source must raise, as a size of 0 would look like an empty one.
    EXPECT_ANY_THROW((void)measure_source(dir / "missing", true, {}));
}

}  // namespace
}  // namespace vdr
