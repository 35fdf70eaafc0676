// veldran-cli end to end: the built tool run as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "cli/cli_fixtures.hpp"
#include "cli/cli_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using vdr::test::CliProcess;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::EnvList;
using vdr::test::run_cli;
using vdr::test::TempDir;

namespace {

const std::string& PASSWORD = vdr::test::CLI_PASSWORD;
const std::string& FAST = vdr::test::FAST_ITERATIONS;
using vdr::test::with_password;

bool exists(const std::string& p) {
    return vdr::test::exists_at(p);
}

// A small source tree: two files, one in a subfolder.
struct Source {
    explicit Source(const TempDir& dir) : path(dir / "src") {
        fs::create_directories(path + "/sub");
        vdr::test::write_file(path + "/a.txt", "alpha\n");
        vdr::test::write_file(path + "/sub/b.bin", vdr::test::pseudo_random(70000, 7));
    }
    std::string path;
};

std::string write_password_file(const TempDir& dir, const std::string& content,
                                const std::string& name = "pw.txt") {
    const std::string p = dir / name;
    vdr::test::write_file(p, content);
    return p;
}

CliRun backup(const std::string& src, const std::string& dest, const EnvList& env,
              const std::vector<std::string>& extra = {}, const std::string& cwd = {}) {
    return run_cli(vdr::test::backup_args(src, dest, extra), env, cwd);
}

std::set<std::string> files_under(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

void flip_byte(const std::string& path, std::uint64_t offset) {
    auto bytes = vdr::test::read_bytes(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] ^= 0x5A;
    vdr::test::write_bytes(path, bytes);
}

}  // namespace

// ------------------------------------------------------------------ help

TEST(CliHelp, HelpAndVersion) {
    for (const char* flag : {"--help", "-h"}) {
        const CliRun r = run_cli({flag});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_NE(r.out.find("Usage"), std::string::npos);
        for (const char* word : {"backup", "restore", "verify", "list", "history", "selftest",
                                 "VDR_PASSWORD", "--password-file", "Codes de sortie"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        EXPECT_TRUE(r.err.empty());
    }
    const CliRun v = run_cli({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "veldran-cli 0.1.0\n");
    const CliRun sub = run_cli({"verify", "--help"});
    EXPECT_EQ(sub.exit_code, 0);
    EXPECT_NE(sub.out.find("Usage"), std::string::npos);
}

TEST(CliHelp, SelftestRunsEveryCheck) {
    const CliRun r = run_cli({"selftest"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[ECHEC]"), std::string::npos) << r.out;
    for (const char* name : {"AES-256-GCM", "PBKDF2", "Aller-retour"})
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    EXPECT_NE(r.err.find("Autotest réussi"), std::string::npos);
}

// ------------------------------------------------------------------ usage errors

TEST(CliUsage, MalformedCommandLinesExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--quiet"},
        {"backup"},
        {"backup", "src"},
        {"backup", "a", "b.orxh", "c"},
        {"backup", "a", "b.orxh", "--iterations"},
        {"backup", "a", "b.orxh", "--iterations", "0"},
        {"backup", "a", "b.orxh", "--iterations", "-5"},
        {"backup", "a", "b.orxh", "--iterations", "abc"},
        {"backup", "a", "b.orxh", "--iterations", "1e5"},
        {"backup", "a", "b.orxh", "--iterations", "2147483648"},
        {"backup", "a", "b.orxh", "--iterations="},
        {"backup", "a", "b.orxh", "--iterations", "5", "--iterations", "6"},
        {"list", "a.orxh", "--force"},
        {"history", "--verbose"},
        {"restore", "c.orxh"},
        {"restore", "c.orxh", "out", "--iterations", "5"},
        {"verify"},
        {"verify", "c.orxh", "--bogus"},
        {"verify", "c.orxh", "--quiet=yes"},
        {"verify", "c.orxh", "--password-file"},
        {"list"},
        {"list", "c.orxh", "--password-file", "pw"},
        {"history", "extra"},
        {"history", "--quiet"},
        {"selftest", "now"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "] ";
        const CliRun r = run_cli(args, with_password());
        EXPECT_EQ(r.exit_code, 2) << shown << describe(r);
        EXPECT_TRUE(r.out.empty()) << shown;
        EXPECT_EQ(r.err.rfind("veldran-cli : ", 0), 0u) << shown << r.err;
    }
}

TEST(CliUsage, NoPasswordSourceWithoutTerminalIsAUsageError) {
    TempDir dir;
    Source src(dir);
    vdr::test::write_file(dir / "x.orxh", "a file to ask a password for");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", dir / "x.orxh"},
          std::vector<std::string>{"restore", dir / "x.orxh", dir / "out"},
          std::vector<std::string>{"backup", src.path, dir / "y.orxh"}}) {
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.exit_code, 2) << args[0] << describe(r);
        EXPECT_NE(r.err.find("VDR_PASSWORD"), std::string::npos);
    }
    EXPECT_FALSE(exists(dir / "y.orxh"));
    EXPECT_FALSE(exists(dir / "out"));
}

// ------------------------------------------------------------------ round trip

struct PasswordCase {
    const char* name;
    bool use_file;
    std::string file_content;  // when use_file
};

class CliRoundTrip : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(CliRoundTrip, BackupListVerifyRestore) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "backup_test.orxh";
    EnvList env;
    std::vector<std::string> pw_args;
    if (GetParam().use_file)
        pw_args = {"--password-file", write_password_file(dir, GetParam().file_content)};
    else
        env = with_password();

    std::vector<std::string> verbose_args = pw_args;
    verbose_args.push_back("--verbose");
    CliRun r = backup(src.path, container, env, verbose_args);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("[BACKUP_V2] SUCCESS"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("Sauvegarde terminée : " + container), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("\r"), std::string::npos) << "no progress line without a terminal";
    ASSERT_TRUE(exists(container));
    EXPECT_FALSE(exists(container + ".tmp"));

    // list needs no password.
    r = run_cli({"list", container});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("a.txt"), std::string::npos);
    EXPECT_NE(r.out.find("sub/b.bin"), std::string::npos);
    r = run_cli({"list", container, "--long"});  // sizes and times
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("70000"), std::string::npos);
    r = run_cli({"list", container, "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto listing = nlohmann::json::parse(r.out);
    EXPECT_EQ(listing["container"], container);
    EXPECT_EQ(listing["format"], "stream_v2");
    std::set<std::string> listed;
    for (const auto& e : listing["manifest"]) {
        listed.insert(e["path"].get<std::string>());
        EXPECT_TRUE(e["size"].is_number());
        EXPECT_TRUE(e["mtime"].is_number());
    }
    EXPECT_EQ(listed, (std::set<std::string>{"a.txt", "sub/b.bin"}));

    // The same password through the other source: the file's line break is not part of it.
    r = run_cli({"verify", container}, with_password());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.err.find("Vérification réussie"), std::string::npos);
    r = run_cli(std::vector<std::string>{"verify", container, "--password-file",
                                         write_password_file(dir, PASSWORD + "\n", "pw2.txt")});
    EXPECT_EQ(r.exit_code, 0) << describe(r);

    std::vector<std::string> restore_args{"restore", container, dir / "out"};
    restore_args.insert(restore_args.end(), pw_args.begin(), pw_args.end());
    r = run_cli(restore_args, env);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const std::string restored = dir / "out/backup_test";
    EXPECT_NE(r.err.find("Restauration terminée : " + restored), std::string::npos) << describe(r);
    EXPECT_EQ(files_under(restored), (std::set<std::string>{"a.txt", "sub/b.bin"}));
    EXPECT_EQ(vdr::test::read_file(restored + "/sub/b.bin"), vdr::test::pseudo_random(70000, 7));
    EXPECT_EQ(vdr::test::read_file(restored + "/a.txt"), "alpha\n");
}

void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Sources, CliRoundTrip,
                         ::testing::Values(PasswordCase{"Environment", false, ""},
                                           PasswordCase{"FileLf", true,
                                                        PASSWORD + "\nsecond line ignored\n"},
                                           PasswordCase{"FileCrLf", true, PASSWORD + "\r\n"},
                                           PasswordCase{"FileNoBreak", true, PASSWORD}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliRoundTrip, FilePasswordWinsOverEnvironment) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "c.orxh";
    const std::string pw = write_password_file(dir, PASSWORD + "\n");
    CliRun r = backup(src.path, container, with_password("another password entirely"),
                      {"--password-file", pw});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    r = run_cli({"verify", container}, with_password());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
}

