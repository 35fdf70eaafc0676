// Salvage of containers with frames that do not authenticate: what lies
// wholly in intact frames comes back byte for byte, everything else is listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "backup_core/archive/tar_scan.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "support/container_fixture.hpp"
#include "support/tar_inspect.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_listing.hpp"

namespace vdr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Strings = std::vector<std::string>;
constexpr std::uint64_t kChunk = VDR_V2_CHUNK_SIZE;
constexpr std::size_t MiB = std::size_t{1} << 20;

struct Member {
    std::string name;
    std::string content;
    std::uint64_t header = 0;  // offset of its first header block in the tar stream
    std::uint64_t end = 0;     // just after its content
};

// Files spread over six frames: a long one across frames 0 to 2, then 3 MiB
// files, a small one at the end.
std::vector<Member> layout_members() {
    std::vector<Member> m = {{"docs/a.txt", test::pseudo_random(1000, 1)},
                             {"long.bin", test::pseudo_random(9 * MiB, 2)}};
    for (int i = 1; i <= 4; ++i)
        m.push_back({"f" + std::to_string(i) + ".bin", test::pseudo_random(3 * MiB, 10 + i)});
    m.push_back({"tail.txt", test::pseudo_random(700, 99)});
    return m;
}

struct Fixture {
    TempDir tmp;
    std::string box = tmp / "box.orxh";
    test::ContainerOptions opts;
    std::vector<Member> members;
    test::ContainerLayout layout;
    std::string tar;

    explicit Fixture(std::vector<test::TarMember> extra = {}) {
        std::vector<test::TarMember> tm;
        for (const auto& m : layout_members()) tm.push_back(test::tar_file(m.name, m.content));
        for (auto& e : extra) tm.push_back(std::move(e));
        build(tm);
    }
    // The members in this order, each listed in the manifest with its size.
    Fixture(const std::vector<test::TarMember>& tm, bool /*as_given*/) { build(tm); }

    void build(const std::vector<test::TarMember>& tm) {
        nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
        for (const auto& m : tm) {
            manifest.push_back({{"path", m.name}, {"size", m.content.size()}, {"mtime", m.mtime}});
            members.push_back({m.name, m.content});
        }
        opts.manifest = manifest;
        tar = test::make_tar(tm);
        // Where each member's header and content lie.
        const internal::TarReadAt read = [this](std::uint64_t o, std::span<std::uint8_t> out) {
            std::copy_n(tar.begin() + static_cast<std::ptrdiff_t>(o), out.size(), out.begin());
        };
        std::uint64_t pos = 0;
        for (auto& m : members) {
            const internal::ScannedMember s = internal::scan_tar_member(read, pos, tar.size());
            EXPECT_EQ(s.stop, internal::ScannedMember::Stop::Member);
            EXPECT_EQ(s.name, m.name);
            m.end = s.end;
            m.header = pos;
            pos = s.end;
        }
        layout = test::write_container(box, tar, opts);
    }
    [[nodiscard]] std::size_t frames() const { return layout.frame_offsets.size(); }

    // Flips a byte of the frame's ciphertext, or of its length field.
    void damage(std::size_t frame, bool length_field = false) {
        std::vector<std::uint8_t> bytes = test::read_bytes(box);
        bytes.at(layout.frame_offsets.at(frame) + (length_field ? 1 : 4 + 1000)) ^= 0x5a;
        test::write_bytes(box, bytes);
    }

    RestoreReport salvage(std::string password = {}) {
        BackupImpl core(nullptr);
        RestoreOptions o;
        o.console = [](std::string_view) {};
        o.salvage = true;
        return core.restore_backup_ex(box, tmp / "out", password.empty() ? opts.password : password,
                                      o);
    }

    // Members touching a damaged frame, and of those the ones whose header is intact.
    std::pair<Strings, Strings> expected_losses(const std::set<std::size_t>& damaged) const {
        Strings lost;
        Strings cut;
        auto frame_of = [](std::uint64_t off) { return static_cast<std::size_t>(off / kChunk); };
        for (const auto& m : members) {
            bool touched = false;
            for (std::size_t f = frame_of(m.header); f <= frame_of(m.end - 1); ++f)
                touched = touched || damaged.contains(f);
            if (!touched) continue;
            lost.push_back(m.name);
            if (!damaged.contains(frame_of(m.header))) cut.push_back(m.name);
        }
        return {lost, cut};
    }
};

