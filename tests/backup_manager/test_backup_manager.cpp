/*
 * Exercises the backup history kept in one JSON file: loading, merging saves, adding, listing,
 * statistics and pruning by age. Each fixture test works in its own temporary directory, and a
 * console capture created before the store collects the line printed while loading. Many tests
 * then compare three things: the map in memory, the bytes of the file and the printed lines. A
 * save takes in what other stores wrote and renames an unreadable file aside, so several tests
 * open more than one store on the same path. The last part checks the record-by-record listing
 * against the one obtained from a store loaded whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

#include "backup_core/platform/console.hpp"
#include "backup_manager/history_scan.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kNewLine = "  -> Nouvelle base de données créée";
const std::string kErrorLinePrefix = "  -> Nouvelle base de données créée (erreur: ";
const std::string kKeptAsidePrefix = "  -> Ancien historique illisible conservé: ";

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
[[nodiscard]] std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content, which lets a test plant a history or damage one behind the back of a
// store already loaded.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Both ID members carry the same value, so these records are filed under `id` whichever of the two
// is looked at first. There is no timestamp, hence pruning leaves them alone.
[[nodiscard]] Json record(const std::string& id, const std::string& name) {
    return Json{{"backup_id", id}, {"id", id}, {"name", name}};
}

// Returns the names in stored order, since Json is the insertion-ordered variant here. Comparisons
// with this list therefore check the order as well as the content.
[[nodiscard]] std::vector<std::string> keys_of(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& item : map.items()) keys.push_back(item.key());
    return keys;
}

// Looks at names only and opens nothing, so it also finds a link or a FIFO that was renamed aside.
// Directory iteration has no defined order, hence the sort.
[[nodiscard]] std::vector<fs::path> kept_aside(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("backups.json.corrupt-")) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Local or UTC wall-clock text "YYYY-MM-DDTHH:MM:SS" of an instant.
[[nodiscard]] std::string wall_clock(std::time_t t, bool utc) {
    std::tm tm{};
    if (utc) {
        gmtime_r(&t, &tm);
    } else {
        // localtime_r is not required to look at TZ itself; the tzset() calls in ScopedTimeZone
        // are what put a test's zone into force.
        localtime_r(&t, &tm);
    }
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Gives each test an empty directory and the path of a history that does not exist yet. The lock
// file, the temporary file and the copies kept aside land in the same directory, so removing it
// clears them all.
class BackupManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vdr-history-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        db_ = (dir_ / "backups.json").string();
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::string db_;
};

// ---------------------------------------------------------------------------
// File format

TEST_F(BackupManagerTest, SavedFileHasExactBytes) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    // The values are picked for their written form: accents, a float with no fraction (2.0), a
    // tab, quotes, a backslash, a control character, and empty as well as filled containers.
    store.backups["a1b2c3d4-e5f6-4a7b"] = Json{
        {"backup_id", "a1b2c3d4-e5f6-4a7b"},
        {"name", "Données été.orxbk"},
        {"size", 123456},
        {"files_count", 3},
        {"duration", 1.5},
        {"speed_bps", 1234.5678},
        {"ratio", 2.0},
        {"small", 0.1},
        {"note", "tab\there \"quoted\" \\ \x01"},
        {"tags", Json::array()},
        {"extra", Json::object()},
        {"list", {1, "é"}},
    };
    store.backups["ffff0000-1111-4222"] = Json::object();
    ASSERT_TRUE(store.save_database());

    const std::string expected =
        "{\n"
        "  \"a1b2c3d4-e5f6-4a7b\": {\n"
        "    \"backup_id\": \"a1b2c3d4-e5f6-4a7b\",\n"
        "    \"name\": \"Données été.orxbk\",\n"
        "    \"size\": 123456,\n"
        "    \"files_count\": 3,\n"
        "    \"duration\": 1.5,\n"
        "    \"speed_bps\": 1234.5678,\n"
        "    \"ratio\": 2.0,\n"
        "    \"small\": 0.1,\n"
        "    \"note\": \"tab\\there \\\"quoted\\\" \\\\ \\u0001\",\n"
        "    \"tags\": [],\n"
        "    \"extra\": {},\n"
        "    \"list\": [\n"
        "      1,\n"
        "      \"é\"\n"
        "    ]\n"
        "  },\n"
        "  \"ffff0000-1111-4222\": {}\n"
        "}";
    EXPECT_EQ(read_bytes(db_), expected);
    // The temporary name must be gone after a successful save.
    EXPECT_FALSE(fs::exists(db_ + ".tmp"));
}

// An empty map has no line break inside its braces. The formatter follows the same rule for an
// empty array at the top level.
TEST_F(BackupManagerTest, EmptyMapIsWrittenAsBraces) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    ASSERT_TRUE(store.save_database());
    EXPECT_EQ(read_bytes(db_), "{}");
    EXPECT_EQ(dump_history_json(Json::array()), "[]");
}

// The mark must be tolerated twice: at loading, and when the save reads the file again to merge
// it. Had either reading refused it, the file would have been renamed aside.
TEST_F(BackupManagerTest, ByteOrderMarkIsSkippedAndNotWrittenBack) {
    write_bytes(db_, "\xEF\xBB\xBF{\"b1\": {\"name\": \"été\"}}");
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"  -> Base de données chargée (1 backups)"});
    ASSERT_TRUE(store.save_database());
    EXPECT_EQ(read_bytes(db_), "{\n  \"b1\": {\n    \"name\": \"été\"\n  }\n}");
    EXPECT_TRUE(kept_aside(dir_).empty());
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(BackupManagerTest, LoadingLines) {
    struct Case {
        const char* label;
        std::optional<std::string> content;  // nothing: no file; "/": a folder
        std::string line;                    // exact, or the prefix of the error variant
        bool error_variant;
        std::size_t records;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, kNewLine, false, 0},
        {"two records", R"({"a": {}, "b": {"size": 1}})",
         "  -> Base de données chargée (2 backups)", false, 2},
        {"empty object", "{}", "  -> Base de données chargée (0 backups)", false, 0},
        {"not json", "{pas du json", kErrorLinePrefix, true, 0},
        {"empty file", "", kErrorLinePrefix, true, 0},
        {"top-level array", "[1, 2]", kErrorLinePrefix, true, 0},
        {"folder", "/", kErrorLinePrefix, true, 0},
    };
    for (const auto& c : cases) {
        // The label names the case in any failure below.
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // The previous case may have left a file or a folder at this path; remove_all handles
        // both, and a missing entry as well.
        fs::remove_all(db_, ec);
        // An empty optional equals no string, so the "missing" case passes both branches and
        // creates nothing.
        if (c.content == "/") {
            fs::create_directory(db_);
        } else if (c.content) {
            write_bytes(db_, *c.content);
        }
        // The constructor itself prints the loading line, so the capture has to be in place before
        // the store is built.
        ScopedConsoleCapture capture;
        const BackupManager store(db_);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(store.backups.is_object());
        EXPECT_EQ(store.backups.size(), c.records);
        // The variants without an error are compared whole. The others contain a message that
        // depends on the parser or the system, so only its frame and length are checked.
        if (!c.error_variant) {
            EXPECT_EQ(lines[0], c.line);
            continue;
        }
        ASSERT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        ASSERT_TRUE(lines[0].ends_with(")")) << lines[0];
        // Cuts out the text between the prefix and the closing parenthesis; the final -1 drops
        // that parenthesis.
        const std::string error =
            lines[0].substr(c.line.size(), lines[0].size() - c.line.size() - 1);
        EXPECT_FALSE(error.empty());
        std::size_t code_points = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // passed over. "é" is C3 A9, and only C3 adds one. The limit of 50 therefore holds for
        // accented messages too, which may take more bytes.
        for (const unsigned char ch : error) code_points += (ch & 0xC0) != 0x80;
        EXPECT_LE(code_points, 50u) << error;
    }
}

// ---------------------------------------------------------------------------
// Unreadable history kept aside

TEST_F(BackupManagerTest, UnreadableHistoryIsKeptAsideBeforeReplacing) {
    // Broken syntax, valid JSON that is not an object, text that is not UTF-8, and an empty file:
    // each counts as unreadable and has to be preserved.
    const std::vector<std::string> contents = {"{pas du json", "[1, 2, 3]", "\"texte\"",
                                               "{\"a\": \"\xFF\xFE\"}", ""};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        // Clears what the previous case left aside, so that the count of one below belongs to this
        // content.
        for (const auto& old : kept_aside(dir_)) fs::remove(old);
        write_bytes(db_, content);

        ScopedConsoleCapture capture;
        BackupManager store(db_);
        // Loading alone leaves the bad file in place. The first save moves it, then writes a new
        // one at the original path.
        ASSERT_TRUE(store.add_backup(record("b1", "n1")));
        const auto aside = kept_aside(dir_);
        ASSERT_EQ(aside.size(), 1u);
        // The old content must survive byte for byte, whatever was wrong with it.
        EXPECT_EQ(read_bytes(aside[0]), content);
        const auto lines = capture.lines();
        // The printed line gives the full path of the copy, so a user can find it again.
        EXPECT_NE(std::find(lines.begin(), lines.end(), kKeptAsidePrefix + aside[0].string()),
                  lines.end());
        EXPECT_EQ(keys_of(Json::parse(read_bytes(db_))), std::vector<std::string>{"b1"});

        // The file is readable now: a second save keeps nothing more aside.
        ASSERT_TRUE(store.add_backup(record("b2", "n2")));
        EXPECT_EQ(kept_aside(dir_).size(), 1u);
    }
}

// Checks both sides of the nesting limit: a history just deep enough still loads, and a far deeper
// one gives a load error instead of a crash. The refused file is then treated like any other
// unreadable history.
TEST_F(BackupManagerTest, DeeplyNestedHistoryIsRefusedAndKeptAside) {
    // A record may nest a few levels; 100000 would exhaust the stack.
    const std::string deep =
        "{\"b0\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The outer object, the record and 254 arrays make 256 levels, which must still load.
    const std::string limit =
        "{\"b0\": {\"x\": " + std::string(254, '[') + std::string(254, ']') + "}}";
    write_bytes(db_, limit);
    {
        // The block ends this capture and store before the second pair is made, so the lines
        // examined later come from the deep file alone.
        ScopedConsoleCapture capture;
        BackupManager store(db_);
        EXPECT_EQ(store.backups.size(), 1u);
    }
    write_bytes(db_, deep);
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines()[0].rfind(kErrorLinePrefix, 0), 0u) << capture.lines()[0];
    EXPECT_NE(capture.lines()[0].find("imbrication trop profonde"), std::string::npos)
        << capture.lines()[0];
    EXPECT_TRUE(store.backups.empty());
    ASSERT_TRUE(store.add_backup(record("b1", "n1")));
    const auto aside = kept_aside(dir_);
    ASSERT_EQ(aside.size(), 1u);
    // The refused text is 100000 levels deep, so it is compared as bytes and not parsed.
    EXPECT_EQ(read_bytes(aside[0]), deep);
    EXPECT_EQ(keys_of(Json::parse(read_bytes(db_))), std::vector<std::string>{"b1"});
}

// The history is never read through a link, from a FIFO or a device, nor when
// it is larger than 64 MiB: the store starts empty at once, says why, and the
// next save renames the entry aside (untouched) before writing the file.
TEST_F(BackupManagerTest, NonRegularOrOversizedHistoryIsRenamedAside) {
    // `plant` puts the entry at the history's path and `check_aside` examines it after the rename.
    // The check is separate for each case because these entries cannot all be read back: /dev/zero
    // never ends, and opening a FIFO for reading would wait for a writer.
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string error;  // in the loading line
        std::function<void(const fs::path&)> check_aside;
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", db_); },
         "pas un fichier ordinaire (lien symbolique)",
         [](const fs::path& p) {
             // symlink_status looks at the link itself. The link must have been moved as it was,
             // still pointing to the same target.
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             EXPECT_EQ(fs::read_symlink(p), "/dev/zero");
         }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0); },
         "pas un fichier ordinaire (tube nommé)",
         [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p))); }},
        {"larger than 64 MiB",
         [&] {
             // The content starts as a valid history, then grows with zero bytes to one byte above
             // 64 MiB. The expected error shows that the size is what gets it refused.
             write_bytes(db_, "{}");
             fs::resize_file(db_, (std::uintmax_t{64} << 20) + 1);
         },
         "fichier trop volumineux (plus de 64 Mio)",
         [](const fs::path& p) { EXPECT_EQ(fs::file_size(p), (std::uintmax_t{64} << 20) + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Removes a link or a FIFO itself, not what it leads to. The error code covers the first
        // round, when nothing exists yet.
        fs::remove(db_, ec);
        for (const auto& old : kept_aside(dir_)) fs::remove(old);
        c.plant();
        ScopedConsoleCapture capture;
        BackupManager store(db_);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0], kErrorLinePrefix + c.error + ")");
        // The store keeps the same message that it printed, so callers can learn of the failure
        // without reading the console.
        EXPECT_EQ(store.load_error, c.error);
        EXPECT_TRUE(store.backups.empty());
        ASSERT_TRUE(store.add_backup(record("b1", "n1")));
        const auto aside = kept_aside(dir_);
        ASSERT_EQ(aside.size(), 1u);
        c.check_aside(aside[0]);
        // The new history must be a regular file of its own, not something written through the
        // planted link or into the FIFO.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db_)));
        EXPECT_EQ(keys_of(Json::parse(read_bytes(db_))), std::vector<std::string>{"b1"});
    }
}

// The loader builds the tree in one pass: member order as written, a name
// given twice keeps its first place and takes its last value, as the JSON
// library's own parser does.
TEST_F(BackupManagerTest, LoadingKeepsTheOrderOfTheFile) {
    // In the second text "b" appears twice: it must stay first and hold {"x": 4, "w": true}, the
    // inner "x" following the same rule. The third has a byte order mark and the largest unsigned
    // 64-bit integer.
    const std::vector<std::string> texts = {
        R"({"b": {"x": 1, "y": [1, {"z": null}]}, "a": 2.5, "c": "é"})",
        R"({"b": {"x": 1}, "a": 2, "b": {"x": 3, "x": 4, "w": true}})",
        "\xEF\xBB\xBF"
        R"({"k": [[], {}, "", -7, 18446744073709551615]})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        write_bytes(db_, text);
        ScopedConsoleCapture capture;
        const BackupManager store(db_);
        std::string_view body = text;
        if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
        const Json expected = Json::parse(body);
        // Equal dumps mean equal values in equal order, at every depth.
        EXPECT_EQ(store.backups.dump(), expected.dump());
        EXPECT_EQ(keys_of(store.backups), keys_of(expected));
    }
}

// With a list to fill, the listing leaves out the two bad records, reports each one and returns
// the rest. Without it, the first bad record makes the call throw.
TEST_F(BackupManagerTest, ListingPassesOverRecordsItCannotShow) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    // Records put straight into the public map bypass add_backup, which is how a test gets
    // malformed ones in.
    store.backups["a1"] = Json{{"name", "good"}, {"size", 10}};
    store.backups["b2"] = Json{{"name", "bad"}, {"size", "abc"}};
    store.backups["c3"] = Json::array();
    store.backups["d4"] = Json{{"name", "fine"}};
    std::vector<std::string> skipped;
    const auto entries = store.list_backups(skipped);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["id"], "a1");
    EXPECT_EQ(entries[1]["id"], "d4");
    ASSERT_EQ(skipped.size(), 2u);
    // The report names the record, the member and the JSON type found, so the entry can be located
    // in the file.
    EXPECT_EQ(skipped[0], "b2 : \"size\" n'est pas un nombre (string)");
    EXPECT_TRUE(skipped[1].starts_with("c3 : ")) << skipped[1];
    EXPECT_ANY_THROW((void)store.list_backups());  // the plain listing still fails as a whole
}

// Two bad files set aside in quick succession need different names. If the second rename reused
// the first name, "premier" would be lost.
TEST_F(BackupManagerTest, SecondCopyAsideGetsACounter) {
    ScopedConsoleCapture capture;
    write_bytes(db_, "premier");
    ASSERT_TRUE(BackupManager(db_).add_backup(record("b1", "n1")));
    write_bytes(db_, "second");
    ASSERT_TRUE(BackupManager(db_).add_backup(record("b2", "n2")));
    const auto aside = kept_aside(dir_);
    ASSERT_EQ(aside.size(), 2u);
    // The contents are sorted as well, so the test does not depend on which of the two names comes
    // first.
    std::vector<std::string> bytes = {read_bytes(aside[0]), read_bytes(aside[1])};
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, (std::vector<std::string>{"premier", "second"}));
}

// The store loaded fine and knows "b1", then the file is damaged from outside. The merge has
// nothing readable to take in, so the save keeps the damaged bytes aside and writes the whole map
// in memory: "b1" survives next to the new "b2".
TEST_F(BackupManagerTest, HistoryBrokenAfterLoadingIsKeptAsideAndMapWritten) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    ASSERT_TRUE(store.add_backup(record("b1", "n1")));
    write_bytes(db_, "{tronqué");
    ASSERT_TRUE(store.add_backup(record("b2", "n2")));
    const auto aside = kept_aside(dir_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_bytes(aside[0]), "{tronqué");
    EXPECT_EQ(keys_of(Json::parse(read_bytes(db_))), (std::vector<std::string>{"b1", "b2"}));
}

// ---------------------------------------------------------------------------
// Several stores on one file

TEST_F(BackupManagerTest, TwoStoresSavingInTurnKeepBothRecords) {
    ScopedConsoleCapture capture;
    // Both stores load before either saves, so neither has the other's record in memory. The
    // second save must find "b1" in the file and keep it.
    BackupManager first(db_);
    BackupManager second(db_);
    ASSERT_TRUE(first.add_backup(record("b1", "n1")));
    ASSERT_TRUE(second.add_backup(record("b2", "n2")));
    EXPECT_EQ(keys_of(Json::parse(read_bytes(db_))), (std::vector<std::string>{"b1", "b2"}));
    // The merge also updates the saving store's own map, with the record found in the file ahead
    // of the new one.
    EXPECT_EQ(keys_of(second.backups), (std::vector<std::string>{"b1", "b2"}));
}

// A three-way merge: what a store loaded, what it holds now and what the file holds now. "r" was
// changed by `mine`, "s" and "new-other" by `other`, and "old" was removed by `mine`. Each change
// must win over the unchanged copy on the other side.
TEST_F(BackupManagerTest, MergeKeepsOwnChangesAndOthersRecords) {
    write_bytes(db_, R"({"old": {"timestamp": "2000-01-01T00:00:00"}, "r": {"name": "r0"},)"
                     R"( "s": {"name": "s0"}})");
    ScopedConsoleCapture capture;
    BackupManager mine(db_);
    BackupManager other(db_);
    ASSERT_TRUE(other.add_backup(record("s", "s-other")));  // changed elsewhere
    ASSERT_TRUE(other.add_backup(record("new-other", "x")));
    ASSERT_TRUE(mine.add_backup(record("r", "r-mine")));  // changed here
    // When this save starts, the file still contains "old". The removal has to count as a change
    // of this store, or the merge would bring the record back.
    ASSERT_EQ(mine.clear_old_backups(30), 1);             // removed here

    const Json file = Json::parse(read_bytes(db_));
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"r", "s", "new-other"}));
    EXPECT_EQ(file["r"]["name"], "r-mine");
    EXPECT_EQ(file["s"]["name"], "s-other");
    // After the save, the map in memory and the file must match, changes made by the other store
    // included.
    EXPECT_EQ(mine.backups, file);
}

// Runs the same race twice, between processes and then between threads, because a lock may hold
// off one kind of rival and not the other. Both rounds add to one file, so a lost update in either
// shows up as a missing key.
TEST_F(BackupManagerTest, ConcurrentStoresLoseNoRecord) {
    constexpr int kWriters = 6;
    // Processes: each child waits on a pipe so that all of them add at once.
    {
        // The pipe serves as a starting gate and carries no data: the children wait for its end of
        // file.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kWriters; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char go = 0;
                // read() returns 0 once no write end is open anywhere. Each child therefore closes
                // its inherited copy first, and the parent closes its own after the last fork; one
                // copy left open would keep the children waiting forever.
                const bool started = ::read(gate[0], &go, 1) == 0;  // released when closed
                ScopedConsoleCapture quiet;
                // Built after the gate opens, so that the loads overlap as well as the saves.
                BackupManager store(db_);
                // The result leaves as the exit status, through _exit: the child then runs neither
                // the rest of the test nor the fixture's teardown, which would delete the
                // directory the others are using.
                const bool ok = started && store.add_backup(record("p" + std::to_string(i), "n"));
                ::_exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const pid_t pid : children) {
            int status = 0;
            // Waiting for every child also ensures that the process round is over before the
            // threads start.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }
    // Threads: one store each.
    {
        ScopedConsoleCapture quiet;
        std::vector<std::thread> threads;
        // Elements of type char can be written by different threads at once. vector<bool> packs
        // its elements into shared words, so the same writes would be a data race.
        std::vector<char> ok(kWriters, 0);
        for (int i = 0; i < kWriters; ++i) {
            // `i` is captured by value because the loop goes on changing it while the threads run.
            threads.emplace_back([this, i, &ok] {
                BackupManager store(db_);
                ok[i] = store.add_backup(record("t" + std::to_string(i), "n"));
            });
        }
        // Joining comes before reading `ok` and the file; until then the threads may still be
        // writing.
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), kWriters);
    }
    const Json file = Json::parse(read_bytes(db_));
    // Six records from the processes and six from the threads: 12 in all.
    EXPECT_EQ(file.size(), 2u * kWriters);
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_TRUE(file.contains("p" + std::to_string(i)));
        EXPECT_TRUE(file.contains("t" + std::to_string(i)));
    }
}

// ---------------------------------------------------------------------------
// Adding

TEST_F(BackupManagerTest, AddBackupPicksTheId) {
    struct Case {
        Json metadata;
        std::optional<std::string> id;
    };
    // A filled "backup_id" wins over "id", an empty one counts as absent and gives way to "id",
    // and with neither the record is refused.
    const std::vector<Case> cases = {
        {{{"backup_id", "b1"}, {"id", "other"}, {"name", "n"}}, "b1"},
        {{{"backup_id", ""}, {"id", "abc"}, {"name", "n"}}, "abc"},
        {{{"id", "only-id"}, {"name", "n"}}, "only-id"},
        {{{"backup_id", ""}, {"id", ""}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metadata.dump());
        // Each case starts without a history, so the file found afterwards was written by this
        // case.
        fs::remove(db_);
        ScopedConsoleCapture capture;
        BackupManager store(db_);
        const bool added = store.add_backup(c.metadata);
        const auto lines = capture.lines();
        if (!c.id) {
            EXPECT_FALSE(added);
            // A refusal must leave no trace: nothing in the map, and no file created.
            EXPECT_EQ(lines.back(), "ERROR Erreur: backup_id introuvable, backup non enregistré");
            EXPECT_TRUE(store.backups.empty());
            EXPECT_FALSE(fs::exists(db_));
            continue;
        }
        ASSERT_TRUE(added);
        EXPECT_EQ(lines.back(), "  -> Backup enregistré: n");
        const auto filed = store.get_backup(*c.id);
        ASSERT_TRUE(filed);
        // The stored record always has "backup_id", even where the metadata gave only "id", as in
        // the "only-id" case.
        EXPECT_EQ((*filed)["backup_id"], *c.id);
        EXPECT_EQ(keys_of(*filed).back(), "registered_at");
        const std::string registered = (*filed)["registered_at"];
        EXPECT_TRUE(std::regex_match(registered, stamp)) << registered;
        // A time falling on a whole second is written with no fraction at all, which is why the
        // pattern makes the six digits optional.
        EXPECT_FALSE(registered.ends_with(".000000"));
        // The file must hold exactly what get_backup returns, the added members included.
        EXPECT_EQ(Json::parse(read_bytes(db_))[*c.id], *filed);
    }
}

// Metadata with an ID alone is enough to be filed; the missing name affects only the printed line.
// An unknown ID gives an empty result, not an exception.
TEST_F(BackupManagerTest, AddBackupWithoutNameSaysSansNom) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    ASSERT_TRUE(store.add_backup(Json{{"id", "x"}}));
    EXPECT_EQ(capture.lines().back(), "  -> Backup enregistré: Sans nom");
    EXPECT_FALSE(store.get_backup("absent"));
}

// Adding under an existing ID updates the record where it stands. Removing and appending it would
// give a, c, b, both in memory and in the file.
TEST_F(BackupManagerTest, ReplacingKeepsThePlace) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.add_backup(record(id, "v1")));
    ASSERT_TRUE(store.add_backup(record("b", "v2")));
    const std::vector<std::string> order = {"a", "b", "c"};
    EXPECT_EQ(keys_of(store.backups), order);
    EXPECT_EQ(store.backups["b"]["name"], "v2");
    const Json file = Json::parse(read_bytes(db_));
    EXPECT_EQ(keys_of(file), order);
    EXPECT_EQ(file["b"]["name"], "v2");
}

TEST_F(BackupManagerTest, FailedSaveKeepsTheRecordInMemory) {
    ScopedConsoleCapture capture;
    // The parent folder does not exist. Loading treats that as a missing history, without an
    // error, while saving has nowhere to write.
    BackupManager store((dir_ / "absent" / "backups.json").string());
    EXPECT_FALSE(store.add_backup(record("b1", "n1")));
    const auto lines = capture.lines();
    // One line from loading, one from the save with its cause, and one from add_backup reporting
    // that the save failed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kNewLine);
    EXPECT_TRUE(lines[1].starts_with("ERROR Erreur sauvegarde DB: ")) << lines[1];
    EXPECT_EQ(lines[2], "ERROR ERROR sauvegarde base de données");
    // add_backup returned false, yet the record is in the map: false here means "not on disk", not
    // "not added".
    EXPECT_TRUE(store.get_backup("b1"));
}

// A link planted where the lock file goes is refused: the save fails and the
// link's target is never created.
TEST_F(BackupManagerTest, LinkPlantedAsTheLockFileIsRefused) {
    // The target's folder exists and the target does not, so opening the lock through the link
    // with a creating flag would succeed and leave a file there.
    const fs::path target = dir_ / "victim" / "created_by_the_lock";
    fs::create_directories(target.parent_path());
    fs::create_symlink(target, dir_ / "backups.json.lock");
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    EXPECT_FALSE(store.add_backup(record("b1", "n1")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    // Without the lock nothing may be written, so the history itself must not appear either.
    EXPECT_FALSE(fs::exists(db_));
    // The link stays where it was: the store refuses it and does not clear it away.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "backups.json.lock")));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "ERROR Erreur sauvegarde DB: le verrou " + db_ +
                            ".lock est un lien symbolique : refusé");
}

// ---------------------------------------------------------------------------
// Listing and statistics

TEST_F(BackupManagerTest, ListBackupsDefaultsAndFailures) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    EXPECT_TRUE(store.list_backups().empty());
    store.backups["x"] = Json::object();
    store.backups["y"] =
        Json{{"name", "n"},      {"source", "/src"}, {"size", 2097152},    {"files_count", 4},
             {"timestamp", "t"}, {"duration", 1.5},  {"speed_bps", 524288}};
    const auto entries = store.list_backups();
    ASSERT_EQ(entries.size(), 2u);
    // Missing texts become "Inconnu" and missing counts an integer 0, while the derived values are
    // floats, hence 0.0 for "size_mb" and "speed_mbps".
    EXPECT_EQ(entries[0].dump(),
              R"({"id":"x","name":"Inconnu","source":"Inconnu","size":0,"size_mb":0.0,)"
              R"("files":0,"timestamp":"Inconnu","duration":0,"speed_mbps":0.0})");
    // Both conversions divide by 1048576: 2097152 bytes give 2.0, and 524288 bytes per second give
    // 0.5.
    EXPECT_EQ(entries[1].dump(),
              R"({"id":"y","name":"n","source":"/src","size":2097152,"size_mb":2.0,)"
              R"("files":4,"timestamp":"t","duration":1.5,"speed_mbps":0.5})");

    store.backups["z"] = Json{{"size", "grand"}};
    EXPECT_ANY_THROW((void)store.list_backups());
    // The map is public and may be replaced by something that is not an object; the listing then
    // throws rather than looking empty.
    store.backups = Json::array();
    EXPECT_ANY_THROW((void)store.list_backups());
}

TEST_F(BackupManagerTest, StatsTable) {
    struct Case {
        const char* label;
        Json backups;
        std::string expected;  // compact dump
        bool error_line;
    };
    // For an empty map the averages are the integer 0, otherwise they are floats: 4 bytes over 2
    // records give 2.0. "last_backup" is the greatest timestamp text, so the June record wins
    // although its hour is earlier. A record that cannot be summed, or timestamps of mixed types,
    // give a shorter result with four zeros and an error line.
    const std::vector<Case> cases = {
        {"empty", Json::object(),
         R"({"total_backups":0,"total_size":0,"total_size_gb":0.0,"total_files":0,)"
         R"("total_duration":0,"avg_size":0,"avg_files":0,"avg_duration":0,)"
         R"("last_backup":"Aucun"})",
         false},
        {"no timestamps", Json{{"a", Json::object()}, {"b", {{"size", 4}}}},
         R"({"total_backups":2,"total_size":4,"total_size_gb":3.725290298461914e-09,)"
         R"("total_files":0,"total_duration":0,"avg_size":2.0,"avg_files":0.0,)"
         R"("avg_duration":0.0,"last_backup":""})",
         false},
        {"sums",
         Json{{"a",
               {{"size", 1073741824},
                {"files_count", 3},
                {"duration", 1.5},
                {"timestamp", "2024-05-01T10:00:00"}}},
              {"b",
               {{"size", 1073741824},
                {"files_count", 1},
                {"duration", 2},
                {"timestamp", "2024-06-01T09:00:00"}}}},
         R"({"total_backups":2,"total_size":2147483648,"total_size_gb":2.0,"total_files":4,)"
         R"("total_duration":3.5,"avg_size":1073741824.0,"avg_files":2.0,)"
         R"("avg_duration":1.75,"last_backup":"2024-06-01T09:00:00"})",
         false},
        {"size not a number", Json{{"a", {{"size", "grand"}}}},
         R"({"total_backups":0,"total_size":0,"total_size_gb":0,"total_files":0})", true},
        {"mixed timestamps", Json{{"a", {{"timestamp", "t"}}}, {"b", {{"timestamp", 5}}}},
         R"({"total_backups":0,"total_size":0,"total_size_gb":0,"total_files":0})", true},
    };
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.backups = c.backups;
        // The capture spans all the cases and its lines add up, so each case counts from here.
        const std::size_t before = capture.lines().size();
        EXPECT_EQ(store.get_stats().dump(), c.expected);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), before + (c.error_line ? 1 : 0));
        if (c.error_line) {
            EXPECT_TRUE(lines.back().starts_with("ERROR Erreur dans get_stats: "));
        }
    }
}

// ---------------------------------------------------------------------------
// Pruning

class ScopedTimeZone {
  public:
    // Changes the zone for the whole process, and tzset() makes the C library take it up at once.
    // Stores should be used only while the object is alive.
    explicit ScopedTimeZone(const char* tz) {
        // Copied into a string, because setenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was not set is removed again. Setting it to an empty text would be a
        // different state, and the C library could then pick another zone.
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the zone a second time when destroyed.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    // Empty when TZ was not set beforehand, which is not the same as set to an empty text.
    std::optional<std::string> previous_;
};

TEST_F(BackupManagerTest, ClearOldBackupsTable) {
    // Local time nine hours east of UTC, so that an offset taken for local
    // time (or the reverse) moves the instant by hours.
    const ScopedTimeZone tz("XXX-9");
    // In a TZ text the sign counts westward, so "XXX-9" is nine hours ahead of UTC. One hour ago
    // then has two wall-clock forms nine hours apart, and confusing them cannot go unnoticed with
    // limits of thirty minutes and two hours.
    const std::time_t hour_ago = std::time(nullptr) - 3600;
    const std::time_t days_ago = std::time(nullptr) - 3 * 86400;
    const std::string local = wall_clock(hour_ago, false);
    const std::string utc = wall_clock(hour_ago, true);
    // The same instant as a clock two hours ahead of UTC would show it: the shift is added to the
    // time and then named in the suffix. The next line does the reverse for five and a half hours
    // behind.
    const std::string plus2 = wall_clock(hour_ago + 2 * 3600, true) + "+02:00";
    const std::string minus530 = wall_clock(hour_ago - 5 * 3600 - 1800, true) + "-05:30";
    // Only the date is kept, so the time of day is lost and the age lies somewhere between three
    // and four days. The limits of 2 and 5 days leave room for that.
    const std::string date_only = wall_clock(days_ago, false).substr(0, 10);
    // Limits are in days: 1/48 is thirty minutes and 1/12 is two hours, one on each side of the
    // hour-old timestamps.
    constexpr double kHalfHour = 1.0 / 48;
    constexpr double kTwoHours = 1.0 / 12;
    // Puts the limit a hundred years back, before 1970, where times counted from the epoch are
    // negative.
    constexpr double kCentury = 36500;

    struct Case {
        std::string label;
        // An absent key and a key holding null are different inputs, hence the optional around a
        // value that may itself be null.
        std::optional<Json> timestamp;  // nothing: key absent
        double days;
        int removed;
    };
    // Each notation comes in an older and a newer row, so that a misread offset fails at least one
    // of them: local time taken for UTC would lie in the future and not be removed. Texts that are
    // not a valid date or carry extra words, and values that are not texts, must keep their record
    // even with a limit of 0 days.
    const std::vector<Case> cases = {
        {"local, older", local, kHalfHour, 1},
        {"local, newer", local, kTwoHours, 0},
        {"Z, older", utc + "Z", kHalfHour, 1},
        {"Z, newer", utc + "Z", kTwoHours, 0},
        {"+02:00, older", plus2, kHalfHour, 1},
        {"+02:00, newer", plus2, kTwoHours, 0},
        {"-05:30, older", minus530, kHalfHour, 1},
        {"-05:30, newer", minus530, kTwoHours, 0},
        {"fraction", local + ".250000", kHalfHour, 1},
        {"fraction and Z", utc + ".5Z", kTwoHours, 0},
        {"date alone, older", date_only, 2, 1},
        {"date alone, newer", date_only, 5, 0},
        {"space separator", local.substr(0, 10) + " " + local.substr(11), kHalfHour, 1},
        {"days 0, past", "2000-01-01T00:00:00", 0, 1},
        {"days 0, future", "2999-01-01T00:00:00", 0, 0},
        {"large days", "2000-01-01T00:00:00", kCentury, 0},
        {"unparsable text", "hier soir", 0, 0},
        {"impossible date", "2023-02-29T10:00:00", 0, 0},
        {"hour 25", "2020-01-01T25:00:00", 0, 0},
        {"trailing text", "2020-01-01T10:00:00 environ", 0, 0},
        {"empty", "", 0, 0},
        {"null", Json(nullptr), 0, 0},
        {"number 0", 0, 0, 0},
        {"number", 1234, 0, 0},
        {"missing", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(db_);
        ScopedConsoleCapture capture;
        BackupManager store(db_);
        Json rec = {{"name", "n"}};
        if (c.timestamp) rec["timestamp"] = *c.timestamp;
        // Set in memory and not saved, so a file can appear only if the pruning writes it.
        store.backups["b1"] = rec;
        store.backups["keep"] = Json::object();
        EXPECT_EQ(store.clear_old_backups(c.days), c.removed);
        EXPECT_EQ(store.backups.contains("b1"), c.removed == 0);
        EXPECT_TRUE(store.backups.contains("keep"));
        // Pruning that removes nothing neither saves nor prints: no file appears, and the loading
        // line remains the only one.
        EXPECT_EQ(fs::exists(db_), c.removed > 0);
        EXPECT_EQ(capture.lines().size(), c.removed > 0 ? 2u : 1u);
    }
}

TEST_F(BackupManagerTest, ClearOldBackupsLinesAndFailure) {
    ScopedConsoleCapture capture;
    BackupManager store(db_);
    // The default limit on an empty store: nothing to remove and nothing printed.
    EXPECT_EQ(store.clear_old_backups(), 0);
    EXPECT_EQ(capture.lines().size(), 1u);

    // A whole number of days must print as "30", not "30.0", while 7.5 keeps its fraction.
    for (const double days : {30.0, 7.5}) {
        store.backups["a"] = Json{{"timestamp", "2000-01-01"}};
        store.backups["b"] = Json{{"timestamp", "2001-01-01T00:00:00Z"}};
        ASSERT_EQ(store.clear_old_backups(days), 2);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "  -> 2 vieux backups supprimés (> 30 jours)");
    EXPECT_EQ(lines.back(), "  -> 2 vieux backups supprimés (> 7.5 jours)");
    // The records were set in memory and pruned before any save, so the file shows the empty map
    // written after the removal.
    EXPECT_EQ(read_bytes(db_), "{}");

    // Insertion order matters: "old" is visited and removed before the array under "bad" makes the
    // pass fail. The call then returns 0 although the map has already lost a record.
    store.backups["old"] = Json{{"timestamp", "2000-01-01"}};
    store.backups["bad"] = Json::array();
    EXPECT_EQ(store.clear_old_backups(0), 0);
    EXPECT_TRUE(capture.lines().back().starts_with("ERROR Erreur nettoyage: "));
    EXPECT_FALSE(store.backups.contains("old"));  // removed in memory, not saved
    // The failure comes before the save, so the file still holds what the previous pruning wrote.
    EXPECT_EQ(read_bytes(db_), "{}");
}

}  // namespace
}  // namespace vdr

namespace vdr {
namespace {

// ---------------------------------------------------------------------------
// The listing read record by record

// What a listing shows, taken from the store loaded whole: its summaries,
// each with the record's "file_path" as "path", newest first.
// A listing as the store itself shows it.
struct StoreListing {
    std::vector<Json> entries;
    std::vector<std::string> skipped;
    // Empty both when the history was read and when there is none; only a refused file sets it.
    std::optional<std::string> load_error;
};

// Computes the expected listing the slow way. Summaries come from list_backups, each gets its path
// from the full record, and the order comes from a text key made of the timestamp, a "|" and the
// registration time.
[[nodiscard]] StoreListing listing_through_the_store(const std::string& db) {
    ScopedConsoleCapture quiet;
    const BackupManager store(db);
    StoreListing out;
    out.load_error = store.load_error;
    std::vector<std::pair<std::string, Json>> keyed;
    for (auto& e : store.list_backups(out.skipped)) {
        // The store is const, so this lookup requires an existing key. The IDs come from the same
        // map, which guarantees it.
        const Json& record = store.backups[e["id"].get<std::string>()];
        e["path"] = record.value("file_path", Json(nullptr));
        // Values that are not texts take part in the order through their JSON form: the number 12
        // sorts as "12".
        auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
        // Two records of the same second give "2026-05-05T05:05:05|1" and "...|2", so the later
        // registration comes first. The separator is compared like any other character, which
        // matters when one timestamp begins another. A record without a timestamp has "Inconnu"
        // here and so sorts ahead of those starting with a digit.
        keyed.emplace_back(
            text(e["timestamp"]) + "|" + text(record.value("registered_at", Json(""))),
            std::move(e));
    }
    // Stable, so records with equal keys stay in the order of the file, even though the sort is
    // descending.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [key, e] : keyed) out.entries.push_back(std::move(e));
    return out;
}

// nested(3) gives "[[[]]]": valid JSON whose depth is the argument.
[[nodiscard]] std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// The members of a history of one and a half megabytes, "dup" first: more than
// the fast reader takes at once, its strings full of what delimits records.
[[nodiscard]] std::string many_records() {
    // No outer braces: callers add them, along with the ending under test, be it valid, broken or
    // missing.
    std::string text = R"("dup": {"name": "premier"})";
    for (int i = 0; i < 6000; ++i) {
        const std::string n = std::to_string(i);
        // The name ends with an escaped backslash right before its closing quote, and contains an
        // escaped quote. A reader that only looked at the previous character would mistake where
        // the string ends and then take the brackets inside it for structure.
        text += R"(, "r)" + n + R"(": {"name": "a,b}c]d{e[f\"g\\", "source": "}, \"x\": {",)" +
                R"( "size": )" + n + R"(, "timestamp": "2026-01-01T00:00:)" + n +
                R"(", "other": [{"k": ",}]"}, [], {}], "file_path": "/d/)" + n + R"(\\"})";
    }
    return text;
}

// The listing reads the file through a fast reader, and through the full
// one whatever the fast one does not take: both must show what the store
// itself shows, for every kind of file.
TEST_F(BackupManagerTest, ListingAgreesWithTheStoreLoadedWhole) {
    // The small cases vary the order, the duplicates, the value types and the kinds of invalid
    // text. Those after megabytes put the difference at the very end, when thousands of records
    // have already been read. If the text turns out broken there, the store shows an error and no
    // records, so the listing must drop what it had gathered. If "dup" returns, its last value
    // must replace the first.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"plain records",
         R"({"a": {"name": "n1", "source": "/s", "size": 1048576, "files_count": 3,)"
         R"( "timestamp": "2026-01-02T03:04:05", "duration": 1.5, "speed_bps": 2097152,)"
         R"( "file_path": "/d/n1.orxh", "registered_at": "2026-01-02T03:04:06", "algo": "x"},)"
         R"( "b": {"name": "n2", "timestamp": "2026-01-03T00:00:00", "size": 7}})"},
        {"one second, told apart by registration; no timestamp",
         R"({"x": {"timestamp": "2026-05-05T05:05:05", "registered_at": "1"},)"
         R"( "y": {"timestamp": "2026-05-05T05:05:05", "registered_at": "2"},)"
         R"( "z": {"name": "sans date"}, "w": {"timestamp": 12}})"},
        {"timestamps that begin one another, or hold the separator",
         R"({"t1": {"timestamp": "2026", "registered_at": "z"}, "t2": {"timestamp": "2026|a"},)"
         R"( "t3": {"timestamp": "2026|"}, "t4": {"timestamp": "20261"}, "t5": {"timestamp": "202"},)"
         R"( "t6": {"timestamp": 2026, "registered_at": 7}, "t7": {"timestamp": "2026", "registered_at": "|"},)"
         R"( "t8": {"timestamp": "2026\u00e9"}, "t9": {"timestamp": "2026~", "registered_at": ""}})"},
        {"records of one second in the file's order, then a newer one",
         R"({"p": {"timestamp": "2026"}, "q": {"timestamp": "2026"}, "r": {"timestamp": "2027"}})"},
        {"an ID given twice, a member given twice",
         R"({"b": {"name": "first"}, "a": {"name": "x", "name": "y"}, "b": {"name": "last"}})"},
        {"records that cannot be shown",
         R"({"ok": {"size": 5}, "bad": {"size": "abc"}, "list": [], "scalar": 3,)"
         R"( "speed": {"speed_bps": null}})"},
        {"values of every kind in the shown members",
         R"({"r": {"name": {"deep": [1, {"k": null}]}, "source": true, "size": -4,)"
         R"( "files_count": 18446744073709551615, "timestamp": ["t"], "duration": 1e300,)"
         R"( "file_path": "é\u00e9\ud83d\ude00"}})"},
        {"a number the fast reader refuses", R"({"r": {"size": 1e400, "name": "n"}})"},
        {"an integer beyond 64 bits", R"({"r": {"files_count": 123456789012345678901234567890}})"},
        {"deep nesting in a member not shown",
         R"({"r": {"name": "n", "other": )" + nested(200) + "}}"},
        {"nesting too deep for the store", R"({"r": {"other": )" + nested(300) + "}}"},
        {"byte order mark",
         "\xEF\xBB\xBF"
         R"({"r": {"name": "n"}})"},
        {"empty", "{}"},
        {"not an object", "[1, 2]"},
        {"a string", R"("texte")"},
        {"truncated", R"({"r": {"name": "n")"},
        {"invalid UTF-8", "{\"r\": {\"name\": \"\xff\"}}"},
        {"a control character", "{\"r\": {\"name\": \"a\x01\"}}"},
        {"a lone surrogate", R"({"r": {"name": "\ud800"}})"},
        {"trailing text", R"({"r": {}} x)"},
        {"megabytes of records, an ID given again at the end",
         "{" + many_records() + R"(, "dup": {"name": "dernier"}})"},
        {"a trailing comma after megabytes", "{" + many_records() + ", }"},
        {"an empty member after megabytes", "{" + many_records() + R"(, , "z": {}})"},
        {"a bracket closing the object after megabytes", "{" + many_records() + "]"},
        {"two members without a comma after megabytes", "{" + many_records() + R"( "z": {}})"},
        {"a control character after megabytes",
         "{" + many_records() + ", \"z\": {\"name\": \"\x02\"}}"},
        {"text after megabytes", "{" + many_records() + "} {}"},
        {"cut short after megabytes", "{" + many_records()},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        write_bytes(db_, text);
        const StoreListing expected = listing_through_the_store(db_);
        // Moved, the listing's entries keep their texts.
        HistoryListing read = read_history_listing(db_);
        const HistoryListing got = std::move(read);
        // Even the error message must be the same, so it does not reveal which reader handled the
        // file.
        EXPECT_EQ(got.load_error, expected.load_error);
        EXPECT_EQ(got.skipped, expected.skipped);
        // Fatal on a mismatch, since the loop below uses one index for both lists.
        ASSERT_EQ(got.entries.size(), expected.entries.size());
        for (std::size_t i = 0; i < got.entries.size(); ++i)
            EXPECT_EQ(got.entries[i].to_json().dump(), expected.entries[i].dump()) << i;
    }
}

// However the file's bytes arrive, the fast reader takes a long history
// whole, record by record, in order.
TEST(HistoryScan, TakesALongHistoryWhateverTheReadsReturn) {
    // The mark, the blank before the brace and the one after the last brace must all be accepted
    // by the fast reader.
    const std::string text = "\xEF\xBB\xBF {" + many_records() + R"(, "dup": {"name": "fin"}} )";
    // The order of these names is the order of `members` in each record handed to the sink.
    const std::array<std::string_view, 2> keep = {"name", "size"};
    // One byte at a time splits every token, 4093 makes the cuts fall at shifting places within
    // the records, and 4 MiB fills as much as the reader asks for.
    for (const std::size_t step : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 22}) {
        SCOPED_TRACE(step);
        std::size_t at = 0;
        const internal::HistoryTextSource source = [&](std::span<char> into) {
            // Bounded by the step, the room offered and the text left. At the end this is 0, which
            // tells the reader that nothing more will come.
            const std::size_t n = std::min({step, into.size(), text.size() - at});
            std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
            at += n;
            return n;
        };
        std::vector<std::string> ids;
        std::string last_name;
        // Starts as true, so the false expected at the end must have been set by the sink.
        bool last_has_size = true;
        const internal::HistoryRecordSink sink = [&](std::string_view id,
                                                     const internal::RecordView& r) {
            // The ID arrives as a view, so it is copied into a string that outlives the call.
            ids.emplace_back(id);
            ASSERT_EQ(r.members.size(), keep.size());
            last_name = r.members[0].kind == internal::MemberView::Kind::text
                            ? std::string(r.members[0].text)
                            : "?";
            last_has_size = r.members[1].kind != internal::MemberView::Kind::absent;
        };
        ASSERT_TRUE(internal::scan_history_records(source, keep, 128, sink));
        // The scan passes on both "dup" records as well as the 6000 others. Resolving a repeated
        // ID is left to whoever receives them.
        ASSERT_EQ(ids.size(), 6002U);
        EXPECT_EQ(ids[0], "dup");
        EXPECT_EQ(ids[1], "r0");
        EXPECT_EQ(ids[6000], "r5999");
        EXPECT_EQ(last_name, "fin");
        // The final "dup" has no "size". Its slot is still there, marked absent, and must not
        // carry over the value of the record before it.
        EXPECT_FALSE(last_has_size);
    }
}

TEST_F(BackupManagerTest, ListingIsNewestFirstWithThePath) {
    write_bytes(db_, R"({"old": {"timestamp": "2026-01-01T00:00:00", "file_path": "/d/old.orxh"},)"
                     R"( "new": {"timestamp": "2026-02-01T00:00:00"},)"
                     R"( "tie2": {"timestamp": "2026-01-15T00:00:00", "registered_at": "b"},)"
                     R"( "tie1": {"timestamp": "2026-01-15T00:00:00", "registered_at": "a"}})");
    const HistoryListing got = read_history_listing(db_);
    std::vector<std::string> ids;
    for (const auto& e : got.entries) ids.emplace_back(e.id);
    // "tie2" and "tie1" share a timestamp, so their registration times decide: "b" is greater than
    // "a" and comes first, against neither the file's order nor the alphabetical order of the
    // texts but newest first.
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie2", "tie1", "old"}));
    EXPECT_EQ(got.entries.back().to_json()["path"], "/d/old.orxh");
    // A record without "file_path" still has the "path" member, holding null.
    EXPECT_TRUE(got.entries.front().to_json()["path"].is_null());
    EXPECT_FALSE(got.load_error);
}

TEST_F(BackupManagerTest, ListingOfAMissingOrUnsafeFile) {
    EXPECT_TRUE(read_history_listing(db_).entries.empty());
    // A missing history is a normal first start: an empty listing and no error.
    EXPECT_FALSE(read_history_listing(db_).load_error);
    // /dev/zero has no end, so a reader that followed the link would not finish by reaching the
    // end of the file. The refusal has to come from looking at the entry itself.
    ASSERT_EQ(::symlink("/dev/zero", db_.c_str()), 0);
    const HistoryListing linked = read_history_listing(db_);
    EXPECT_TRUE(linked.entries.empty());
    ASSERT_TRUE(linked.load_error);
    EXPECT_NE(linked.load_error->find("lien symbolique"), std::string::npos) << *linked.load_error;
}

}  // namespace
}  // namespace vdr
