/*
 * Pins down what streaming verification returns, prints and logs for intact, damaged and cut
 * containers, and how the authentication diagnosis tells a wrong password from damaged frames.
 * Small tar streams are cut into frames of chosen sizes, written as containers and then altered at
 * offsets taken from the layout that the writer returns. A helper runs the verifier and gathers
 * its result, console lines and last error, which table-driven tests compare with exact expected
 * values. The logging test swaps in a recording logger, which must be in place before the object
 * under test is built.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <tuple>

#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/logger.hpp"
#include "support/restore_harness.hpp"

namespace vdr {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Kind = AuthDiagnosis::Kind;

// A tar stream whose data runs past 8 KiB, cut into 4 KiB frames (5 frames),
// so that a cut after frame 1 falls inside the file's data.
std::string sample_tar() {
    // A 512-byte header and 9000 bytes of data reach past offset 8192, where the second 4096-byte
    // frame ends.
    return make_tar({tar_file("data.bin", pseudo_random(9000, 5))});
}

// The last piece may be shorter: 10 bytes cut by 4 give pieces of 4, 4 and 2. An empty string
// gives no piece at all, and n must be above zero or the loop would not advance.
std::vector<std::string> chunks_of(const std::string& s, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
    return out;
}

// The offset counts from the start of the container file and must lie inside it, as nothing checks
// it.
void flip(const std::string& path, std::uint64_t offset) {
    Bytes b = read_bytes(path);
    b[offset] ^= 0x01;
    write_bytes(path, b);
}

// Changes one character of the backup id: still valid JSON, different bytes.
void alter_header(const std::string& path) {
    std::string s = read_file(path);
    // The searched text is 14 characters long, so this lands on the first character of the id
    // itself. The next line picks 'b' when that character is already 'a', so the byte changes
    // whatever it was.
    auto at = s.find("\"backup_id\": \"") + 14;
    s[at] = s[at] == 'a' ? 'b' : 'a';
    write_file(path, s);
}

// What one verification run leaves behind, copied out so that it outlives the verifier and the
// console capture.
struct Verified {
    Result result;
    std::vector<std::string> lines;
    std::optional<std::string> last_error;
};

Verified verify(const std::string& path, const std::string& password) {
    Verified v;
    BackupImpl core;
    ScopedConsoleCapture capture;
    // A leftover value shows whether the run really updates the field: success must clear it and
    // failure must replace it.
    core.last_verify_error = "stale";
    v.result = core._verify_backup_v2_streaming(path, password);
    v.lines = capture.lines();
    v.last_error = core.last_verify_error;
    return v;
}

TEST(VerifyStream, OutcomeTable) {
    const std::string good = ContainerOptions{}.password;
    const std::string tar = sample_tar();
    // Rows that leave out the password get the one the container was written with.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // writes the container
        const char* reason;
        const char* last_line;  // nullptr: no line at all
        std::string password = ContainerOptions{}.password;
    };
    // Returns the layout with the frame offsets. Rows that damage the container call it inside
    // their own lambda, so the offsets match the file just written.
    auto five_frames = [&](const std::string& p) {
        return write_container_chunks(p, chunks_of(tar, 4096));
    };
    // Rows with no expected line are those that fail before verification prints its START line: an
    // empty password, a missing file, or a file whose header cannot serve.
    const std::vector<Case> cases = {
        {"intact", five_frames, "ok", "[VERIFY_V2] SUCCESS"},
        {"wrong password", five_frames, "auth_failed", "[VERIFY_V2] ERROR: InvalidTag",
         "wrong password!!"},
        {"empty password", five_frames, "empty_password", nullptr, ""},
        {"header changed, still valid JSON",
         [&](const std::string& p) {
             five_frames(p);
             alter_header(p);
         },
         "auth_failed", "[VERIFY_V2] ERROR: InvalidTag"},
        {"ciphertext byte flipped in frame 2",
         [&](const std::string& p) { flip(p, five_frames(p).frame_offsets[2] + 100); },
         "auth_failed", "[VERIFY_V2] ERROR: InvalidTag"},
        {"tag byte flipped in frame 0",
         [&](const std::string& p) { flip(p, five_frames(p).frame_offsets[1] - 1); }, "auth_failed",
         "[VERIFY_V2] ERROR: InvalidTag"},
        {"cut inside a frame",
         [&](const std::string& p) { fs::resize_file(p, five_frames(p).frame_offsets[2] + 50); },
         "exception",
         "[VERIFY_V2] ERROR: exception ValueError invalid_v2_chunk_length:4112:remaining:46"},
        {"cut at a frame boundary",
         [&](const std::string& p) { fs::resize_file(p, five_frames(p).frame_offsets[2]); },
         "truncated", "[VERIFY_V2] ERROR: truncated"},
        {"header and no frame", [&](const std::string& p) { write_container(p, ""); }, "truncated",
         "[VERIFY_V2] ERROR: truncated"},
        {"frames without plaintext in the middle",
         [&](const std::string& p) {
             // Empty frames carry no archive bytes but still take a place in the sequence, and
             // they must not be taken for the end of the stream.
             write_container_chunks(p, {tar.substr(0, 1000), "", "", tar.substr(1000)});
         },
         "ok", "[VERIFY_V2] SUCCESS"},
        {"three stray bytes after the last frame",
         [&](const std::string& p) {
             five_frames(p);
             std::string s = read_file(p);
             write_file(p, s + "xyz");
         },
         "ok", "[VERIFY_V2] SUCCESS"},
        {"container version field changed",
         [&](const std::string& p) {
             five_frames(p);
             std::string s = read_file(p);
             // Byte 9 is the low byte of the version field, which verification accepts here with a
             // value of 7.
             s[9] = 7;
             write_file(p, s);
         },
         "ok", "[VERIFY_V2] SUCCESS"},
        // A container that restore would refuse does not verify either.
        {"archive that is not tar",
         [&](const std::string& p) {
             // The frames authenticate, so this failure comes from reading the decrypted bytes as
             // an archive: the first block is not a valid tar header, hence offset 0.
             write_container(p, std::string(3072, 'x') + std::string(1024, '\0'));
         },
         "exception", "[VERIFY_V2] ERROR: exception ArchiveError en-tete tar invalide a l'octet 0"},
        {"no file", [](const std::string&) {}, "file_not_found", nullptr},
        {"not a container", [](const std::string& p) { write_file(p, "hello"); },
         "unrecognized_format_or_bad_header", nullptr},
        {"legacy container", [](const std::string& p) { write_legacy_container(p); },
         "header_missing_crypto_params", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path = tmp / "c.orxh";
        c.make(path);
        Verified v = verify(path, c.password);
        const bool ok = std::string(c.reason) == "ok";
        EXPECT_EQ(v.result, (Result{ok, c.reason}));
        // The last error repeats the reason on failure and is empty on success, which also proves
        // that the stale value is gone.
        EXPECT_EQ(v.last_error, ok ? std::nullopt : std::optional<std::string>(c.reason));
        if (c.last_line == nullptr) {
            EXPECT_TRUE(v.lines.empty());
            continue;
        }
        ASSERT_FALSE(v.lines.empty());
        EXPECT_EQ(v.lines.front(), "[VERIFY_V2] START");
        EXPECT_EQ(v.lines.back(), c.last_line);
    }
}

// With a single frame, progress goes straight to 100%, so the complete output is known and can be
// compared line by line.
TEST(VerifyStream, OneFrameLinesInOrder) {
    TempDir tmp;
    const std::string path = tmp / "c.orxh";
    write_container_members(path, {tar_file("a.txt", "a")});
    Verified v = verify(path, ContainerOptions{}.password);
    EXPECT_EQ(v.result, (Result{true, "ok"}));
    EXPECT_EQ(v.lines,
              (std::vector<std::string>{"[VERIFY_V2] START", "[VERIFY_V2] 100%",
                                        "[VERIFY_V2] EOF reached", "[VERIFY_V2] SUCCESS"}));
}

TEST(VerifyStream, PercentRisesOncePerWholePercentUpTo100) {
    TempDir tmp;
    const std::string path = tmp / "c.orxh";
    write_container(path,
                    make_tar({tar_file("big", pseudo_random(9u << 20, 2))}));  // three 4 MiB frames
    Verified v = verify(path, ContainerOptions{}.password);
    ASSERT_EQ(v.result, (Result{true, "ok"}));
    std::vector<int> percents;
    // The prefix "[VERIFY_V2] " takes 12 characters, so the number starts at index 12, and stoi
    // stops at the percent sign. Other lines do not end in '%' and are skipped.
    for (const auto& l : v.lines)
        if (l.size() > 12 && l.back() == '%') percents.push_back(std::stoi(l.substr(12)));
    ASSERT_GE(percents.size(), 3u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // Sorted with no equal neighbours means strictly rising, so no percentage is printed twice.
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(v.lines[v.lines.size() - 2], "[VERIFY_V2] EOF reached");
}

// Many small members with pax records (long names, times to the
// nanosecond), cut into frames of every awkward size, so that header blocks
// and pax records straddle frames: the archive is followed the same way
// whatever the cut, and a damaged header is named at the same offset.
TEST(VerifyStream, ArchiveFollowedAcrossFramesOfAnySize) {
    std::vector<TarMember> members;
    members.push_back(tar_dir("d"));
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        // Every third member gets a path of 126 characters, more than the 100-byte name field of a
        // tar header holds. Sizes vary from 0 up to 699 bytes, so most members need padding to a
        // full block.
        std::string path = i % 3 == 0 ? "d/" + std::string(120, 'n') + name : name;
        TarMember m = tar_file(path, pseudo_random(static_cast<std::size_t>(i * 37 % 700),
                                                   static_cast<std::uint32_t>(i)));
        // A fraction of a second does not fit the plain header, so it forces a pax record for
        // short names as well.
        m.mtime_nsec = 1000 + i;
        members.push_back(m);
    }
    members.push_back(tar_file("empty", ""));
    members.push_back(tar_symlink("link", "f001"));
    members.push_back(tar_hardlink("again", "f002"));
    const std::string tar = make_tar(members);
    // The ustar header of member "f031" (a short name: no pax path record).
    std::size_t header = std::string::npos;
    // Headers start on 512-byte boundaries, so only those are tried. The NUL after the name rules
    // out longer names that begin the same way, and the "ustar" mark at byte 257 rules out
    // ordinary data blocks.
    for (std::size_t at = 0; at + 512 <= tar.size(); at += 512)
        if (tar.compare(at, 5, std::string("f031\0", 5)) == 0 &&
            tar.compare(at + 257, 5, "ustar") == 0)
            header = at;
    ASSERT_NE(header, std::string::npos);
    std::string damaged = tar;
    // Byte 60 is past the end of the short name but inside the 512 bytes that the checksum covers,
    // so the name still reads the same while the header becomes invalid.
    damaged[header + 60] ^= 0x01;  // in its mode field: the checksum no longer holds
    // The end-of-archive marker and its fill dropped: the archive stops after its members.
    std::size_t last = tar.size();
    while (last > 0 && tar[last - 1] == '\0') --last;
    // Rounds up to a whole block so that the last header keeps its own trailing zeros: if the last
    // non-zero byte ends at 1000, then 1511 / 512 is 2 and the archive keeps 1024 bytes.
    const std::string unended = tar.substr(0, (last + 511) / 512 * 512);

    // The offset counts from the start of the archive, not of a frame, so the same message is
    // expected for all frame sizes.
    const std::string bad_header =
        "[VERIFY_V2] ERROR: exception ArchiveError en-tete tar invalide a l'octet " +
        std::to_string(header);
    // One byte per frame splits every field, 511 and 513 drift across the block boundaries, 512
    // matches them, and 1 MiB puts the whole archive in a single frame.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{511}, std::size_t{512},
                              std::size_t{513}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE("frames of " + std::to_string(chunk) + " bytes");
        TempDir tmp;
        const std::string path = tmp / "c.orxh";
        for (const auto& [plain, reason, last_line] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {tar, "ok", "[VERIFY_V2] SUCCESS"},
                 {damaged, "exception", bad_header},
                 {unended, "truncated", "[VERIFY_V2] ERROR: truncated"}}) {
            write_container_chunks(path, chunks_of(plain, chunk));
            Verified v = verify(path, ContainerOptions{}.password);
            EXPECT_EQ(v.result, (Result{reason == "ok", reason}));
            ASSERT_FALSE(v.lines.empty());
            EXPECT_EQ(v.lines.back(), last_line);
        }
    }
}

// Uses one object for both calls, so the second must set an error after the first left none.
TEST(VerifyStream, TruncationIsReportedByVerifyBackupToo) {
    TempDir tmp;
    const std::string path = tmp / "c.orxh";
    auto l = write_container_chunks(path, chunks_of(sample_tar(), 4096));
    ScopedCwd cwd(tmp.path());
    BackupImpl core;
    ScopedConsoleCapture capture;
    EXPECT_TRUE(core.verify_backup(path, ContainerOptions{}.password));
    EXPECT_FALSE(core.last_verify_error.has_value());
    fs::resize_file(path, l.frame_offsets[2]);  // the cut falls inside the file's data
    EXPECT_FALSE(core.verify_backup(path, ContainerOptions{}.password));
    EXPECT_EQ(core.last_verify_error, "truncated");
}

// A value that cannot be read as a number raises instead of returning a failed result, and it does
// so before the START line is printed.
TEST(VerifyStream, IterationsMustBeAWholeNumber) {
    TempDir tmp;
    const std::string path = tmp / "c.orxh";
    ContainerOptions o;
    o.iterations = "many";
    write_container_members(path, {tar_file("a", "a")}, o);
    BackupImpl core;
    ScopedConsoleCapture capture;
    EXPECT_THROW((void)core._verify_backup_v2_streaming(path, o.password), ValueError);
    EXPECT_TRUE(capture.lines().empty());
}

// ---------------------------------------------------------------- log lines

std::vector<std::string>& log_records() {
    static std::vector<std::string> records;
    return records;
}

// Prefixes each message with its level so one comparison checks level, text and order. The second
// argument of exception is left out of the record.
struct RecordingLogger final : Logger {
    void info(std::string_view m) override { log_records().push_back("INFO " + std::string(m)); }
    void error(std::string_view m) override { log_records().push_back("ERROR " + std::string(m)); }
    void exception(std::string_view m, std::string_view) override {
        log_records().push_back("EXC " + std::string(m));
    }
};

// Starts with an empty list and withdraws the recording factory on leaving the scope, even when a
// test returns early, so later tests do not log into it.
struct ScopedRecordingLogger {
    ScopedRecordingLogger() {
        log_records().clear();
        set_logger_factory([](std::string_view) -> std::shared_ptr<Logger> {
            return std::make_shared<RecordingLogger>();
        });
    }
    ~ScopedRecordingLogger() { set_logger_factory(nullptr); }
};

TEST(VerifyStream, LogLines) {
    TempDir tmp;
    const std::string path = tmp / "c.orxh";
    const std::string pw = ContainerOptions{}.password;
    auto l = write_container_chunks(path, chunks_of(sample_tar(), 4096));
    // Must come before the object under test, whose construction logs the first expected line,
    // "BackupCore ready".
    ScopedRecordingLogger rec;
    BackupImpl core;
    ScopedConsoleCapture capture;
    (void)core._verify_backup_v2_streaming(path, pw);
    (void)core._verify_backup_v2_streaming(path, "wrong password");
    // Keeps the length field and six bytes of frame 2, which is logged as an exception. The later
    // cut at the boundary removes those too and is logged as a truncation; the order matters
    // because resizing can shorten the file but not bring lost bytes back.
    fs::resize_file(path, l.frame_offsets[2] + 10);
    (void)core._verify_backup_v2_streaming(path, pw);
    fs::resize_file(path, l.frame_offsets[2]);
    (void)core._verify_backup_v2_streaming(path, pw);
    // One line for the construction and one for each of the four runs; where the file is named,
    // its folder is left out.
    EXPECT_EQ(log_records(), (std::vector<std::string>{
                                 "INFO BackupCore ready", "INFO VERIFY OK file=c.orxh",
                                 "ERROR VERIFY FAIL InvalidTag file=c.orxh", "EXC VERIFY FAILED",
                                 "ERROR VERIFY FAIL truncated file=c.orxh"}));
}

// ---------------------------------------------------------------- diagnosis

TEST(DiagnoseAuthentication, TellsAWrongPasswordFromDamagedFrames) {
    const std::string tar = sample_tar();
    // The total counts frames that could be read, whether or not they authenticate, and ok counts
    // those that do.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string password;
        Kind kind;
        std::optional<std::uint64_t> first_bad;
        std::uint64_t total;
        std::uint64_t ok;
        const char* message;
    };
    const std::string pw = ContainerOptions{}.password;
    // Three frames let the others vouch for the password when one is damaged.
    auto three = [&](const std::string& p) {
        return write_container_chunks(
            p, {tar.substr(0, 8000), tar.substr(8000, 8000), tar.substr(16000)});
    };
    auto one = [&](const std::string& p) { return write_container_chunks(p, {tar}); };
    const std::vector<Case> cases = {
        {"intact", three, pw, Kind::Intact, std::nullopt, 3, 3,
         "Conteneur intact : toutes les trames s'authentifient"},
        {"wrong password", three, "wrong password!!", Kind::WrongPassword, 0, 3, 0,
         "Mot de passe incorrect (ou en-tête modifié)"},
        {"header changed",
         [&](const std::string& p) {
             three(p);
             alter_header(p);
         },
         pw, Kind::WrongPassword, 0, 3, 0, "Mot de passe incorrect (ou en-tête modifié)"},
        {"frame 1 of 3 damaged",
         [&](const std::string& p) { flip(p, three(p).frame_offsets[1] + 30); }, pw,
         Kind::DamagedFrames, 1, 3, 2, "Conteneur endommagé : la trame 1 ne s'authentifie pas"},
        {"frame 0 damaged, frames 1 and 2 intact",
         [&](const std::string& p) { flip(p, three(p).frame_offsets[0] + 30); }, pw,
         Kind::DamagedFrames, 0, 3, 2, "Conteneur endommagé : la trame 0 ne s'authentifie pas"},
        {"cut inside frame 2",
         [&](const std::string& p) { fs::resize_file(p, three(p).frame_offsets[2] + 40); }, pw,
         Kind::DamagedFrames, 2, 2, 2,
         "Conteneur endommagé : la trame 2 est illisible (longueur incorrecte ou fichier tronqué)"},
        {"first frame length broken",
         [&](const std::string& p) {
             auto l = three(p);
             Bytes b = read_bytes(p);
             // This is the top byte of the length, so the frame claims at least 0x7F000000 bytes,
             // about 2 GiB. The next frame cannot be located from it, so the total stays at 0.
             b[l.frame_offsets[0]] = 0x7F;
             write_bytes(p, b);
         },
         pw, Kind::Unreadable, 0, 0, 0,
         "Conteneur illisible : la trame 0 est invalide (longueur incorrecte ou fichier tronqué)"},
        // One frame: nothing tells a wrong password from a damaged frame.
        {"one frame, wrong password", one, "wrong password!!", Kind::WrongPassword, 0, 1, 0,
         "Mot de passe incorrect ou sauvegarde endommagée"},
        {"one frame, damaged", [&](const std::string& p) { flip(p, one(p).frame_offsets[0] + 30); },
         pw, Kind::WrongPassword, 0, 1, 0, "Mot de passe incorrect ou sauvegarde endommagée"},
        {"not a container", [](const std::string& p) { write_file(p, "text"); }, pw,
         Kind::NotAContainer, std::nullopt, 0, 0,
         "Fichier non reconnu comme conteneur de sauvegarde"},
        {"legacy container", [](const std::string& p) { write_legacy_container(p); }, pw,
         Kind::NotAContainer, std::nullopt, 0, 0,
         "Fichier non reconnu comme conteneur de sauvegarde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path = tmp / "c.orxh";
        c.make(path);
        BackupImpl core;
        AuthDiagnosis d = core.diagnose_authentication(path, c.password);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.first_bad_frame, c.first_bad);
        EXPECT_EQ(d.frames_total, c.total);
        EXPECT_EQ(d.frames_ok, c.ok);
        EXPECT_EQ(d.message, c.message);
    }
}

}  // namespace
}  // namespace vdr
