/*
 * Checks how containers are written: a source is collected, described in a clear header, archived
 * as tar, encrypted in frames and put in place by a rename. The fixture runs the streaming writer
 * and keeps its result, console lines and progress snapshots; the tests then parse the header,
 * decrypt the container and compare the members with the tree on disk. An observer hook reveals
 * the order of the steps that put the destination in place. Other tests call the header and
 * progress helpers directly, with reference texts built by the ordinary JSON serializer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "backup_core/format/manifest.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/create_common.hpp"
#include "backup_core/operations/create_progress.hpp"
#include "backup_core/operations/guard.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "support/fs_fixtures.hpp"
#include "support/manifest_fixture.hpp"
#include "support/tar_inspect.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"
#include "support/unprivileged.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

using test::TarEntry;
using Kind = test::TarEntry::Kind;

constexpr const char* kPassword = "correct horse battery";

// Gathers what one creation reports apart from the files it writes. Snapshots are copied as they
// arrive, because the callback only receives a reference.
struct CreateRun {
    Result result;
    std::vector<std::string> lines;
    std::vector<OperationProgress> snapshots;
};

// Restores the default observer when a test ends.
struct ScopedObserver {
    // Installing an observer returns the one it replaces, which the destructor puts back. Nested
    // observers therefore unwind in order, and a test that stops at a failed ASSERT does not leave
    // its own installed.
    explicit ScopedObserver(internal::CreationObserver o)
        : previous(internal::set_creation_observer(std::move(o))) {}
    ~ScopedObserver() { internal::set_creation_observer(std::move(previous)); }
    internal::CreationObserver previous;
};

class CreateStream : public ::testing::Test {
  protected:
    // The order of the members matters: the directory must exist before the store takes a path
    // inside it, and the store before the core. Destruction runs in reverse, so the directory goes
    // last.
    test::TempDir tmp;
    std::shared_ptr<BackupManager> manager = std::make_shared<BackupManager>(tmp / "backups.json");
    BackupImpl core{manager};

    // Runs the streaming writer with 1000 iterations to keep the tests quick, and captures the
    // console for this call alone. "also" runs inside the progress callback, while the container
    // is still being written, which lets a test look at the disk midway; when left empty it is
    // skipped.
    CreateRun create(const std::string& source, const std::string& dest,
                     std::string_view password = kPassword,
                     const std::function<void(const OperationProgress&)>& also = {}) {
        CreateRun run;
        ScopedConsoleCapture cap;
        run.result = core._create_backup_v2_streaming(source, dest, password, 1000, true,
                                                      [&](const OperationProgress& p) {
                                                          run.snapshots.push_back(p);
                                                          if (also) also(p);
                                                      });
        run.lines = cap.lines();
        return run;
    }
};

std::vector<std::string> names_of(const std::vector<TarEntry>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.name);
    return out;
}

// A finished tar ends with two zero blocks of 512 bytes and is filled up to a multiple of 10240,
// hence the zeros in the last 1024 bytes. The ASSERT keeps an empty archive from reaching the
// end() - 1024 below; it leaves this helper only, not the calling test.
void expect_closed_tar(const Bytes& tar) {
    ASSERT_FALSE(tar.empty());
    EXPECT_EQ(tar.size() % 10240, 0u);
    EXPECT_TRUE(std::all_of(tar.end() - 1024, tar.end(), [](std::uint8_t b) { return b == 0; }));
}

// Only the engine's own lines: the history store's notes begin with "  -> ".
std::vector<std::string> engine_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind("  -> ", 0) != 0) out.push_back(l);
    return out;
}

TEST_F(CreateStream, FullTreeRoundTrip) {
    // The source folder itself is named "build": only folders below it are excluded.
    const std::string src = tmp / "build";
    // 1000 bytes more than a chunk of 4194304, so the archive needs at least two frames.
    // Pseudo-random content makes a lost, repeated or swapped piece visible.
    const std::string big = test::pseudo_random(4 * 1024 * 1024 + 1000, 11);
    test::make_dir(src);
    test::write_file(src + "/regular.txt", "hello world");
    test::write_file(src + "/empty.bin", "");
    test::write_file(src + "/large.bin", big);
    test::write_file(src + "/\xc3\xa9t\xc3\xa9 \xc3\xb1.txt", "non ascii");
    test::make_dir(src + "/empty_dir");
    test::make_dir(src + "/only_git");
    test::make_dir(src + "/only_git/.git");
    test::write_file(src + "/only_git/.git/config", "[core]");
    test::make_dir(src + "/node_modules");
    test::write_file(src + "/node_modules/x.js", "x");
    test::make_dir(src + "/a");
    test::make_dir(src + "/a/__pycache__");
    test::write_file(src + "/a/__pycache__/z.pyc", "z");
    test::make_dir(src + "/a/b");
    test::write_file(src + "/a/b/keep.txt", "keep");
    test::make_dir(src + "/a/b/build");
    test::write_file(src + "/a/b/build/y.o", "y");
    test::make_symlink("regular.txt", src + "/link_file");
    test::make_symlink("missing/target", src + "/broken");
    test::make_symlink("a", src + "/link_dir");
    test::write_file(src + "/hard1", "same inode");
    test::make_hardlink(src + "/hard1", src + "/hard2");
    test::make_fifo(src + "/fifo");
    test::make_socket(src + "/socket");
    ::chmod((src + "/regular.txt").c_str(), 0600);
    // The nanoseconds let the archive check tell a full time from one cut to seconds; the manifest
    // keeps whole seconds.
    test::set_mtime(src + "/regular.txt", 1234567890, 987654321);

    const std::string dest = tmp / "out/backup.orxh";
    CreateRun run = create(src, dest);
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    // The socket, which the archive leaves out, is not counted among the files that could not be
    // saved.
    EXPECT_TRUE(core.last_unarchived_files.empty());
    EXPECT_FALSE(path_exists(dest + ".tmp"));

    // Prefix and header.
    Bytes file = test::read_bytes(dest);
    // Covers the fixed prefix: eight bytes of magic, a version in two bytes with the high one
    // first (0, 2), and the 32-bit length of the header.
    ASSERT_GT(file.size(), 14u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "ORXBK2S1");
    EXPECT_EQ(file[8], 0);
    EXPECT_EQ(file[9], 2);
    HeaderRecord h = test::header_of(dest);
    const Json& f = h.fields;
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    // Order counts as well as presence: the keys are compared as a list, in the order in which
    // they stand in the file, with the manifest last.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "version", "format", "backup_id", "created_at", "created_at_local",
                        "created_at_utc", "created_at_epoch", "source", "archive", "algo", "kdf",
                        "iterations", "salt_b64", "nonce_prefix_b64", "files_count", "plain_size",
                        "chunk_size", "manifest"}));
    EXPECT_EQ(f["version"], 2);
    EXPECT_EQ(f["format"], "stream_v2");
    EXPECT_TRUE(std::regex_match(f["backup_id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]")));
    EXPECT_TRUE(std::regex_match(f["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    EXPECT_EQ(f["source"], src);
    EXPECT_EQ(f["archive"], "tar");
    EXPECT_EQ(f["algo"], "AES-256-GCM-CHUNKED");
    EXPECT_EQ(f["kdf"], "PBKDF2HMAC-SHA256");
    EXPECT_EQ(f["iterations"], 1000);
    // Base64 writes 4 characters for each group of 3 bytes, complete or not: a 16-byte salt takes
    // 6 groups and 24 characters, an 8-byte nonce prefix 3 groups and 12 characters.
    EXPECT_EQ(f["salt_b64"].get<std::string>().size(), 24u);
    EXPECT_EQ(f["nonce_prefix_b64"].get<std::string>().size(), 12u);
    EXPECT_EQ(f["chunk_size"], 4194304);
    EXPECT_EQ(h.header_raw.size(), h.header_len);
    // Parsing the header and serialising it again must give the same bytes, so the writer may not
    // differ from serialize_header in spacing, escaping or number format.
    EXPECT_EQ(serialize_header(f), std::string(h.header_raw.begin(), h.header_raw.end()));

    // Manifest: every collected file whose status (following links) reads.
    CollectedSource collected = core._collect_files(src);
    // Built from the same collection, so the listing order is compared too. stat follows links:
    // "broken" fails and has no entry, while link_dir gets the size and time of the folder it
    // points to.
    Json want_manifest = Json::array();
    std::int64_t plain = 0;
    for (const auto& p : collected.files.to_strings()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        want_manifest.push_back({{"path", p.substr(src.size() + 1)},
                                 {"size", st.st_size},
                                 {"mtime", st.st_mtim.tv_sec}});
        plain += st.st_size;
    }
    EXPECT_EQ(f["manifest"], want_manifest);
    EXPECT_EQ(f["files_count"], want_manifest.size());
    EXPECT_EQ(f["plain_size"], plain);
    std::set<std::string> manifest_paths;
    for (const auto& e : want_manifest) manifest_paths.insert(e["path"].get<std::string>());
    // Fixed names back up the comparison above, whose expectation comes from _collect_files itself
    // and would share its omissions.
    EXPECT_EQ(manifest_paths,
              (std::set<std::string>{"regular.txt", "empty.bin", "large.bin",
                                     "\xc3\xa9t\xc3\xa9 \xc3\xb1.txt", "link_file", "link_dir",
                                     "hard1", "hard2", "fifo", "socket", "a/b/keep.txt"}));

    // Archive: empty folders first, then every collected file but the socket.
    Bytes tar = test::decrypt_stream_container(dest, kPassword);
    EXPECT_GT(tar.size(), 4194304u);  // crosses a frame
    expect_closed_tar(tar);
    auto members = test::read_tar(tar);
    std::vector<std::string> want_names = {"empty_dir", "only_git"};
    // Archive and manifest differ in two places: "broken" is archived, since the link itself is
    // stored and needs no target, but has no manifest entry; the socket has an entry and no
    // member.
    for (const auto& p : collected.files.to_strings())
        if (p != src + "/socket") want_names.push_back(p.substr(src.size() + 1));
    EXPECT_EQ(names_of(members), want_names);

    // Which of hard1 and hard2 comes first depends on the listing. The first one met must carry
    // the content, and the other must be a hard link naming it, since a tar reader can only link
    // to a member it has already seen.
    std::string first_hard;
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(test::metadata_mismatch(m, src + "/" + m.name), "");
        if (m.name == "hard1" || m.name == "hard2") {
            if (first_hard.empty()) {
                first_hard = m.name;
                EXPECT_EQ(m.kind, Kind::File);
                EXPECT_EQ(m.content, "same inode");
            } else {
                EXPECT_EQ(m.kind, Kind::Hardlink);
                EXPECT_EQ(m.link, first_hard);
            }
        }
    }
    EXPECT_EQ(test::member(members, "regular.txt").content, "hello world");
    EXPECT_EQ(test::member(members, "regular.txt").mode, 0600u);
    EXPECT_EQ(test::member(members, "regular.txt").mtime_nsec, 987654321);
    EXPECT_EQ(test::member(members, "empty.bin").content, "");
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 4 MiB.
    EXPECT_TRUE(test::member(members, "large.bin").content == big);
    EXPECT_EQ(test::member(members, "\xc3\xa9t\xc3\xa9 \xc3\xb1.txt").content, "non ascii");
    EXPECT_EQ(test::member(members, "a/b/keep.txt").content, "keep");
    EXPECT_EQ(test::member(members, "link_file").kind, Kind::Symlink);
    EXPECT_EQ(test::member(members, "link_file").link, "regular.txt");
    EXPECT_EQ(test::member(members, "broken").kind, Kind::Symlink);
    EXPECT_EQ(test::member(members, "broken").link, "missing/target");
    EXPECT_EQ(test::member(members, "link_dir").kind, Kind::Symlink);
    EXPECT_EQ(test::member(members, "link_dir").link, "a");
    EXPECT_EQ(test::member(members, "fifo").kind, Kind::Fifo);
    EXPECT_EQ(test::member(members, "empty_dir").kind, Kind::Directory);
    EXPECT_EQ(test::member(members, "only_git").kind, Kind::Directory);

    // History record, keys in order (the store appends "registered_at").
    ASSERT_TRUE(manager->backups.contains(f["backup_id"].get<std::string>()));
    const Json& rec = manager->backups[f["backup_id"].get<std::string>()];
    std::vector<std::string> rec_keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) rec_keys.push_back(it.key());
    EXPECT_EQ(rec_keys,
              (std::vector<std::string>{"backup_id", "id", "name", "source", "size", "files_count",
                                        "timestamp", "duration", "speed_bps", "plain_size",
                                        "iterations", "algo", "file_path", "registered_at"}));
    EXPECT_EQ(rec["id"], f["backup_id"]);
    EXPECT_EQ(rec["name"], "backup.orxh");
    EXPECT_EQ(rec["source"], src);
    // "size" is the length of the container on disk, while "plain_size" is the sum of the sizes in
    // the manifest.
    EXPECT_EQ(rec["size"], file.size());
    EXPECT_EQ(rec["files_count"], want_manifest.size());
    EXPECT_EQ(rec["timestamp"], f["created_at"]);
    EXPECT_EQ(rec["plain_size"], plain);
    EXPECT_EQ(rec["iterations"], 1000);
    EXPECT_EQ(rec["algo"], "AES-256-GCM-CHUNKED");
    EXPECT_EQ(rec["file_path"], dest);
}

// The line that opens the console output when the guard lets an internal destination through. It
// appears even if the creation fails afterwards, so the failure tests expect it too.
std::string guard_line(const std::string& dest) {
    return "[STORAGE_GUARD] internal destination allowed with UX warning expected -> " + dest;
}

// Empty folders come first, in sorted order; the files follow in listing order.
void expect_members(const std::vector<TarEntry>& members, const std::vector<std::string>& dirs,
                    std::set<std::string> files) {
    // Keeps the indexing below within the list, and catches a duplicate member that the set
    // further down would swallow. Folders are compared by position, files as a set, because their
    // order is not fixed.
    ASSERT_EQ(members.size(), dirs.size() + files.size());
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        EXPECT_EQ(members[i].name, dirs[i]);
        EXPECT_EQ(members[i].kind, Kind::Directory);
    }
    std::set<std::string> got;
    for (std::size_t i = dirs.size(); i < members.size(); ++i) got.insert(members[i].name);
    EXPECT_EQ(got, files);
}

TEST_F(CreateStream, SingleFileAndPatternSources) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/c.txt", "c");
    test::write_file(src + "/d.txt", "dd");
    test::write_file(src + "/.hidden.txt", "hidden");
    test::make_dir(src + "/sub");
    test::write_file(src + "/sub/e.txt", "eee");
    test::write_file(src + "/sub/f.log", "ffff");
    test::make_dir(src + "/emptyA");
    test::ScopedCwd cwd(src);

    struct Case {
        std::string source;
        // The source as given, made absolute but not trimmed: "  c.txt  " becomes src + "/  c.txt
        // " in the header, although the collection trims it to find the file.
        std::string header_source;
        std::vector<std::string> dirs;
        std::set<std::string> files;
    };
    // The empty folders come from the base folder, whatever the source names in it: "c.txt" alone
    // still brings emptyA, because its base is src. A base of src/sub has no empty folder and
    // brings none.
    const std::vector<Case> cases = {
        {src + "/c.txt", src + "/c.txt", {"emptyA"}, {"c.txt"}},
        {src + "/sub/e.txt", src + "/sub/e.txt", {}, {"e.txt"}},
        {src + "/*.txt", src + "/*.txt", {"emptyA"}, {"c.txt", "d.txt"}},
        {src + "/.*.txt", src + "/.*.txt", {"emptyA"}, {".hidden.txt"}},
        {src + "/**/*.txt", src + "/**/*.txt", {"emptyA"}, {"c.txt", "d.txt", "sub/e.txt"}},
        {src + "/sub/*", src + "/sub/*", {}, {"e.txt", "f.log"}},
        {"sub/*.log", src + "/sub/*.log", {}, {"f.log"}},
        {"  c.txt  ", src + "/  c.txt  ", {"emptyA"}, {"c.txt"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string dest = tmp / ("out/b" + std::to_string(n++) + ".orxh");
        CreateRun run = create(c.source, dest);
        ASSERT_EQ(run.result, (Result{true, "ok"}));
        HeaderRecord h = test::header_of(dest);
        EXPECT_EQ(h.fields["source"], c.header_source);
        std::set<std::string> manifest;
        for (const auto& e : h.fields["manifest"]) manifest.insert(e["path"].get<std::string>());
        EXPECT_EQ(manifest, c.files);
        auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
        expect_members(members, c.dirs, c.files);
    }
}