// ------------------------------------------------------------------ quiet

TEST(CliQuiet, SilencesEngineLinesAndSummary) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "q.orxh";
    // At 100000 iterations nothing is weak enough to warn about: nothing at all is said.
    CliRun r = run_cli({"backup", src.path, container, "--iterations", "100000", "--quiet"},
                       with_password());
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", container, "--quiet"},
          std::vector<std::string>{"restore", container, dir / "out", "--quiet"}}) {
        r = run_cli(args, with_password());
        EXPECT_EQ(r.exit_code, 0) << args[0] << describe(r);
        EXPECT_TRUE(r.out.empty()) << args[0] << r.out;
        EXPECT_TRUE(r.err.empty()) << args[0] << r.err;
    }
    // Failures still speak, on standard error only.
    r = run_cli({"verify", container, "--quiet"}, with_password("wrong password here"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("(auth_failed)"), std::string::npos) << describe(r);

    // With --verbose the engine's lines are on standard output.
    r = run_cli({"verify", container, "--verbose"}, with_password());
    EXPECT_NE(r.out.find("[VERIFY_V2] SUCCESS"), std::string::npos) << describe(r);
}

// ------------------------------------------------------------------ wrong password vs damage

class CliDamage : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "src");
        // More than two 4 MiB chunks of plaintext: at least three frames.
        vdr::test::write_file(dir / "src/big.bin", vdr::test::pseudo_random(9u << 20, 3));
        const CliRun r = backup(dir / "src", container, with_password());
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        fs::copy_file(container, damaged);
        const auto header = vdr::read_container_header(damaged);
        ASSERT_TRUE(header.has_value());
        // Inside frame 0's ciphertext: past the header and the 4-byte length.
        flip_byte(damaged, header->payload_offset() + 4 + 1000);
    }
    TempDir dir;
    std::string container = dir / "big.orxh";
    std::string damaged = dir / "damaged.orxh";
};