struct SalvageCase {
    const char* label;
    std::set<std::size_t> damaged;
    bool length_field = false;  // the damage hits the frames' length fields
};

class Salvage : public ::testing::TestWithParam<SalvageCase> {};

TEST_P(Salvage, RestoresWhatTheDamageSparesAndListsTheRest) {
    Fixture fx;
    ASSERT_EQ(fx.frames(), 6u);
    std::set<std::size_t> damaged = GetParam().damaged;
    if (damaged.contains(99)) {  // the frame that holds the end of the archive
        damaged = {fx.frames() - 1};
    }
    for (std::size_t f : damaged) fx.damage(f, GetParam().length_field);
    const RestoreReport r = fx.salvage();

    const auto [lost, cut] = fx.expected_losses(damaged);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.result.reason, "salvaged");
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged);
    EXPECT_TRUE(r.salvaged);
    EXPECT_EQ(r.damaged_frames, std::vector<std::uint64_t>(damaged.begin(), damaged.end()));
    EXPECT_EQ(r.lost_members, lost);
    EXPECT_EQ(r.cut_members, cut);
    EXPECT_NE(r.error.message.find("Restauration partielle : " + std::to_string(damaged.size())),
              std::string::npos)
        << r.error.message;
    ASSERT_FALSE(r.final_folder.empty());
    for (const auto& m : fx.members) {
        const std::string path = r.final_folder + "/" + m.name;
        if (std::find(lost.begin(), lost.end(), m.name) != lost.end()) {
            EXPECT_FALSE(fs::exists(path)) << m.name << " was lost but restored";
        } else {
            ASSERT_TRUE(fs::exists(path)) << m.name;
            EXPECT_TRUE(test::read_file(path) == m.content) << m.name << " differs";
        }
    }
    EXPECT_TRUE(test::staging_folders(fx.tmp / "out").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Salvage,
                         ::testing::Values(SalvageCase{"first_frame", {0}},
                                           SalvageCase{"inside_the_long_file", {1}},
                                           SalvageCase{"two_frames", {1, 3}},
                                           SalvageCase{"a_run_of_frames", {2, 3, 4}},
                                           SalvageCase{"length_fields", {1, 3}, true},
                                           SalvageCase{"frame_with_the_end_of_the_archive", {99}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SalvageIntact, AnIntactContainerIsAPlainSuccess) {
    Fixture fx;
    const RestoreReport r = fx.salvage();
    ASSERT_TRUE(r.ok()) << r.error.message;
    EXPECT_FALSE(r.salvaged);
    EXPECT_TRUE(r.lost_members.empty());
    for (const auto& m : fx.members)
        EXPECT_TRUE(test::read_file(r.final_folder + "/" + m.name) == m.content) << m.name;
}

TEST(SalvageIntact, AWrongPasswordSalvagesNothing) {
    Fixture fx;
    fx.damage(2);
    const RestoreReport r = fx.salvage("not the right password at all");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.code, ErrorCode::WrongPassword);
    EXPECT_FALSE(r.salvaged);
    EXPECT_FALSE(fs::exists(fx.tmp / "out/box"));
    EXPECT_TRUE(test::staging_folders(fx.tmp / "out").empty());
}

TEST(SalvageHostile, ARefusedMemberIsPassedOverNotTheSalvage) {
    Fixture fx({test::tar_file("../../escaped.txt", "x"), test::tar_file("after.txt", "after")});
    fx.damage(1);
    const RestoreReport r = fx.salvage();
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged) << r.error.message;
    EXPECT_TRUE(r.salvaged);
    EXPECT_FALSE(fs::exists(fx.tmp / "escaped.txt"));
    EXPECT_FALSE(fs::exists(fx.tmp / "out/escaped.txt"));
    auto [lost, cut] = fx.expected_losses({1});
    lost.push_back("../../escaped.txt");
    EXPECT_EQ(r.lost_members, lost);
    EXPECT_EQ(test::read_file(r.final_folder + "/after.txt"), "after");
    EXPECT_TRUE(test::read_file(r.final_folder + "/tail.txt") == fx.members[6].content);
    EXPECT_TRUE(test::staging_folders(fx.tmp / "out").empty());
}