TEST_F(CreateStream, SourceNotFoundMessages) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/a.txt", "a");
    // Holds a folder but no file. Empty folders are archived along with files, yet they do not
    // make a backup by themselves.
    const std::string hollow = tmp / "hollow";
    test::make_dir(hollow);
    test::make_dir(hollow + "/only_empty");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   ", "Source vide (aucun chemin fourni)."},
        {"", "Source vide (aucun chemin fourni)."},
        {src + "/*.none", "Aucun fichier ne correspond au motif: " + src + "/*.none"},
        {tmp / "missing", "Source non trouvee: " + (tmp / "missing")},
        {hollow, "Dossier source vide (aucun fichier a sauvegarder): " + hollow},
    };
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        const std::string dest = tmp / "out/b.orxh";
        CreateRun run = create(source, dest);
        EXPECT_EQ(run.result, (Result{false, "error"}));
        // The error follows the guard's line at once: these failures come before the "[BACKUP_V2]
        // START" line of a creation that goes ahead.
        EXPECT_EQ(run.lines,
                  (std::vector<std::string>{guard_line(dest), "ERROR ERREUR BACKUP: " + message}));
        EXPECT_TRUE(is_directory(tmp / "out"));  // the destination folder comes first
        EXPECT_FALSE(path_exists(dest));
        EXPECT_FALSE(path_exists(dest + ".tmp"));
        EXPECT_TRUE(run.snapshots.empty());
    }
}

