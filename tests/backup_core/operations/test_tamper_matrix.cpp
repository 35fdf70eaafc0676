/*
 * Builds one encrypted backup, damages copies of it in many ways, and checks that verification and
 * restore agree on each damaged copy. The fixture makes the container once and records where its
 * frames start; the matrix test turns those offsets into mutations, then runs each on a fresh copy
 * in its own temporary folder. A damaged copy must fail both calls and leave nothing in the output
 * folder, while a few changes are expected to be tolerated. A second test cuts containers of
 * zero-filled files at their frame boundaries and expects the same truncation error from both
 * calls.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/console.hpp"
#include "support/fs_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {
// Named after the file: the test programs compile several sources as one.
namespace test_tamper_matrix {

using test::TempDir;

constexpr const char* kPassword = "tamper-matrix-password";

using test::entries_in;

// Does no bounds check, so callers must make sure that pos + 4 does not pass the end of the
// buffer.
std::uint32_t be32(const Bytes& b, std::size_t pos) {
    return load_be32(b.data() + pos);
}

// A container of three frames, shared by every case.
class TamperMatrix : public ::testing::Test {
  protected:
    // Runs once before the first case, because building a container of over 9 MiB for each one
    // would be slow. It must return void, since the ASSERT macros leave the function with a plain
    // return.
    static void SetUpTestSuite() {
        dir_ = new TempDir();  // NOLINT: suite-wide fixture, freed in TearDownTestSuite
        std::string src = *dir_ / "src";
        std::filesystem::create_directories(src + "/sub");
        // Large enough to spread over three frames, so the cases have a first, a middle and a last
        // frame to damage.
        test::write_file(src + "/big.bin", test::pseudo_random(9 * 1024 * 1024 + 1234, 3));
        test::write_file(src + "/sub/small.txt", "petit fichier");
        auto store = std::make_shared<BackupManager>(*dir_ / "backups.json");
        BackupImpl core(store);
        ScopedConsoleCapture quiet;
        ASSERT_TRUE(core.create_backup(src, *dir_ / "good.orxh", kPassword, 1000).ok);
        good_ = test::read_bytes(*dir_ / "good.orxh");
        auto rec = read_container_header(*dir_ / "good.orxh");
        ASSERT_TRUE(rec);
        // A frame is a four-byte big-endian length followed by that many bytes, so each step is 4
        // plus the length. The loop stops when fewer than four bytes remain, since no further
        // length field fits.
        for (std::size_t pos = rec->payload_offset(); pos + 4 <= good_.size();) {
            frames_.push_back(pos);
            pos += 4 + be32(good_, pos);
        }
        ASSERT_EQ(frames_.size(), 3u);
        // The six bytes after the magic are a two-byte version and a four-byte header length. With
        // a magic of 8 bytes, the version is at 8 to 9, the length at 10 to 13 and the header
        // starts at 14.
        header_start_ = static_cast<std::size_t>(rec->magic_len) + 6;
    }
    static void TearDownTestSuite() { delete dir_; }

    static TempDir* dir_;
    // The undamaged container. Cases work on copies and must leave this one alone, because the
    // offsets below describe it.
    static Bytes good_;
    // Offset of each frame's length field, not of its ciphertext, which starts four bytes later.
    static std::vector<std::size_t> frames_;
    static std::size_t header_start_;
};
TempDir* TamperMatrix::dir_ = nullptr;
Bytes TamperMatrix::good_;
std::vector<std::size_t> TamperMatrix::frames_;
std::size_t TamperMatrix::header_start_ = 0;

TEST_F(TamperMatrix, EveryAlterationFailsVerifyAndRestoreLeavingNothing) {
    // Cases with two initializers keep tolerated at false, so a new case is expected to fail
    // unless it says otherwise.
    struct Case {
        std::string name;
        std::function<void(Bytes&)> mutate;
        bool tolerated = false;
    };
    // Returns a closure that holds the position and mask by value, so it stays valid after the
    // loop variables it was built from are gone.
    auto flip = [](std::size_t pos, std::uint8_t mask = 0x01) {
        return [pos, mask](Bytes& b) { b[pos] ^= mask; };
    };
    std::vector<Case> cases;
    for (std::size_t i : {std::size_t{0}, std::size_t{7}})
        cases.push_back({"magic byte " + std::to_string(i), flip(i)});
    // Byte 9 is the low byte of the version: 2 xor 1 gives 3, which is still accepted, while 2 xor
    // 2 in the next case gives 0, which must be refused.
    cases.push_back({"version 2 -> 3 (not authenticated, tolerated)", flip(9, 0x01), true});
    cases.push_back({"version 2 -> 0", flip(9, 0x02)});
    cases.push_back({"header length", flip(13)});
    cases.push_back({"header length high byte", flip(10, 0x80)});
    // These offsets count from the start of the header, which must be longer than 200 bytes for
    // the last flip to land inside it.
    for (std::size_t off : {std::size_t{1}, std::size_t{30}, std::size_t{200}})
        cases.push_back({"header byte " + std::to_string(off), flip(header_start_ + off, 0x20)});
    for (std::size_t f = 0; f < frames_.size(); ++f) {
        std::size_t start = frames_[f];
        std::size_t len = be32(good_, start);
        std::string tag = "frame " + std::to_string(f);
        cases.push_back({tag + " length field", flip(start + 3)});
        // The first length byte weighs 2^24, so this flip adds 16777216 to the length, more than
        // the whole container holds. The case before it changes the length by just one.
        cases.push_back({tag + " length high byte", flip(start, 0x01)});
        cases.push_back({tag + " first ciphertext byte", flip(start + 4)});
        cases.push_back({tag + " middle ciphertext byte", flip(start + 4 + len / 2, 0x80)});
        // The authentication tag closes the frame, so the last of its len bytes belongs to the
        // tag.
        cases.push_back({tag + " tag byte", flip(start + 4 + len - 1)});
        cases.push_back(
            {tag + " cut inside", [start, len](Bytes& b) { b.resize(start + 4 + len / 3); }});
        // Frame 0 is left out here because a cut before it is the header-only case added after the
        // loop.
        if (f > 0)
            cases.push_back(
                {"cut at boundary before " + tag, [start](Bytes& b) { b.resize(start); }});
    }
    cases.push_back({"cut after the header (no frame)", [](Bytes& b) { b.resize(frames_[0]); }});
    cases.push_back({"cut inside length field", [](Bytes& b) { b.resize(frames_[1] + 2); }});
    // One to three bytes cannot hold a length field, so they are not read as a frame and the
    // container still passes.
    for (std::size_t n : {1, 2, 3})
        cases.push_back({std::to_string(n) + " stray bytes (tolerated)",
                         [n](Bytes& b) { b.insert(b.end(), n, 0xAB); }, true});
    // Four bytes are enough for a length field, here one that announces zero bytes, so the tail
    // now counts as a broken frame.
    cases.push_back({"4 stray bytes", [](Bytes& b) { b.insert(b.end(), 4, 0x00); }});
    // The first four bytes read as length 0x01010101, or 16843009, with only 96 bytes behind them.
    cases.push_back({"extension by 100 bytes", [](Bytes& b) { b.insert(b.end(), 100, 0x01); }});
    // Copies a whole frame with its length field; the last frame has no successor, so it ends at
    // the end of the container.
    auto frame_bytes = [](std::size_t f) {
        std::size_t end = f + 1 < frames_.size() ? frames_[f + 1] : good_.size();
        return Bytes(good_.begin() + static_cast<std::ptrdiff_t>(frames_[f]),
                     good_.begin() + static_cast<std::ptrdiff_t>(end));
    };
    // Each frame stays intact byte for byte and the total size is unchanged, so only a check that
    // ties a frame to its position can notice the swap.
    cases.push_back({"swap frames 0 and 1", [=](Bytes& b) {
                         Bytes f0 = frame_bytes(0), f1 = frame_bytes(1), f2 = frame_bytes(2);
                         b.resize(frames_[0]);
                         for (const Bytes* f : {&f1, &f0, &f2})
                             b.insert(b.end(), f->begin(), f->end());
                     }});
    cases.push_back({"swap frames 1 and 2", [=](Bytes& b) {
                         Bytes f0 = frame_bytes(0), f1 = frame_bytes(1), f2 = frame_bytes(2);
                         b.resize(frames_[0]);
                         for (const Bytes* f : {&f0, &f2, &f1})
                             b.insert(b.end(), f->begin(), f->end());
                     }});
    cases.push_back({"duplicate frame 0", [=](Bytes& b) {
                         Bytes f0 = frame_bytes(0);
                         b.insert(b.begin() + static_cast<std::ptrdiff_t>(frames_[1]), f0.begin(),
                                  f0.end());
                     }});
    cases.push_back({"duplicate last frame", [=](Bytes& b) {
                         Bytes f2 = frame_bytes(2);
                         b.insert(b.end(), f2.begin(), f2.end());
                     }});
    cases.push_back({"drop middle frame", [](Bytes& b) {
                         b.erase(b.begin() + static_cast<std::ptrdiff_t>(frames_[1]),
                                 b.begin() + static_cast<std::ptrdiff_t>(frames_[2]));
                     }});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        // A fresh copy for each case keeps mutations from adding up, and the offsets stay right
        // for the bytes they are applied to.
        Bytes bytes = good_;
        c.mutate(bytes);
        std::string path = work / "case.orxh";
        test::write_bytes(path, bytes);
        auto store = std::make_shared<BackupManager>(work / "backups.json");
        BackupImpl core(store);
        ScopedConsoleCapture quiet;
        bool verified = false;
        Result restored;
        try {
            verified = core.verify_backup(path, kPassword);
            restored = core.restore_backup(path, work / "out", kPassword);
        } catch (const std::exception& e) {
            // Only a header whose iteration count cannot be read may raise; it is a failure too.
            ADD_FAILURE() << "raised " << e.what();
        }
        if (c.tolerated) {
            EXPECT_TRUE(verified) << core.last_verify_error.value_or("");
            EXPECT_TRUE(restored.ok);
            // The restored folder is named after the container file, case.orxh, hence out/case.
            EXPECT_EQ(test::read_file(work / "out/case/big.bin").size(), 9u * 1024 * 1024 + 1234);
        } else {
            EXPECT_FALSE(verified);
            EXPECT_TRUE(core.last_verify_error.has_value());
            EXPECT_FALSE(restored.ok);
            // At most the final parent, and it is empty: no staging folder, no partial restore.
            EXPECT_EQ(entries_in(work / "out"), 0u);
        }
    }
}

}  // namespace test_tamper_matrix
}  // namespace
}  // namespace vdr

namespace vdr {
namespace {
namespace test_tamper_matrix {

// Frame offsets of a container.
std::vector<std::size_t> frame_offsets(const std::string& path, const Bytes& bytes) {
    // An unreadable header gives an empty list, which the caller's check on the number of frames
    // turns into a failure.
    std::vector<std::size_t> out;
    auto rec = read_container_header(path);
    if (!rec) return out;
    for (std::size_t pos = rec->payload_offset(); pos + 4 <= bytes.size();
         pos += 4 + be32(bytes, pos))
        out.push_back(pos);
    return out;
}

// Content that ends in zeros must not hide a cut at a frame boundary: the
// archive ends only at its end-of-archive marker.
TEST(ZeroContentTruncation, EveryCutAtAFrameBoundaryFailsVerifyAndRestore) {
    struct Source {
        std::string name;
        std::function<void(const std::string&)> make;
    };
    // A tar archive ends in blocks of zeros, so zero-filled file data just before a cut could be
    // mistaken for that ending.
    const std::vector<Source> sources = {
        {"one file of zeros",
         [](const std::string& src) {
             test::write_file(src + "/zeros.img", std::string(9 << 20, '\0'));
         }},
        {"last member a large zero file",
         [](const std::string& src) {
             test::write_file(src + "/a.txt", "premier");
             test::write_file(src + "/b.bin", test::pseudo_random(70000, 5));
             test::write_file(src + "/z.img", std::string((9 << 20) + 4096, '\0'));
         }},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        const std::string src = dir / "src";
        std::filesystem::create_directories(src);
        s.make(src);
        BackupImpl maker(std::make_shared<BackupManager>(dir / "backups.json"));
        ScopedConsoleCapture quiet;
        ASSERT_TRUE(maker.create_backup(src, dir / "good.orxh", kPassword, 1000).ok);
        const Bytes good = test::read_bytes(dir / "good.orxh");
        const std::vector<std::size_t> frames = frame_offsets(dir / "good.orxh", good);
        ASSERT_EQ(frames.size(), 3u);
        {
            // The whole container must verify first; otherwise the failures below would prove
            // nothing about the cuts.
            BackupImpl core(std::make_shared<BackupManager>(dir / "backups.json"));
            ASSERT_TRUE(core.verify_backup(dir / "good.orxh", kPassword))
                << core.last_verify_error.value_or("");
        }
        // The cut before frame f keeps f complete frames, so f = 0 leaves only the header and f =
        // 2 leaves two frames that still authenticate.
        for (std::size_t f = 0; f < frames.size(); ++f) {
            SCOPED_TRACE("cut before frame " + std::to_string(f));
            TempDir work;
            const std::string path = work / "case.orxh";
            test::write_bytes(
                path, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(frames[f])));
            BackupImpl core(std::make_shared<BackupManager>(work / "backups.json"));
            const VerifyReport v = core.verify_backup_ex(path, kPassword);
            EXPECT_FALSE(v.ok());
            EXPECT_EQ(v.result.reason, "truncated");
            EXPECT_EQ(core.last_verify_error.value_or(""), "truncated");
            EXPECT_EQ(v.error.code, ErrorCode::Truncated);
            EXPECT_EQ(v.frames_checked, f);
            const RestoreReport r = core.restore_backup_ex(path, work / "out", kPassword);
            EXPECT_FALSE(r.ok());
            // Restore gives the general reason "error", so the truncation shows only in the error
            // code, unlike verification, which names it in both.
            EXPECT_EQ(r.result.reason, "error");
            EXPECT_EQ(r.error.code, ErrorCode::Truncated);
            EXPECT_EQ(entries_in(work / "out"), 0u);
        }
    }
}

}  // namespace test_tamper_matrix
}  // namespace
}  // namespace vdr