TEST_F(CliDamage, VerifyTellsWrongPasswordFromDamagedFrame) {
    const CliRun wrong = run_cli({"verify", container}, with_password("not the password!"));
    const CliRun broken = run_cli({"verify", damaged}, with_password());
    EXPECT_EQ(wrong.exit_code, 1) << describe(wrong);
    EXPECT_EQ(broken.exit_code, 1) << describe(broken);
    EXPECT_NE(
        wrong.err.find(
            "Échec de la vérification : mot de passe incorrect (ou en-tête modifié) (auth_failed)"),
        std::string::npos)
        << describe(wrong);
    EXPECT_NE(
        broken.err.find(
            "Échec de la vérification : conteneur endommagé : la trame 0 ne s'authentifie pas"),
        std::string::npos)
        << describe(broken);
    EXPECT_NE(broken.err.find("(auth_failed)"), std::string::npos);
}

TEST_F(CliDamage, RestoreTellsWrongPasswordFromDamagedFrame) {
    const CliRun wrong =
        run_cli({"restore", container, dir / "out1"}, with_password("not the password!"));
    const CliRun broken = run_cli({"restore", damaged, dir / "out2"}, with_password());
    EXPECT_EQ(wrong.exit_code, 1) << describe(wrong);
    EXPECT_EQ(broken.exit_code, 1) << describe(broken);
    EXPECT_NE(wrong.err.find(
                  "Échec de la restauration : mot de passe incorrect (ou en-tête modifié) (error)"),
              std::string::npos)
        << describe(wrong);
    EXPECT_NE(
        broken.err.find(
            "Échec de la restauration : conteneur endommagé : la trame 0 ne s'authentifie pas"),
        std::string::npos)
        << describe(broken);
    EXPECT_FALSE(exists(dir / "out1/big"));
    EXPECT_FALSE(exists(dir / "out2/damaged"));
}

// ------------------------------------------------------------------ history