// The password is checked after the guard, whose line is printed, but before the destination
// folder is made. A missing source is noticed later, when that folder already exists, as the
// previous test shows.
TEST_F(CreateStream, EmptyPasswordWritesNothing) {
    test::write_file(tmp / "f.txt", "x");
    const std::string dest = tmp / "out/b.orxh";
    CreateRun run = create(tmp / "f.txt", dest, "");
    EXPECT_EQ(run.result, (Result{false, "error"}));
    EXPECT_EQ(run.lines, (std::vector<std::string>{guard_line(dest),
                                                   "ERROR ERREUR BACKUP: mot de passe vide."}));
    EXPECT_FALSE(path_exists(tmp / "out"));
}

TEST_F(CreateStream, GuardRefusalIsRaisedBeforeAnything) {
    test::write_file(tmp / "f.txt", "x");
    // The end of the whole name decides: "b.orxh.tmp" is refused although ".orxh" occurs in it.
    // The exception comes ahead of the console line and of the "out" folder.
    for (const std::string& dest : {tmp / "out/b.zip", tmp / "out/b.orxh.tmp"}) {
        SCOPED_TRACE(dest);
        ScopedConsoleCapture cap;
        try {
            (void)core._create_backup_v2_streaming(tmp / "f.txt", dest, kPassword, 1000);
            FAIL() << "not refused";
        } catch (const StorageGuardError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Backup blocked: invalid extension, expected .orxh -> " + dest);
        }
        EXPECT_TRUE(cap.lines().empty());
        EXPECT_FALSE(path_exists(tmp / "out"));
    }
}