TEST(SalvageSelection, ASelectionAppliesToTheSalvage) {
    Fixture fx;
    fx.damage(1);
    BackupImpl core(nullptr);
    RestoreOptions o;
    o.console = [](std::string_view) {};
    o.salvage = true;
    o.include = {"f2.bin", "long.bin"};
    const RestoreReport r = core.restore_backup_ex(fx.box, fx.tmp / "out", fx.opts.password, o);
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged);
    EXPECT_EQ(r.lost_members, Strings{"long.bin"});
    EXPECT_EQ(test::list_tree(r.final_folder), Strings{"f f2.bin"});
}

// Everything the salvage wrote is a manifest entry equal to its source, or a
// folder on the way to one; every entry not lost is there.
void expect_only_sources(const Fixture& fx, const RestoreReport& r) {
    std::set<std::string> dirs;
    for (const auto& m : fx.members)
        for (auto p = fs::path(m.name).parent_path(); !p.empty(); p = p.parent_path())
            dirs.insert(p.string());
    for (const auto& line : test::list_tree(r.final_folder)) {
        const std::string name = line.substr(2);
        if (line[0] == 'd') {
            EXPECT_TRUE(dirs.contains(name)) << "unexpected folder " << name;
            continue;
        }
        const auto it = std::find_if(fx.members.begin(), fx.members.end(),
                                     [&](const Member& m) { return m.name == name; });
        ASSERT_NE(it, fx.members.end()) << "not in the manifest: " << line;
        EXPECT_EQ(line[0], 'f') << line;
        EXPECT_TRUE(test::read_file(r.final_folder + "/" + name) == it->content)
            << name << " differs from its source";
    }
    for (const auto& m : fx.members) {
        const bool lost =
            std::find(r.lost_members.begin(), r.lost_members.end(), m.name) != r.lost_members.end();
        EXPECT_NE(lost, fs::exists(r.final_folder + "/" + m.name)) << m.name;
    }
    EXPECT_TRUE(test::staging_folders(fx.tmp / "out").empty());
}

// A tar of its own inside a backed-up file, with names of the backup's own
// files, a script and a link out, and a name that climbs.
std::string inner_tar() {
    return test::make_tar({test::tar_file("notes.txt", "EVIL notes"),
                           test::tar_file("evil.sh", "#!/bin/sh\necho evil\n", 0755),
                           test::tar_symlink("passwd-link", "/etc/passwd"),
                           test::tar_file("../escape.txt", "climbed")});
}

std::vector<test::TarMember> tar_inside_data() {
    // old.tar: its header in frame 0, the inner archive in frame 2.
    return {test::tar_file("a.txt", test::pseudo_random(1000, 3)),
            test::tar_file("old.tar", test::pseudo_random(8 * MiB + MiB / 2, 4) + inner_tar() +
                                          test::pseudo_random(MiB / 2, 5)),
            test::tar_file("notes.txt", "real notes"), test::tar_file("z.txt", "last one")};
}

// Paths too long for the ustar fields (a pax "path" each): the first one's
// pax header is the last block of frame 0, its ustar header in frame 1.
const std::string kLong1 = "l/" + std::string(200, 'n') + "/b.txt";
const std::string kLong2 = "m/" + std::string(180, 'o') + "/c.txt";

std::vector<test::TarMember> long_names() {
    return {test::tar_file("first.bin", test::pseudo_random(4 * MiB - 1024, 6)),
            test::tar_file(kLong1, test::pseudo_random(5 * MiB, 7)),
            test::tar_file(kLong2, "second long one"), test::tar_file("tail.txt", "tail")};
}

struct ResyncCase {
    const char* label;
    std::vector<test::TarMember> (*members)();
    std::set<std::size_t> damaged;
    Strings lost;
    Strings cut;
};