TEST(CliHistory, JsonListsTheBackupsOfTheWorkingFolder) {
    TempDir dir;
    Source src(dir);
    const std::string work = dir / "work";
    fs::create_directories(work);

    CliRun r = run_cli({"history", "--json"}, {}, work);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::array());

    r = backup(src.path, "first.orxh", with_password(), {"--quiet"}, work);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    r = backup(src.path, "second.orxh", with_password(), {"--quiet"}, work);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_TRUE(exists(work + "/backups.json"));

    r = run_cli({"history", "--json"}, {}, work);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto entries = nlohmann::json::parse(r.out);  // nothing but JSON on standard output
    ASSERT_EQ(entries.size(), 2u);
    // Newest first, each with its container's full path.
    EXPECT_EQ(entries[0]["name"], "second.orxh");
    EXPECT_EQ(entries[1]["name"], "first.orxh");
    EXPECT_EQ(entries[0]["path"], work + "/second.orxh");
    EXPECT_EQ(entries[1]["path"], work + "/first.orxh");
    EXPECT_EQ(entries[1]["files"], 2);
    EXPECT_EQ(entries[1]["source"], src.path);

    r = run_cli({"history"}, {}, work);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("first.orxh"), std::string::npos);
    EXPECT_NE(r.out.find("second.orxh"), std::string::npos);
}

// A history that cannot be read whole, or not at all, never hangs or fails
// the command: a record that cannot be shown is passed over with a warning,
// a file that is not a regular one (a link to /dev/zero, a FIFO) or too
// large is not read, and the next backup moves it aside.
// One line per record, newest first: the container's path (else its name),
// the file count in words, the size in units when it is a number, and no
// byte that would act on the terminal.
TEST(CliHistory, LinesShowEachRecordAsItIsAndNothingThatActsOnTheTerminal) {
    TempDir dir;
    const std::string work = dir / "work";
    fs::create_directories(work);
    vdr::test::write_file(
        work + "/backups.json",
        R"({"a": {"name": "n.orxh", "source": "/s\u0007rc", "size": 1048576, "files_count": 1,)"
        R"( "timestamp": "2026-01-02T03:04:05", "file_path": "/d/\u001b[31mx.orxh"},)"
        R"( "b": {"name": "plain.orxh", "files_count": 2, "timestamp": 5}})");
    const CliRun r = run_cli({"history", "--history", work + "/backups.json"}, {}, work);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << describe(r);
    const std::size_t cut = r.out.find('\n');
    ASSERT_NE(cut, std::string::npos) << describe(r);
    EXPECT_EQ(r.out.substr(0, cut + 1), "5  b  plain.orxh  2 fichiers  0 o  Inconnu\n");
    const std::string second = r.out.substr(cut + 1);
    EXPECT_EQ(second.rfind("2026-01-02T03:04:05  a  /d/?[31mx.orxh  1 fichier  ", 0), 0U) << second;
    EXPECT_NE(second.find("  1,0 Mo  /s?rc\n"), std::string::npos) << second;
}

TEST(CliHistory, BadRecordsAndFilesAreNotFatal) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> plant;  // the history file
        std::string said;                               // on standard error
        std::vector<std::string> listed;                // names on standard output
        std::size_t records = 0;                        // records the file holds
    };
    const std::vector<Case> cases = {
        {"one bad size",
         [](const std::string& db) {
             vdr::test::write_file(db, R"({"a1": {"name": "good.orxh", "size": 10},)"
                                       R"( "b2": {"name": "bad.orxh", "size": "abc"}})");
         },
         "Avertissement : enregistrement illisible ignoré : b2 : \"size\" n'est pas un nombre",
         {"good.orxh"},
         2},
        {"link to /dev/zero",
         [](const std::string& db) { fs::create_symlink("/dev/zero", db); },
         "pas un fichier ordinaire (lien symbolique)",
         {}},
        {"fifo",
         [](const std::string& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); },
         "pas un fichier ordinaire (tube nommé)",
         {}},
        {"too large",
         [](const std::string& db) {
             vdr::test::write_file(db, "{}");
             ASSERT_EQ(::truncate(db.c_str(), (std::int64_t{64} << 20) + 1), 0);
         },
         "fichier trop volumineux (plus de 64 Mio)",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Source src(dir);
        const std::string work = dir / "work";
        fs::create_directories(work);
        const std::string db = work + "/backups.json";
        c.plant(db);
        CliRun r = run_cli({"history"}, {}, work);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << describe(r);
        for (const auto& name : c.listed) EXPECT_NE(r.out.find(name), std::string::npos);
        if (c.listed.empty()) {
            EXPECT_EQ(r.out, "Aucune sauvegarde enregistrée.\n");
        }

        // A backup still records itself; what stood there is kept aside.
        r = backup(src.path, "new.orxh", with_password(), {"--quiet"}, work);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        const auto history = nlohmann::json::parse(vdr::test::read_file(db));
        EXPECT_EQ(history.size(), c.records + 1);
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(work))
            aside += e.path().filename().string().starts_with("backups.json.corrupt-");
        EXPECT_EQ(aside, c.records == 0 ? 1u : 0u);
    }
}