TEST_F(CreateStream, ExistingDestinationIsReplacedOnlyByTheDurableRename) {
    test::write_file(tmp / "f.txt", test::pseudo_random(5000, 2));
    const std::string dest = tmp / "b.orxh";
    test::write_file(dest, "OLD CONTENT");
    std::vector<std::string> steps;
    // The observer is told of a step before it happens: at "rename" the old content is still in
    // place, and at "sync_dir" the new container already is. An interruption ahead of the rename
    // thus leaves the old container whole.
    ScopedObserver observer([&](std::string_view step, const std::string& path) {
        steps.emplace_back(step);
        if (step == "sync_file" || step == "rename") {
            EXPECT_EQ(test::read_file(dest), "OLD CONTENT") << step;
            EXPECT_TRUE(path_exists(dest + ".tmp"));
        }
        if (step == "rename") {
            EXPECT_EQ(path, dest);
        }
        if (step == "sync_dir") {
            EXPECT_EQ(path, tmp.path());
            EXPECT_EQ(test::read_file(dest).substr(0, 8), "ORXBK2S1");
            EXPECT_FALSE(path_exists(dest + ".tmp"));
        }
    });
    int seen = 0;
    // Reports arrive while the data are being written, so at each of them the old file must be
    // intact and the new one must still bear ".tmp".
    CreateRun run = create(tmp / "f.txt", dest, kPassword, [&](const OperationProgress&) {
        ++seen;
        EXPECT_EQ(test::read_file(dest), "OLD CONTENT");
        EXPECT_TRUE(path_exists(dest + ".tmp"));
    });
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    // Without a report the checks inside the callback would never have run, and the test would
    // pass for nothing.
    EXPECT_GT(seen, 0);
    // Flushed before the rename, the folder flushed after it.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync_file", "rename", "sync_dir"}));
    auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].content, test::pseudo_random(5000, 2));
}

// Neither new.orxh nor its ".tmp" may enter the archive, although both are written in the folder
// being saved. The earlier container is an ordinary file and is saved like one, hence a count of
// 2.
TEST_F(CreateStream, DestinationInsideTheSource) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/f.txt", "data");
    test::write_file(src + "/old.orxh", "an earlier container");
    const std::string dest = src + "/new.orxh";
    CreateRun run = create(src, dest);
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
    expect_members(members, {}, {"f.txt", "old.orxh"});
    EXPECT_EQ(test::member(members, "old.orxh").content, "an earlier container");
    EXPECT_EQ(test::header_of(dest).fields["files_count"], 2);
}

TEST_F(CreateStream, ConsoleLinesAndSnapshots) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/a", std::string(100, 'a'));
    test::write_file(src + "/b", std::string(300, 'b'));
    const std::string dest = tmp / "b.orxh";
    // The order of "a" and "b" is up to the file system, so the collection is asked first. With
    // "a" first the first report stands at 100 of 400 bytes, 25%; with "b" first at 300 of 400,
    // 75%.
    CollectedSource collected = core._collect_files(src);
    const std::string first = base_name(collected.files.path(0));
    const std::string second = base_name(collected.files.path(1));
    const std::int64_t first_size = first == "a" ? 100 : 300;
    const int first_pct = first == "a" ? 25 : 75;

    CreateRun run = create(src, dest);
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    const std::string id = test::header_of(dest).fields["backup_id"];
    const auto size = static_cast<std::int64_t>(test::read_bytes(dest).size());
    const std::vector<std::string> lines = engine_lines(run.lines);
    const std::vector<std::string> want = {
        guard_line(dest),
        "[BACKUP_V2] START",
        "[BACKUP_V2] " + std::to_string(first_pct) + R"(% • \d+\.\d MB/s • ETA \d\d:\d\d)",
        R"([BACKUP_V2] 100% • \d+\.\d MB/s • ETA 00:00)",
        "[BACKUP_V2] SUCCESS",
        "PACKAGE Backup: b.orxh",
        "   ID ID: " + id,
        "   FILE Fichiers: 2",
        "   PACKAGE Taille: " + std::to_string(size) + " bytes",
        "   FILE Donnees (clair): 400 bytes",
        R"( TIME  Duree: \d+\.\d\ds)",
    };
    ASSERT_EQ(lines.size(), want.size()) << run.lines.size();
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Rows 2, 3 and the last contain speeds or times and are matched as patterns; the others
        // must be equal. The inner replacement puts a backslash before square brackets, so that
        // "[BACKUP_V2]" is not read as a character class; these rows therefore cannot use a class
        // of their own.
        if (i == 2 || i == 3 || i + 1 == want.size())
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::regex_replace(
                                                       want[i], std::regex(R"(\[|\])"), R"(\$&)"))))
                << lines[i];
        else
            EXPECT_EQ(lines[i], want[i]);
    }

    // One snapshot for each file: both are far smaller than the step that triggers reports inside
    // a file.
    ASSERT_EQ(run.snapshots.size(), 2u);
    const OperationProgress& s1 = run.snapshots[0];
    EXPECT_EQ(s1.percent, first_pct);
    EXPECT_EQ(s1.processed_bytes, first_size);
    EXPECT_EQ(s1.total_bytes, 400);
    EXPECT_EQ(s1.files_processed, 1);
    EXPECT_EQ(s1.files_total, 2);
    ASSERT_TRUE(s1.speed_bps.has_value());
    EXPECT_GT(*s1.speed_bps, 0);
    // Only the presence of the remaining time is checked in the middle of the run, since its value
    // depends on the machine; at the end it must be 0.
    EXPECT_TRUE(s1.eta_seconds.has_value());
    EXPECT_EQ(s1.current_file, first);
    const OperationProgress& s2 = run.snapshots[1];
    EXPECT_EQ(s2.percent, 100);
    EXPECT_EQ(s2.processed_bytes, 400);
    EXPECT_EQ(s2.files_processed, 2);
    EXPECT_EQ(s2.files_total, 2);
    EXPECT_EQ(s2.eta_seconds, 0);
    EXPECT_EQ(s2.current_file, second);
}