class SalvageResync : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(SalvageResync, TakesUpOnlyWhereTheStructureProvesIt) {
    const ResyncCase& c = GetParam();
    Fixture fx(c.members(), true);
    for (std::size_t f : c.damaged) fx.damage(f);
    const RestoreReport r = fx.salvage();
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged) << r.error.message;
    EXPECT_EQ(r.damaged_frames, std::vector<std::uint64_t>(c.damaged.begin(), c.damaged.end()));
    EXPECT_EQ(r.lost_members, c.lost);
    EXPECT_EQ(r.cut_members, c.cut);
    expect_only_sources(fx, r);
    // Nothing of the inner archive, anywhere.
    EXPECT_FALSE(fs::exists(r.final_folder + "/evil.sh"));
    EXPECT_FALSE(fs::is_symlink(r.final_folder + "/passwd-link"));
    EXPECT_FALSE(fs::exists(fx.tmp / "out/escape.txt"));
    EXPECT_FALSE(fs::exists(r.final_folder + "/b.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SalvageResync,
    ::testing::Values(
        ResyncCase{"tar_inside_data_header_lost", tar_inside_data, {0}, {"a.txt", "old.tar"}, {}},
        ResyncCase{"tar_inside_data_cut", tar_inside_data, {1}, {"old.tar"}, {"old.tar"}},
        ResyncCase{"tar_inside_data_two_frames", tar_inside_data, {0, 1}, {"a.txt", "old.tar"}, {}},
        ResyncCase{"tar_inside_data_inner_frame",
                   tar_inside_data,
                   {2},
                   {"old.tar", "notes.txt", "z.txt"},
                   {"old.tar"}},
        ResyncCase{"long_name_pax_header_lost", long_names, {0}, {"first.bin", kLong1}, {}},
        ResyncCase{"long_name_pax_records_lost", long_names, {1}, {kLong1}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Bytes cut out of a frame, or put in: the frames after it are found again
// where they now stand, and no operation takes the damage for a wrong password.
struct ShiftCase {
    const char* label;
    bool insert;
};

class SalvageShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(SalvageShift, FindsTheFramesAfterTheShift) {
    Fixture fx;
    std::vector<std::uint8_t> bytes = test::read_bytes(fx.box);
    const auto at = static_cast<std::ptrdiff_t>(fx.layout.frame_offsets[0] + 4 + 100000);
    if (GetParam().insert)
        bytes.insert(bytes.begin() + at, 512, std::uint8_t{0x41});
    else
        bytes.erase(bytes.begin() + at, bytes.begin() + at + 512);
    test::write_bytes(fx.box, bytes);

    const RestoreReport r = fx.salvage();
    const auto [lost, cut] = fx.expected_losses({0});
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged) << r.error.message;
    EXPECT_EQ(r.damaged_frames, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(r.lost_members, lost);
    expect_only_sources(fx, r);

    BackupImpl core(nullptr);
    RestoreOptions ro;
    ro.console = [](std::string_view) {};
    const RestoreReport plain =
        core.restore_backup_ex(fx.box, fx.tmp / "plain", fx.opts.password, ro);
    EXPECT_EQ(plain.error.code, ErrorCode::DamagedFrame) << plain.error.message;
    EXPECT_NE(plain.error.message.find("endommagé"), std::string::npos) << plain.error.message;
    VerifyOptions vo;
    vo.console = [](std::string_view) {};
    const VerifyReport v = core.verify_backup_ex(fx.box, fx.opts.password, vo);
    EXPECT_EQ(v.error.code, ErrorCode::DamagedFrame) << v.error.message;
    EXPECT_EQ(core.diagnose_authentication(fx.box, fx.opts.password).kind,
              AuthDiagnosis::Kind::DamagedFrames);
    // A wrong password is still told as such.
    const RestoreReport wrong =
        core.restore_backup_ex(fx.box, fx.tmp / "wrong", "not the right password at all", ro);
    EXPECT_EQ(wrong.error.code, ErrorCode::WrongPassword);
}

INSTANTIATE_TEST_SUITE_P(Table, SalvageShift,
                         ::testing::Values(ShiftCase{"bytes_cut_out", false},
                                           ShiftCase{"bytes_put_in", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A container that ends early says so, and is never a plain success.
struct CutCase {
    const char* label;
    bool at_boundary;              // the last frame dropped whole, else cut inside
    bool only_the_end_is_missing;  // the last frame holds only the end of the archive
};

class SalvageTruncated : public ::testing::TestWithParam<CutCase> {};

TEST_P(SalvageTruncated, SaysTheContainerWasCut) {
    const CutCase& c = GetParam();
    // One file filling frame 0 exactly: the end of the archive is in frame 1.
    std::unique_ptr<Fixture> fx =
        c.only_the_end_is_missing
            ? std::make_unique<Fixture>(std::vector<test::TarMember>{test::tar_file(
                                            "whole.bin", test::pseudo_random(4 * MiB - 512, 8))},
                                        true)
            : std::make_unique<Fixture>();
    const std::size_t last = fx->frames() - 1;
    const std::uint64_t size =
        c.at_boundary ? fx->layout.frame_offsets[last] : fx->layout.file_size - 100;
    fs::resize_file(fx->box, size);

    const RestoreReport r = fx->salvage();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged) << r.error.message;
    EXPECT_TRUE(r.damaged_frames.empty());
    EXPECT_NE(r.error.message.find("conteneur tronqué"), std::string::npos) << r.error.message;
    EXPECT_EQ(r.error.message.find("0 trame"), std::string::npos) << r.error.message;
    const Strings lost = c.only_the_end_is_missing ? Strings{} : fx->expected_losses({last}).first;
    EXPECT_EQ(r.lost_members, lost);
    expect_only_sources(*fx, r);
}

INSTANTIATE_TEST_SUITE_P(Table, SalvageTruncated,
                         ::testing::Values(CutCase{"inside_the_last_frame", false, false},
                                           CutCase{"at_a_frame_boundary", true, false},
                                           CutCase{"only_the_end_of_the_archive", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Every block a pax header announcing 8 MiB: the salvage looks at a bounded
// number of places and ends (within the test's normal time limit), instead of
// following 16 nested headers of 8 MiB from every block.
struct BombCase {
    const char* label;
    bool damage_first_frame;
};

class SalvagePaxBomb : public ::testing::TestWithParam<BombCase> {};

TEST_P(SalvagePaxBomb, EndsAndRestoresNothingOfIt) {
    std::string block(512, '\0');
    const std::string name = "PaxHeader/x";
    const std::string size = "00040000000";  // 8 MiB, octal
    std::copy(name.begin(), name.end(), block.begin());
    std::copy(size.begin(), size.end(), block.begin() + 124);
    std::copy_n(
        "ustar\0"
        "00",
        8, block.begin() + 257);
    test::set_typeflag(block, 0, 'x');  // and the checksum
    // Deep enough for 16 nested headers of 8 MiB after the first frame.
    std::string bomb;
    bomb.reserve(140 * MiB);
    while (bomb.size() < 140 * MiB) bomb += block;

    TempDir tmp;
    test::ContainerOptions opts;
    opts.manifest = nlohmann::ordered_json::array();
    for (int i = 0; i < 3; ++i)
        opts.manifest.push_back(
            {{"path", "f" + std::to_string(i)}, {"size", 1000 * i}, {"mtime", 0}});
    const std::string box = tmp / "bomb.orxh";
    const test::ContainerLayout layout = test::write_container(box, bomb, opts);
    if (GetParam().damage_first_frame) {
        std::vector<std::uint8_t> bytes = test::read_bytes(box);
        bytes.at(layout.frame_offsets[0] + 4 + 1000) ^= 0x5a;
        test::write_bytes(box, bytes);
    }
    BackupImpl core(nullptr);
    RestoreOptions o;
    o.console = [](std::string_view) {};
    o.salvage = true;
    const RestoreReport r = core.restore_backup_ex(box, tmp / "out", opts.password, o);
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged) << r.error.message;
    EXPECT_EQ(r.lost_members, (Strings{"f0", "f1", "f2"}));
    EXPECT_TRUE(test::list_tree(r.final_folder).empty());
    EXPECT_TRUE(test::staging_folders(tmp / "out").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SalvagePaxBomb,
                         ::testing::Values(BombCase{"intact", false},
                                           BombCase{"first_frame_damaged", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Cancelled from the progress callback, while the frames are looked over
// (the first snapshots, one per frame) or while members are unpacked into the
// staging folder: nothing is left behind.
class SalvageCancel : public ::testing::TestWithParam<int> {};

TEST_P(SalvageCancel, ACancelledSalvageLeavesNothing) {
    Fixture fx;
    fx.damage(1);
    BackupImpl core(nullptr);
    RestoreOptions o;
    o.console = [](std::string_view) {};
    o.salvage = true;
    int calls = 0;
    o.progress = [&](const OperationProgress&) {
        if (++calls == GetParam()) o.cancel.cancel();
    };
    const RestoreReport r = core.restore_backup_ex(fx.box, fx.tmp / "out", fx.opts.password, o);
    EXPECT_EQ(r.error.code, ErrorCode::Cancelled) << r.error.message;
    EXPECT_EQ(calls, GetParam());  // stopped at the next check
    EXPECT_FALSE(fs::exists(fx.tmp / "out/box"));
    EXPECT_TRUE(test::staging_folders(fx.tmp / "out").empty());
}

// Snapshot 1: the first frame looked at; 8: the second member unpacked.
INSTANTIATE_TEST_SUITE_P(Table, SalvageCancel, ::testing::Values(1, 8));

// The engine's own writer: a pax header per file (times with a fraction of a
// second), long names among them. After a damaged frame, every file that lies
// wholly after it comes back.
TEST(SalvageRealWriter, ResumesAfterTheDamageOnTheWritersLayout) {
    TempDir tmp;
    const std::string src = tmp / "src";
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 600; ++i) {
        std::string name = "d" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".bin";
        if (i % 50 == 3) name = "deep/" + std::string(170, 'q') + "/" + name;
        files.emplace_back(name, test::pseudo_random(1000 + (i * 7919) % 60000,
                                                     static_cast<std::uint32_t>(100 + i)));
    }
    for (const auto& [name, content] : files) {
        fs::create_directories(fs::path(src + "/" + name).parent_path());
        test::write_file(src + "/" + name, content);
    }
    const std::string box = tmp / "real.orxh";
    const std::string password = "correct horse battery staple";
    BackupImpl core(nullptr);
    ASSERT_EQ(core._create_backup_v2_streaming(src, box, password, 1000), (Result{true, "ok"}));
    const Bytes plain = test::decrypt_stream_container(box, password);
    const test::ContainerLayout layout = test::container_layout(box);
    ASSERT_GE(layout.frame_offsets.size(), 4u);

    // Members touching frame 1 are lost; every other one comes back.
    const internal::TarReadAt read = [&](std::uint64_t o, std::span<std::uint8_t> out) {
        std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(o), out.size(), out.begin());
    };
    Strings lost;
    std::uint64_t pos = 0;
    std::size_t members = 0;
    while (true) {
        const internal::ScannedMember m = internal::scan_tar_member(read, pos, plain.size());
        if (m.stop != internal::ScannedMember::Stop::Member) break;
        ++members;
        if (m.start < 2 * kChunk && m.end > kChunk) lost.push_back(m.name);
        pos = m.end;
    }
    ASSERT_EQ(members, files.size());
    std::vector<std::uint8_t> bytes = test::read_bytes(box);
    bytes.at(layout.frame_offsets[1] + 4 + 5000) ^= 0x5a;
    test::write_bytes(box, bytes);

    RestoreOptions o;
    o.console = [](std::string_view) {};
    o.salvage = true;
    const RestoreReport r = core.restore_backup_ex(box, tmp / "out", password, o);
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged) << r.error.message;
    std::sort(lost.begin(), lost.end());
    Strings got = r.lost_members;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, lost);
    for (const auto& [name, content] : files) {
        const bool is_lost = std::binary_search(lost.begin(), lost.end(), name);
        const std::string path = r.final_folder + "/" + name;
        EXPECT_NE(is_lost, fs::exists(path)) << name;
        if (!is_lost) {
            EXPECT_TRUE(test::read_file(path) == content) << name;
        }
    }
}

}  // namespace
}  // namespace vdr
