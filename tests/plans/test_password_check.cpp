// One key derivation and one frame tell whether a password opens a container.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/front_end.hpp"

namespace vdr {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

// Backs up a folder holding one file of `bytes` pseudo-random bytes. The check is an EXPECT
// because ASSERT needs a function returning void, so the path comes back even when the backup
// failed.
std::string make_container(const test::TempDir& dir, const std::string& name, std::size_t bytes) {
    fs::create_directories(dir / (name + "_src"));
    test::write_file(dir / (name + "_src/data.bin"), test::pseudo_random(bytes, 7));
    BackupCore core(std::make_shared<BackupManager>(dir / "backups.json"));
    BackupOptions options;
    options.console = [](std::string_view) {};
    const auto report =
        core.create_backup_ex(dir / (name + "_src"), dir / (name + ".orxh"), kPassword, options);
    EXPECT_TRUE(report.ok()) << report.error.message;
    return dir / (name + ".orxh");
}

// XOR with 0x40 inverts one bit, so the byte is sure to change. A failed ASSERT leaves this helper
// only, not the calling test.
void flip_byte(const std::string& path, std::uint64_t at) {
    auto bytes = test::read_bytes(path);
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x40;
    test::write_bytes(path, bytes);
}

TEST(PasswordCheck, TableOfContainersAndPasswords) {
    test::TempDir dir;
    const std::string small = make_container(dir, "small", 1000);
    const std::string big = make_container(dir, "big", std::size_t{5} << 20);  // two frames
    const std::string damaged_first = dir / "damaged.orxh";
    fs::copy_file(big, damaged_first);
    // Magic (8), version (2), header length (4, big-endian), header, then frame 0:
    // its length (4) and its ciphertext. One byte of that ciphertext is changed.
    const auto bytes = test::read_bytes(big);
    // Bytes 0, 0, 1, 44 would give 256 + 44 = 300.
    const std::uint64_t header_len =
        (std::uint64_t{bytes[10]} << 24) | (bytes[11] << 16) | (bytes[12] << 8) | bytes[13];
    // 14 is 8 + 2 + 4, the fixed fields before the header. With a header of 300 bytes the changed
    // byte is at 14 + 300 + 4 + 100 = 418, inside the ciphertext of frame 0.
    flip_byte(damaged_first, 14 + header_len + 4 + 100);
    test::write_file(dir / "not.orxh", "ceci n'est pas un conteneur");

    struct Case {
        std::string path;
        const char* password;
        PasswordMatch expected;
    };
    // With a single frame, a wrong password and damage look alike, so `small` answers Damaged;
    // `big` has a second frame to settle it. An empty password answers WrongPassword even on
    // `small`, unlike a wrong non-empty one.
    const Case cases[] = {
        {small, kPassword, PasswordMatch::Matches},
        {big, kPassword, PasswordMatch::Matches},
        {big, "wrong password!!", PasswordMatch::WrongPassword},
        {small, "wrong password!!", PasswordMatch::Damaged},  // one frame: nothing tells
        {damaged_first, kPassword, PasswordMatch::Matches},   // frame 1 proves it
        {damaged_first, "wrong password!!", PasswordMatch::WrongPassword},
        {small, "", PasswordMatch::WrongPassword},
        {dir / "not.orxh", kPassword, PasswordMatch::NotAContainer},
        {dir / "missing.orxh", kPassword, PasswordMatch::NotAContainer},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_container_password(c.path, c.password), c.expected)
            << c.path << " / " << c.password;
}

}  // namespace
}  // namespace vdr