TEST_F(CreateStream, AllEmptyFilesGiveZeroThenTheClosingLine) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/x", "");
    test::write_file(src + "/y", "");
    const std::string dest = tmp / "b.orxh";
    const std::string first = base_name(core._collect_files(src).files.path(0));
    CreateRun run = create(src, dest);
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    const std::vector<std::string> lines = engine_lines(run.lines);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{
                  guard_line(dest), "[BACKUP_V2] START", "[BACKUP_V2] 0% • 0.0 MB/s • ETA 00:00",
                  "[BACKUP_V2] 100% • 0.0 MB/s • ETA 00:00", "[BACKUP_V2] SUCCESS"}));
    // With no bytes to count, two files give two snapshots: 0% after the first, then a closing one
    // that brings the figures to 100% and has neither speed nor current file. The values follow
    // the order of the fields: percent, processed and total bytes, files done and total, speed,
    // remaining time, file.
    OperationProgress zero{0, 0, 0, 1, 2, 0.0, 0, first};
    OperationProgress closing{100, 0, 0, 2, 2, std::nullopt, 0, std::nullopt};
    EXPECT_EQ(run.snapshots, (std::vector<OperationProgress>{zero, closing}));
}

// The speed is divided by 1048576 and shown with one decimal, so 0.04 MB/s appears as 0.0. 125
// seconds give 02:05, and 6000 give 100:00, because minutes are not carried over into hours.
TEST(BackupProgressLine, Format) {
    EXPECT_EQ(internal::backup_progress_line(5, 2.5 * 1048576, 125),
              "[BACKUP_V2] 5% • 2.5 MB/s • ETA 02:05");
    EXPECT_EQ(internal::backup_progress_line(100, 0, 0), "[BACKUP_V2] 100% • 0.0 MB/s • ETA 00:00");
    EXPECT_EQ(internal::backup_progress_line(1, 1048576 * 0.04, 6000),
              "[BACKUP_V2] 1% • 0.0 MB/s • ETA 100:00");
}

// Inside one large file the figures move at least every 64 MiB, never backwards, never to
// 100 before the file is done; the whole file's report follows as before.
TEST(BackupProgressInFile, ALargeFileMovesTheFigures) {
    constexpr std::int64_t step = internal::BackupProgress::IN_FILE_STEP_BYTES;
    std::vector<OperationProgress> seen;
    const ProgressCallback callback = [&seen](const OperationProgress& p) { seen.push_back(p); };
    internal::BackupProgress progress(4 * step, 1, callback);
    progress.start();
    // in_file takes the running total of the file, not an increment: 0, 1 MiB, 2 MiB and so on, up
    // to and including the full size. Most calls fall between two steps.
    for (std::int64_t copied = 0; copied <= 4 * step; copied += std::int64_t{1} << 20)
        progress.in_file(copied);
    ASSERT_GE(seen.size(), 4u);  // 64, 128, 192 and 256 MiB at least
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // Bytes must grow from one report to the next, while the whole-number percentage may stay
        // the same.
        EXPECT_GT(seen[i].processed_bytes, seen[i - 1].processed_bytes) << i;
        EXPECT_GE(seen[i].percent, seen[i - 1].percent) << i;
    }
    EXPECT_EQ(seen.back().processed_bytes, 4 * step);
    // All bytes are copied and the figure still stops at 99 with no file done; file_done is what
    // brings 100 and counts the file.
    EXPECT_EQ(seen.back().percent, 99);
    EXPECT_EQ(seen.back().files_processed, 0);
    EXPECT_EQ(seen.back().total_bytes, 4 * step);
    progress.file_done(4 * step, 1, "big.bin");
    EXPECT_EQ(seen.back().percent, 100);
    EXPECT_EQ(seen.back().files_processed, 1);
    EXPECT_EQ(seen.back().current_file, "big.bin");
}

TEST_F(CreateStream, UnreadableFileIsReportedNotHidden) {
    VDR_RUN_UNPRIVILEGED();  // root reads files whatever their permissions
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/a", std::string(100, 'a'));
    test::write_file(src + "/secret", std::string(300, 's'));
    ::chmod((src + "/secret").c_str(), 0);
    const std::string dest = tmp / "b.orxh";
    // A leftover entry shows that the list is reset for each creation rather than added to.
    core.last_unarchived_files = {"left over from an earlier run"};
    CreateRun run = create(src, dest);
    // One unreadable file does not make the backup fail: the result is still "ok", so a caller has
    // to look at last_unarchived_files to learn that something is missing.
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    EXPECT_EQ(core.last_unarchived_files, (std::vector<std::string>{src + "/secret"}));
    const std::vector<std::string> lines = engine_lines(run.lines);
    auto success = std::find(lines.begin(), lines.end(), "[BACKUP_V2] SUCCESS");
    ASSERT_NE(success, lines.end());
    ASSERT_NE(success + 1, lines.end());
    EXPECT_EQ(*(success + 1), "[BACKUP_V2] WARNING 1 fichier(s) non sauvegarde(s)");
    // The unreadable 300 bytes count in the total but are never processed, so "a" alone reaches
    // 100 of 400. A closing report, without a current file, takes the figures to 100.
    EXPECT_EQ(*(success - 1), "[BACKUP_V2] 100% • 0.0 MB/s • ETA 00:00");
    // Still in the manifest, absent from the archive.
    EXPECT_EQ(test::header_of(dest).fields["files_count"], 2);
    auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
    expect_members(members, {}, {"a"});
    ASSERT_FALSE(run.snapshots.empty());
    EXPECT_EQ(run.snapshots.back().percent, 100);
    EXPECT_FALSE(run.snapshots.back().current_file.has_value());
}