// ------------------------------------------------------------------ refusals

// A failed restore takes away the folders it created for its target.
TEST(CliRefusal, FailedRestoreLeavesNoEmptyTargetFolder) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "box.orxh";
    ASSERT_EQ(backup(src.path, container, with_password()).exit_code, 0);
    const CliRun r =
        run_cli({"restore", container, dir / "new/out"}, with_password("not the password!"));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_FALSE(exists(dir / "new")) << describe(r);
}

// Two backups to one new destination: the second passed the check made
// before its password (it waits on a FIFO for it) while the first one
// finishes. Without --force it fails and removes its temporary file; the
// history holds one record for the file.
TEST(CliRefusal, SecondBackupToANewDestinationDoesNotReplaceTheFirst) {
    TempDir dir;
    Source src(dir);
    fs::create_directories(dir / "other");
    vdr::test::write_file(dir / "other/o.txt", "the first backup\n");
    const std::string work = dir / "work";
    fs::create_directories(work);
    const std::string container = dir / "same.orxh";
    const std::string fifo = dir / "pw.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    CliProcess second(vdr::test::backup_args(src.path, container, {"--password-file", fifo}), {},
                      work);
    // Opening the FIFO returns once the second backup opens it for its password.
    auto writer =
        std::async(std::launch::async, [&] { return ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); });
    if (writer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        (void)writer.get();
        ::close(unblock);
        FAIL() << describe(second.wait());
    }
    const int fd = writer.get();
    ASSERT_GE(fd, 0);
    const CliRun first = backup(dir / "other", container, with_password(), {}, work);
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    const std::string firsts = vdr::test::read_file(container);
    const std::string line = PASSWORD + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
    const CliRun r = second.wait();

    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Le conteneur existe déjà : " + container +
                         " ; rien n'a été modifié (--force pour le remplacer) (container_exists)"),
              std::string::npos)
        << describe(r);
    EXPECT_EQ(vdr::test::read_file(container), firsts);
    EXPECT_FALSE(exists(container + ".tmp"));
    const auto history = nlohmann::json::parse(vdr::test::read_file(work + "/backups.json"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.begin().value()["file_path"], container);
}

TEST(CliRefusal, RestoreIntoAnExistingTarget) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "twice.orxh";
    ASSERT_EQ(backup(src.path, container, with_password()).exit_code, 0);
    CliRun r = run_cli({"restore", container, dir / "out"}, with_password());
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    vdr::test::write_file(dir / "out/twice/a.txt", "changed by the user\n");

    r = run_cli({"restore", container, dir / "out"}, with_password());
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Échec de la restauration : le dossier cible existe déjà : " +
                         (dir / "out/twice")),
              std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("(restore_target_exists)"), std::string::npos);
    EXPECT_EQ(vdr::test::read_file(dir / "out/twice/a.txt"), "changed by the user\n");
}

TEST(CliRefusal, GuardRefusesAWrongExtension) {
    TempDir dir;
    Source src(dir);
    for (const std::string name : {"backup.zip", "backup.ORXH", "backup.orxh.tmp"}) {
        // Refused before any password is asked for: none is given here.
        const CliRun r = run_cli({"backup", src.path, dir / name});
        EXPECT_EQ(r.exit_code, 1) << name << describe(r);
        EXPECT_NE(
            r.err.find("Backup blocked: invalid extension, expected .orxh -> " + (dir / name)),
            std::string::npos)
            << describe(r);
        EXPECT_FALSE(exists(dir / name));
    }
}

// A second backup to a destination that another one is writing is refused
// with a clear message; the other's file and the container in place stay.
TEST(CliRefusal, DestinationThatAnotherBackupIsWriting) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "busy.orxh";
    const std::string tmp = container + ".tmp";
    ASSERT_EQ(backup(src.path, container, with_password()).exit_code, 0);
    const std::string before = vdr::test::read_file(container);
    vdr::test::write_file(tmp, "being written");
    const int holder = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    const CliRun r = backup(src.path, container, with_password(), {"--force"});
    ::close(holder);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Échec de la sauvegarde : une autre sauvegarde écrit déjà vers cette "
                         "destination (" +
                         tmp + " est verrouillé)"),
              std::string::npos)
        << describe(r);
    EXPECT_EQ(vdr::test::read_file(tmp), "being written");
    EXPECT_EQ(vdr::test::read_file(container), before);
    EXPECT_EQ(run_cli({"verify", container}, with_password()).exit_code, 0);
}

