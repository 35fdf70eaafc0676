// The clear contents of a container, read without its password.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backup_core/operations/backup_impl.hpp"
#include "support/temp_dir.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/contents.hpp"

namespace vdr {
namespace {

using test::TempDir;

// A real creation makes the container first, and the matching backup_id ties the listing to that
// run. read_container_contents receives only the path, so what it returns must come from the clear
// header.
TEST(ContainerContents, ListsEveryFileSortedWithSizesFromTheClearHeader) {
    TempDir dir;
    const std::string src = dir / "Dossier";
    std::filesystem::create_directories(src + "/sous dossier");
    test::write_file(src + "/z.txt", "zz");
    test::write_file(src + "/a.txt", "a");
    test::write_file(src + "/sous dossier/m.bin", std::string(5000, 'm'));
    BackupImpl core(std::make_shared<BackupManager>(dir / "history.json"));
    BackupOptions options;
    // A low count shortens the key derivation; the listing does not depend on it.
    options.iterations = 1000;
    options.history_file = dir / "history.json";
    options.console = [](std::string_view) {};
    const auto report = core.create_backup_ex(src, dir / "c.orxh", "contents-password", options);
    ASSERT_TRUE(report.ok()) << report.error.message;

    const auto contents = read_container_contents(dir / "c.orxh");
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->format, "stream_v2");
    EXPECT_EQ(contents->backup_id, report.backup_id);
    ASSERT_EQ(contents->entries.size(), 3u);
    EXPECT_TRUE(std::is_sorted(
        contents->entries.begin(), contents->entries.end(),
        [](const ContentEntry& a, const ContentEntry& b) { return a.path < b.path; }));
    // Found by the end of its path, so that the check does not depend on what comes before it.
    const auto big =
        std::find_if(contents->entries.begin(), contents->entries.end(),
                     [](const ContentEntry& e) { return e.path.ends_with("sous dossier/m.bin"); });
    // Has to stop the test here, because the iterator is dereferenced next.
    ASSERT_NE(big, contents->entries.end());
    EXPECT_EQ(big->size, 5000);
    EXPECT_GT(big->mtime, 0);
}

// A text file, a missing path and a folder all give the same absent value and no exception, so the
// caller cannot tell the causes apart.
TEST(ContainerContents, AbsentForWhatIsNotAContainer) {
    TempDir dir;
    test::write_file(dir / "texte.orxh", "ceci n'est pas un conteneur");
    EXPECT_FALSE(read_container_contents(dir / "texte.orxh"));
    EXPECT_FALSE(read_container_contents(dir / "absent.orxh"));
    // The folder bears the container extension, so the name alone must not be enough.
    std::filesystem::create_directories(dir / "dossier.orxh");
    EXPECT_FALSE(read_container_contents(dir / "dossier.orxh"));
}

}  // namespace
}  // namespace vdr