// A kernel attribute file announces a size it never delivers: its member is
// completed with zeros and named in a warning.
TEST_F(CreateStream, FileShorterThanAnnouncedIsPaddedAndReported) {
    auto found = test::short_reading_kernel_file();
    ASSERT_TRUE(found) << "no kernel attribute file that reads short on this system";
    const std::string attr = found->path;
    const std::string readable = found->readable;
    const std::string dest = tmp / "b.orxh";
    CreateRun run = create(attr, dest);
    ASSERT_EQ(run.result, (Result{true, "ok"}));
    const std::string name = base_name(attr);
    const std::vector<std::string> lines = engine_lines(run.lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[BACKUP_V2] WARNING fichier modifie pendant la sauvegarde (complete par "
                        "des zeros): " +
                            name),
              lines.end());
    auto success = std::find(lines.begin(), lines.end(), "[BACKUP_V2] SUCCESS");
    ASSERT_NE(success, lines.end());
    EXPECT_EQ(*(success + 1), "[BACKUP_V2] WARNING 1 fichier(s) non sauvegarde(s)");
    // A file completed with zeros counts as not saved even though it has a member, because that
    // member is not a true copy.
    EXPECT_EQ(core.last_unarchived_files, (std::vector<std::string>{attr}));
    auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
    const TarEntry& m = test::member(members, name);
    // 4096 is the size announced for the attribute file. A tar header gives the size ahead of the
    // content, so the member must be filled to that length, or a reader would look for the next
    // header in the wrong place.
    ASSERT_EQ(m.size, 4096);
    EXPECT_EQ(m.content.substr(0, readable.size()), readable);
    EXPECT_EQ(m.content.substr(readable.size()), std::string(4096 - readable.size(), '\0'));
}

TEST_F(CreateStream, FailureRemovesTheTemporaryFileAndKeepsTheDestination) {
    test::write_file(tmp / "f.txt", "x");
    // A folder stands where the container should go: the final rename fails.
    const std::string dest = tmp / "b.orxh";
    test::make_dir(dest);
    test::write_file(dest + "/keep", "kept");
    // Set from inside the callback, to prove that the temporary file did exist before its removal
    // is checked.
    bool tmp_seen = false;
    CreateRun run = create(tmp / "f.txt", dest, kPassword, [&](const OperationProgress&) {
        tmp_seen = path_exists(dest + ".tmp");
    });
    EXPECT_EQ(run.result, (Result{false, "error"}));
    EXPECT_TRUE(tmp_seen);
    EXPECT_FALSE(path_exists(dest + ".tmp"));
    EXPECT_EQ(test::read_file(dest + "/keep"), "kept");
    ASSERT_FALSE(run.lines.empty());
    // Only the beginning is compared; what follows the temporary path in the message is left open.
    EXPECT_EQ(
        run.lines.back().rfind("ERROR ERREUR BACKUP: IoError: renommage de " + dest + ".tmp", 0),
        0u)
        << run.lines.back();
    // A failed creation must leave no record, or the history would name a container that was never
    // put in place.
    EXPECT_TRUE(manager->backups.empty());
}

TEST_F(CreateStream, FailingProgressCallbackIsIgnored) {
    test::write_file(tmp / "f.txt", "x");
    const std::string dest = tmp / "b.orxh";
    // The callback throws whenever it is called. A display error must not cost the backup, so the
    // result is "ok" and the container still holds its one member.
    Result r = core._create_backup_v2_streaming(
        tmp / "f.txt", dest, kPassword, 1000, true,
        [](const OperationProgress&) { throw std::runtime_error("callback broke"); });
    EXPECT_EQ(r, (Result{true, "ok"}));
    EXPECT_EQ(test::read_tar(test::decrypt_stream_container(dest, kPassword)).size(), 1u);
}

TEST(ContainerHeader, SizeLimitIsCheckedWithAFrenchMessage) {
    EXPECT_NO_THROW(internal::check_header_size(MAX_HEADER_LEN));
    // The limit itself is allowed: 100 of 100 passes and 101 is refused. The second argument
    // replaces the default MAX_HEADER_LEN, which lets the message be checked with small numbers.
    EXPECT_NO_THROW(internal::check_header_size(100, 100));
    try {
        internal::check_header_size(101, 100);
        FAIL() << "not refused";
    } catch (const LimitError& e) {
        EXPECT_STREQ(e.what(),
                     "en-tete trop volumineux (101 octets, maximum 100) : trop de fichiers dans la "
                     "source");
    }
    EXPECT_THROW(internal::check_header_size(std::size_t{MAX_HEADER_LEN} + 1), LimitError);
}

// A manifest whose header would pass 50000000 bytes: about 13400 links with
// 3700-character paths. The legacy writer (whose reader builds the manifest's
// tree) refuses it before writing anything.
TEST(CreateLimits, OversizedHeaderIsRefusedBeforeAnythingIsWritten) {
    test::TempDir tmp;
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(tmp / "target", "t");
    // The tree is built through folder descriptors, one level at a time, so that each call gets a
    // short name instead of the whole path; the parent is closed once its child is open.
    int dir = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // 14 names of 250 characters, each with a slash, make 3514, and a link name of 190 letters and
    // 10 digits brings a path to 3714. 13400 such paths come to 49767600 characters, and the
    // sizes, times and punctuation of the entries carry the header past the limit.
    for (int level = 0; level < 14; ++level) {
        const std::string name(250, static_cast<char>('a' + level));
        ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
        int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(dir);
        ASSERT_GE(sub, 0);
        dir = sub;
    }
    // The links lead to a file that exists, so their status can be read and each gets a manifest
    // entry; broken links would have none and the header would stay small.
    const std::string target = tmp / "target";
    for (int i = 0; i < 13400; ++i) {
        std::string name = std::string(190, 'f') + std::to_string(1000000000 + i);
        ASSERT_EQ(::symlinkat(target.c_str(), dir, name.c_str()), 0) << i;
    }
    ::close(dir);
    const std::string temp_folder = tmp / "tmpdir";
    test::make_dir(temp_folder);
    // Directs temporary files to a folder of this test, so that an archive begun there too early
    // would be found by the emptiness check at the end.
    test::ScopedEnv tmpdir_env("TMPDIR", temp_folder.c_str());
    std::vector<std::string> steps;
    ScopedObserver observer(
        [&](std::string_view step, const std::string&) { steps.emplace_back(step); });

    for (const char* writer : {"0"}) {
        SCOPED_TRACE(writer);
        // "0" makes create_backup take the legacy writer instead of the streaming one.
        test::ScopedEnv env("VDR_USE_STREAM_V2", writer);
        BackupImpl core(std::make_shared<BackupManager>(tmp / "backups.json"));
        const std::string dest = tmp / "out/big.orxh";
        ScopedConsoleCapture cap;
        EXPECT_EQ(core.create_backup(src, dest, kPassword, 1000), (Result{false, "error"}));
        const std::vector<std::string> lines = cap.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(
            lines.back(),
            std::regex(R"(ERROR ERREUR BACKUP: en-tete trop volumineux \((\d+) octets, )"
                       R"(maximum 50000000\) : trop de fichiers dans la source)")))
            << lines.back().substr(0, 200);
        EXPECT_FALSE(path_exists(dest));
        EXPECT_FALSE(path_exists(dest + ".tmp"));
        EXPECT_TRUE(steps.empty());  // not even the temporary archive
        EXPECT_TRUE(std::filesystem::is_empty(temp_folder));
    }
}