// Two backups started together: whichever way they meet, what is left
// under the name verifies, and a process that failed says why.
TEST(CliRefusal, TwoBackupsToOneDestinationAtOnce) {
    TempDir dir;
    fs::create_directories(dir / "big");
    for (std::uint32_t i = 0; i < 3; ++i)
        vdr::test::write_file(dir / ("big/f" + std::to_string(i)),
                              vdr::test::pseudo_random(8u << 20, i));
    const std::string container = dir / "same.orxh";
    const std::vector<std::string> args{"backup", dir / "big", container, "--iterations",
                                        FAST,     "--quiet",   "--force"};
    CliProcess one(args, with_password());
    CliProcess two(args, with_password());
    const CliRun r1 = one.wait();
    const CliRun r2 = two.wait();
    EXPECT_TRUE(r1.exit_code == 0 || r2.exit_code == 0) << describe(r1) << describe(r2);
    for (const CliRun* r : {&r1, &r2}) {
        if (r->exit_code == 0) continue;
        EXPECT_EQ(r->exit_code, 1) << describe(*r);
        EXPECT_NE(r->err.find("une autre sauvegarde écrit déjà vers cette destination"),
                  std::string::npos)
            << describe(*r);
    }
    EXPECT_FALSE(exists(container + ".tmp"));
    const CliRun v = run_cli({"verify", container}, with_password());
    EXPECT_EQ(v.exit_code, 0) << describe(v);
}

