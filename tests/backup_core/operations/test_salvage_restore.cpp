// Salvage of containers with frames that do not authenticate: what lies
// wholly in intact frames comes back byte for byte, everything else is listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "backup_core/archive/tar_scan.hpp"
#include "backup_core/operations/backup_core.hpp"
#include "support/container_fixture.hpp"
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
    std::uint64_t header = 0;  // offset of its (last) header block in the tar stream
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
    std::vector<Member> members = layout_members();
    test::ContainerLayout layout;
    std::string tar;

    explicit Fixture(std::vector<test::TarMember> extra = {}) {
        std::vector<test::TarMember> tm;
        nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
        for (const auto& m : members) {
            tm.push_back(test::tar_file(m.name, m.content));
            manifest.push_back({{"path", m.name}, {"size", m.content.size()}, {"mtime", 0}});
        }
        for (auto& e : extra) {
            manifest.push_back({{"path", e.name}, {"size", e.content.size()}, {"mtime", 0}});
            tm.push_back(std::move(e));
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
            m.header = s.end - (m.content.size() + 511) / 512 * 512 - 512;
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
        BackupCore core(nullptr);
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

TEST(SalvageHostile, HostileNamesAreStillRefused) {
    Fixture fx({test::tar_file("../../escaped.txt", "x")});
    fx.damage(1);
    const RestoreReport r = fx.salvage();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.code, ErrorCode::InvalidArchive);
    EXPECT_FALSE(r.salvaged);
    EXPECT_FALSE(fs::exists(fx.tmp / "escaped.txt"));
    EXPECT_FALSE(fs::exists(fx.tmp / "out/box"));
    EXPECT_TRUE(test::staging_folders(fx.tmp / "out").empty());
}

TEST(SalvageSelection, ASelectionAppliesToTheSalvage) {
    Fixture fx;
    fx.damage(1);
    BackupCore core(nullptr);
    RestoreOptions o;
    o.console = [](std::string_view) {};
    o.salvage = true;
    o.include = {"f2.bin", "long.bin"};
    const RestoreReport r = core.restore_backup_ex(fx.box, fx.tmp / "out", fx.opts.password, o);
    EXPECT_EQ(r.error.code, ErrorCode::Salvaged);
    EXPECT_EQ(r.lost_members, Strings{"long.bin"});
    EXPECT_EQ(test::list_tree(r.final_folder), Strings{"f f2.bin"});
}

}  // namespace
}  // namespace vdr