TEST_F(CreateStream, CompressFlagDoesNotChangeTheStream) {
    test::write_file(tmp / "f.txt", std::string(1000, 'f'));
    for (bool compress : {true, false}) {
        const std::string dest = tmp / (compress ? "c.orxh" : "n.orxh");
        ScopedConsoleCapture cap;
        // The flag is accepted without effect here: the header says "tar" in both turns, and one
        // member of 1000 bytes fits in a single record of 10240.
        ASSERT_EQ(core._create_backup_v2_streaming(tmp / "f.txt", dest, kPassword, 1000, compress),
                  (Result{true, "ok"}));
        EXPECT_EQ(test::header_of(dest).fields["archive"], "tar");
        Bytes tar = test::decrypt_stream_container(dest, kPassword);
        EXPECT_EQ(tar.size(), 10240u);
        // A tar header has its "ustar" mark at offset 257, which shows that the decrypted bytes
        // are the archive itself and not a compressed form of it.
        EXPECT_EQ(std::string(tar.begin() + 257, tar.begin() + 262), "ustar");
    }
}

TEST_F(CreateStream, BackslashInANameIsPartOfTheName) {
    // "\\" is an ordinary character here: the file is not "file.txt" of a folder "dir".
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::write_file(src + "/dir\\file.txt", "bs");
    const std::string dest = tmp / "b.orxh";
    ASSERT_EQ(create(src, dest).result, (Result{true, "ok"}));
    // The manifest and the archive must agree on the name, with the backslash left alone in both.
    EXPECT_EQ(test::header_of(dest).fields["manifest"][0]["path"], "dir\\file.txt");
    auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "dir\\file.txt");
    EXPECT_EQ(members[0].content, "bs");
}

// The header text as the JSON serializer writes it, with "manifest" last.
// A name that is not UTF-8 keeps its bytes, as lone-surrogate escapes: the
// serializer's replacement characters for "bad\xff\xfe utf8" are put back so.
std::string reference_header(const internal::HeaderFields& fields, const Bytes& prefix_or_iv,
                             bool stream, bool compress,
                             const std::vector<test::ManifestRow>& rows) {
    // The keys come out in the order in which they are assigned, so the order of these statements
    // is the order of the header; moving one would break the comparison.
    Json j = Json::object();
    j["version"] = stream ? 2 : 1;
    if (stream) j["format"] = "stream_v2";
    j["backup_id"] = fields.backup_id;
    j["created_at"] = fields.created_at;
    j["created_at_local"] = fields.timestamps["created_at_local"];
    j["created_at_utc"] = fields.timestamps["created_at_utc"];
    j["created_at_epoch"] = fields.timestamps["created_at_epoch"];
    j["source"] = fields.source;
    j["archive"] = stream ? "tar" : (compress ? "tar.gz" : "tar");
    j["algo"] = stream ? "AES-256-GCM-CHUNKED" : "AES-256-GCM";
    j["kdf"] = "PBKDF2HMAC-SHA256";
    j["iterations"] = fields.iterations;
    j["salt_b64"] = _b64e(fields.salt);
    // The same argument serves both layouts: the streaming header names it as a nonce prefix, the
    // legacy one as an IV.
    if (stream)
        j["nonce_prefix_b64"] = _b64e(prefix_or_iv);
    else
        j["iv_b64"] = _b64e(prefix_or_iv);
    j["files_count"] = rows.size();
    std::int64_t plain = 0;
    for (const auto& r : rows) plain += r.size;
    j["plain_size"] = plain;
    if (stream) j["chunk_size"] = 4194304;
    Json m = Json::array();
    for (const auto& r : rows)
        m.push_back({{"path", r.path}, {"size", r.size}, {"mtime", r.mtime}});
    j["manifest"] = m;
    std::string text = serialize_header(j);
    const std::string replaced = "\"bad\xef\xbf\xbd\xef\xbf\xbd utf8\"";
    const auto at = text.find(replaced);
    if (at != std::string::npos) text.replace(at, replaced.size(), R"("bad\udcff\udcfe utf8")");
    return text;
}

// The manifest is written straight into the header text; it must read as the
// same JSON as the header serializer gives, for any name.
TEST(ContainerHeader, ManifestTextMatchesTheHeaderSerializer) {
    // The rows cover quotes, backslashes, control characters, multi-byte text, bytes that are not
    // UTF-8 and an empty name, along with a size beyond 32 bits and a negative time.
    const std::vector<test::ManifestRow> rows = {
        {"plain.txt", 5, 1700000000},
        {"quote\" back\\slash\ttab\x01.txt", 0, -3},
        {"\xc3\xa9t\xc3\xa9/\xe2\x82\xac.txt", 123456789012, 0},
        {"bad\xff\xfe utf8", 1, 2},
        {"del\x7f~ and ascii ! # $ % & ' ( ) * + , - . / : ; < = > ? @ [ ] ^ _ ` { | }", 0, 0},
        {"", 0, 0},
        {"\\", 0, 0},
        {"\"", 0, 0}};
    const test::ManifestOf m = test::manifest_of(rows);
    internal::HeaderFields fields;
    fields.backup_id = "0123abcd-ef01-4a";
    fields.created_at = "2024-01-02T03:04:05";
    fields.timestamps = {{"created_at_local", "2024-01-02T03:04:05+01:00"},
                         {"created_at_utc", "2024-01-02T02:04:05Z"},
                         {"created_at_epoch", 1704161045}};
    fields.source = "/src/\xc3\xa9";
    fields.iterations = 300000;
    fields.salt = Bytes(16, 9);
    const Bytes prefix(8, 1);
    const Bytes iv(12, 2);

    const std::string stream = internal::stream_header_text(fields, prefix, m.files, m.manifest);
    EXPECT_EQ(stream, reference_header(fields, prefix, true, false, rows));
    // The size functions must predict the length exactly, because the length stands in the
    // container's prefix, ahead of the header itself.
    EXPECT_EQ(internal::stream_header_size(fields, prefix, m.files, m.manifest), stream.size());
    for (const bool compress : {true, false}) {
        const std::string legacy =
            internal::legacy_header_text(fields, iv, compress, m.files, m.manifest);
        EXPECT_EQ(legacy, reference_header(fields, iv, false, compress, rows)) << compress;
        EXPECT_EQ(internal::legacy_header_size(fields, iv, compress, m.files, m.manifest),
                  legacy.size());
    }
    // Looks for the escape itself, so that the check does not rest wholly on the reference text
    // and its substitution.
    EXPECT_NE(stream.find(R"("bad\udcff\udcfe utf8")"), std::string::npos);

    // Written in pieces, the text is the same.
    std::string pieces;
    std::size_t count = 0;
    // Each piece is appended inside the callback, as it is only a view of the writer's text.
    internal::write_stream_header(fields, prefix, m.files, m.manifest, [&](std::string_view piece) {
        pieces += piece;
        ++count;
    });
    EXPECT_EQ(pieces, stream);
    EXPECT_GE(count, 1u);
}