// A source whose name holds brackets is that file, not a pattern.
TEST(CliSources, NameWithBracketsIsTakenAsWritten) {
    TempDir dir;
    vdr::test::write_file(dir / "report[1].txt", "the report\n");
    vdr::test::write_file(dir / "report1.txt", "another file\n");
    const std::string container = dir / "r.orxh";
    CliRun r = backup(dir / "report[1].txt", container, with_password());
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    r = run_cli({"list", container, "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto listing = nlohmann::json::parse(r.out);
    std::set<std::string> listed;
    for (const auto& e : listing["manifest"]) listed.insert(e["path"].get<std::string>());
    EXPECT_EQ(listed, std::set<std::string>{"report[1].txt"});
}

TEST(CliRefusal, PasswordShorterThanTwelveCharacters) {
    TempDir dir;
    Source src(dir);
    const std::string eleven_accented = "ééééééééééé";  // 11 characters, 22 bytes
    struct Case {
        std::string password;
        bool use_file;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"short", false, false},
        {"short", true, false},
        {"", false, false},
        {"elevenchars", true, false},
        {eleven_accented, false, false},
        {eleven_accented, true, false},
        {eleven_accented + "é", false, true},
        {"twelve chars", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string container = dir / ("c" + std::to_string(n++) + ".orxh");
        CliRun r;
        if (c.use_file)
            r = backup(src.path, container, {},
                       {"--password-file", write_password_file(dir, c.password + "\n")});
        else
            r = backup(src.path, container, with_password(c.password));
        if (c.accepted) {
            EXPECT_EQ(r.exit_code, 0) << c.password << describe(r);
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << c.password << describe(r);
        EXPECT_NE(
            r.err.find("Le mot de passe doit contenir au moins 12 caractères (password_too_short)"),
            std::string::npos)
            << describe(r);
        EXPECT_FALSE(exists(container));
    }
}

TEST(CliRefusal, DestinationTooSmallForTheSource) {
    if (::geteuid() != 0) GTEST_FAIL() << "the small volume is a tmpfs mounted as root";
    TempDir dir;
    Source src(dir);
    vdr::test::write_file(src.path + "/big.bin", vdr::test::pseudo_random(3 << 20, 3));
    vdr::test::TmpfsMount small(dir / "small", "1m");
    ASSERT_TRUE(small.mounted()) << "tmpfs mount refused";
    // Refused before any password is asked for: none is given here.
    const CliRun r = run_cli({"backup", src.path, dir / "small/c.orxh"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Espace disque insuffisant : "), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("(insufficient_space)"), std::string::npos) << describe(r);
    EXPECT_FALSE(exists(dir / "small/c.orxh.tmp"));
}

TEST(CliRefusal, MissingPasswordFileAndMissingContainer) {
    TempDir dir;
    vdr::test::write_file(dir / "present.orxh", "whatever");
    CliRun r = run_cli({"verify", dir / "present.orxh", "--password-file", dir / "nope.txt"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("(password_file_unreadable)"), std::string::npos) << describe(r);

    // A missing container is reported before any password is looked for.
    r = run_cli({"verify", dir / "c.orxh"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Échec de la vérification : fichier introuvable"), std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("(file_not_found)"), std::string::npos);

    r = run_cli({"restore", dir / "c.orxh", dir / "out"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("Échec de la restauration : fichier introuvable"), std::string::npos)
        << describe(r);
    EXPECT_FALSE(exists(dir / "out"));

    r = run_cli({"list", dir / "c.orxh"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("(file_not_found)"), std::string::npos);
    vdr::test::write_file(dir / "plain.orxh", "not a container at all");
    r = run_cli({"list", dir / "plain.orxh", "--json"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("(unrecognized_format_or_bad_header)"), std::string::npos);
}

// ------------------------------------------------------------------ warnings and signals

TEST(CliWarnings, UnreadableFileIsReportedAfterASuccessfulBackup) {
    VDR_RUN_UNPRIVILEGED();  // root reads files whatever their permission bits
    TempDir dir;
    Source src(dir);
    const std::string locked = src.path + "/locked.txt";
    vdr::test::write_file(locked, "secret\n");
    ::chmod(locked.c_str(), 0);
    const CliRun r = backup(src.path, dir / "w.orxh", with_password(), {"--quiet"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_NE(r.err.find("Terminé avec avertissements : 1 fichier non sauvegardé"),
              std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find(locked), std::string::npos) << describe(r);
}

namespace {

// Where an operation stands, read from its files while it is stopped.
enum class Stage { NotYet, UnderWay, Ended };

// Starts the tool and stops it (SIGSTOP) whenever something is created in
// `watched`, until `stage` says the operation is under way; the signal is sent
// while the child is stopped and lands when it goes on. A run that ended first
// is tried again with `grow` applied (more data), a bounded number of times, so
// the case never depends on the machine's speed.
struct Interrupted {
    bool caught = false;
    CliRun run;
};

Interrupted interrupt_in_flight(const std::function<std::vector<std::string>()>& args,
                                const std::string& watched, const std::function<Stage()>& stage,
                                const std::function<void()>& reset,
                                const std::function<void()>& grow, int signal) {
    Interrupted result;
    for (int attempt = 0; attempt < 4 && !result.caught; ++attempt) {
        if (attempt > 0) {
            reset();
            grow();
        }
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watch, 0);
        EXPECT_GE(::inotify_add_watch(watch, watched.c_str(), IN_CREATE), 0);
        CliProcess p(args(), with_password());
        Stage seen = Stage::NotYet;
        for (int event = 0; event < 16 && seen == Stage::NotYet; ++event) {
            pollfd pfd{watch, POLLIN, 0};
            if (::poll(&pfd, 1, 60000) != 1) break;
            std::array<char, 4096> drain{};
            while (::read(watch, drain.data(), drain.size()) > 0) {
            }
            ::kill(p.pid(), SIGSTOP);
            seen = stage();
            if (seen == Stage::UnderWay) ::kill(p.pid(), signal);
            ::kill(p.pid(), SIGCONT);
        }
        result.caught = seen == Stage::UnderWay;
        result.run = p.wait();
        ::close(watch);
        EXPECT_NE(seen, Stage::NotYet) << describe(result.run);
        if (seen == Stage::NotYet) break;
    }
    return result;
}

// Whether `folder` holds an entry whose name starts with `prefix`.
bool holds_entry_starting(const std::string& folder, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(prefix)) return true;
    return false;
}

void add_random_files(const std::string& folder, std::uint32_t count, std::uint32_t seed) {
    fs::create_directories(folder);
    for (std::uint32_t i = 0; i < count; ++i)
        vdr::test::write_file(folder + "/f" + std::to_string(seed) + "_" + std::to_string(i),
                              vdr::test::pseudo_random(16u << 20, seed * 100 + i));
}

}  // namespace

TEST(CliSignals, InterruptedRestoreIsCancelledAndRemovesItsStagingFolder) {
    TempDir dir;
    const std::string src = dir / "src";
    const std::string container = dir / "whole.orxh";
    const std::string parent = dir / "out";
    std::uint32_t round = 0;
    const auto make_container = [&] {
        add_random_files(src, 6, round++);
        fs::remove(container);
        ASSERT_EQ(
            run_cli({"backup", src, container, "--iterations", FAST, "--quiet"}, with_password())
                .exit_code,
            0);
    };
    make_container();
    fs::create_directories(parent);
    // The staging folder is renamed into place at the end: while it is there,
    // the restore is under way.
    const Interrupted got = interrupt_in_flight(
        [&] {
            return std::vector<std::string>{"restore", container, parent, "--quiet"};
        },
        parent,
        [&] {
            if (holds_entry_starting(parent, ".veldran_restore_staging_")) return Stage::UnderWay;
            return holds_entry_starting(parent, "whole") ? Stage::Ended : Stage::NotYet;
        },
        [&] {
            fs::remove_all(parent);
            fs::create_directories(parent);
        },
        make_container, SIGINT);
    ASSERT_TRUE(got.caught) << describe(got.run);
    const CliRun& r = got.run;
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    EXPECT_NE(r.err.find("Restauration annulée"), std::string::npos) << describe(r);
    EXPECT_TRUE(fs::is_empty(parent)) << describe(r);
}

TEST(CliSignals, InterruptedBackupIsCancelledAndLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string src = dir / "src";
    add_random_files(src, 4, 0);
    std::uint32_t round = 1;
    const std::string out = dir / "out";
    fs::create_directories(out);
    const std::string container = out + "/cut.orxh";
    vdr::test::write_file(container, "previous container");
    // The ".tmp" file is renamed over the container at the end: while it is
    // there, the backup is under way.
    const Interrupted got = interrupt_in_flight(
        [&] {
            return std::vector<std::string>{"backup", src,       container, "--iterations",
                                            FAST,     "--quiet", "--force"};
        },
        out,
        [&] {
            if (exists(container + ".tmp")) return Stage::UnderWay;
            return vdr::test::read_file(container) == "previous container" ? Stage::NotYet
                                                                           : Stage::Ended;
        },
        [&] { vdr::test::write_file(container, "previous container"); },
        [&] { add_random_files(src, 4, round++); }, SIGTERM);
    ASSERT_TRUE(got.caught) << describe(got.run);
    const CliRun& r = got.run;
    EXPECT_EQ(r.exit_code, 128 + SIGTERM) << describe(r);
    EXPECT_NE(r.err.find("Sauvegarde annulée"), std::string::npos) << describe(r);
    EXPECT_FALSE(exists(container + ".tmp"));
    EXPECT_EQ(vdr::test::read_file(container), "previous container");
}

// ------------------------------------------------------------------ engine errors

TEST(CliEngineError, UnreadableIterationCountEndsTheOperation) {
    TempDir dir;
    Source src(dir);
    const std::string container = dir / "it.orxh";
    ASSERT_EQ(backup(src.path, container, with_password()).exit_code, 0);
    // Same frames, header whose "iterations" is a word.
    const auto header = vdr::read_container_header(container);
    ASSERT_TRUE(header.has_value());
    auto fields = header->fields;
    fields["iterations"] = "beaucoup";
    const std::string text = vdr::serialize_header(fields);
    const auto prefix = vdr::container_prefix(vdr::MAGIC_V2, vdr::STREAM_VERSION,
                                              static_cast<std::uint32_t>(text.size()));
    const std::string original = vdr::test::read_file(container);
    const std::string edited = dir / "edited.orxh";
    vdr::test::write_file(edited, std::string(prefix.begin(), prefix.end()) + text +
                                      original.substr(header->payload_offset()));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"verify", edited},
          std::vector<std::string>{"restore", edited, dir / "out"}}) {
        const CliRun r = run_cli(args, with_password());
        EXPECT_EQ(r.exit_code, 1) << args[0] << describe(r);
        EXPECT_NE(r.err.find("(ValueError)"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("Échec de la "), std::string::npos);
    }
    EXPECT_FALSE(exists(dir / "out/edited"));
}