// The header a backup writes, read from the container, is the serializer's
// text for the fields it holds and the files of the source, awkward names
// included; a file whose status cannot be read (a link to nothing) is
// archived but has no entry.
TEST_F(CreateStream, WrittenHeaderIsTheReferenceTextForAwkwardNames) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::make_dir(src + "/sub \"dir\"");
    const std::vector<std::string> names = {"plain.txt",
                                            "quote\" back\\slash",
                                            "tab\tand\x01control\x1f",
                                            "bad\xff\xfe utf8",
                                            "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                            "sub \"dir\"/in\\side",
                                            "del\x7f"};
    // File number i holds 3 * i bytes, from 0 to 18, so an entry paired with the wrong file shows
    // up by its size.
    for (std::size_t i = 0; i < names.size(); ++i)
        test::write_file(src + "/" + names[i], std::string(i * 3, 'x'));
    test::make_symlink(tmp / "nothing here", src + "/vanished");
    // A folder of many files, so that the text goes out in several pieces.
    test::make_dir(src + "/many");
    for (int i = 0; i < 1500; ++i)
        test::write_file(src + "/many/" + std::string(40, 'n') + std::to_string(i), "");

    const std::string dest = tmp / "awkward.orxh";
    ASSERT_EQ(create(src, dest).result, (Result{true, "ok"}));

    const auto h = test::header_of(dest);
    const std::string written(h.header_raw.begin(), h.header_raw.end());
    const Json& f = h.fields;
    // The values that change with each run (identifier, times, salt, nonce prefix) are read back
    // from the container. What is tested is the text around them and the manifest, which is
    // rebuilt from the disk.
    internal::HeaderFields fields;
    fields.backup_id = f["backup_id"];
    fields.created_at = f["created_at"];
    fields.timestamps = {{"created_at_local", f["created_at_local"]},
                         {"created_at_utc", f["created_at_utc"]},
                         {"created_at_epoch", f["created_at_epoch"]}};
    fields.source = f["source"];
    fields.iterations = f["iterations"];
    fields.salt = base64_decode(f["salt_b64"].get<std::string>());
    const Bytes prefix = base64_decode(f["nonce_prefix_b64"].get<std::string>());

    std::vector<test::ManifestRow> rows;
    bool vanished_listed = false;
    for (const auto& p : core._collect_files(src).files.to_strings()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            // Remembers that the broken link was collected; otherwise its absence from the
            // manifest could simply mean that the walk missed it.
            vanished_listed = vanished_listed || p == src + "/vanished";
            continue;
        }
        rows.push_back({p.substr(src.size() + 1), st.st_size, st.st_mtim.tv_sec});
    }
    EXPECT_TRUE(vanished_listed);
    ASSERT_EQ(rows.size(), names.size() + 1500);
    // The 1500 names in "many" alone take about 72000 characters, more than these 65536, which
    // makes the header long enough to go out in pieces.
    EXPECT_GT(written.size(), std::size_t{64} << 10);
    EXPECT_EQ(written, reference_header(fields, prefix, true, false, rows));
    EXPECT_EQ(h.header_len, written.size());
    // The frames authenticate with the header as written.
    const auto members = test::read_tar(test::decrypt_stream_container(dest, kPassword));
    // One member more than the manifest has entries: the broken link, archived without an entry.
    EXPECT_EQ(members.size(), names.size() + 1501);
}

// Links to folders, inside or outside the source, come back as links; a
// folder that holds only such a link comes back too.
TEST_F(CreateStream, LinksToFoldersSurviveTheRoundTrip) {
    const std::string src = tmp / "src";
    test::make_dir(src);
    test::make_dir(src + "/real");
    test::write_file(src + "/real/f.txt", "f");
    test::make_dir(src + "/holder");
    test::make_dir(tmp / "elsewhere");
    test::make_symlink("real", src + "/inside");
    test::make_symlink(tmp / "elsewhere", src + "/outside");
    // Relative to the folder that holds the link, so "../real" leads to src/real; the text has to
    // survive as written for it to do so after a restoration elsewhere.
    test::make_symlink("../real", src + "/holder/only_link");
    const std::string dest = tmp / "links.orxh";
    ASSERT_EQ(create(src, dest).result, (Result{true, "ok"}));

    ScopedConsoleCapture quiet;
    ASSERT_EQ(core.restore_backup(dest, tmp / "out", kPassword), (Result{true, "ok"}));
    // The files are restored below a folder named after the container without its extension:
    // links.orxh gives out/links.
    const std::string back = tmp / "out/links";
    // A link followed during backup or restoration would appear as "d" with the files of its
    // target below it; here each link stays one "l" entry.
    EXPECT_EQ(test::list_tree(back),
              (std::vector<std::string>{"d holder", "d real", "f real/f.txt", "l holder/only_link",
                                        "l inside", "l outside"}));
    // With an error code, read_symlink returns an empty path instead of throwing, so a missing
    // link shows as a mismatch.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(back + "/inside", ec), "real");
    EXPECT_EQ(std::filesystem::read_symlink(back + "/outside", ec), tmp / "elsewhere");
    EXPECT_EQ(std::filesystem::read_symlink(back + "/holder/only_link", ec), "../real");
}

TEST(ContainerHeader, ArchiveNames) {
    EXPECT_EQ(internal::archive_name("/a/b", "/a/b/c.txt"), "c.txt");
    EXPECT_EQ(internal::archive_name("/a/b", "/a/b/x/y\\z"), "x/y\\z");  // "\\" is part of a name
    // The root already ends with a slash, so no further character may be cut: taking one for a
    // separator here would give "tc/hosts".
    EXPECT_EQ(internal::archive_name("/", "/etc/hosts"), "etc/hosts");
}

}  // namespace
}  // namespace vdr
