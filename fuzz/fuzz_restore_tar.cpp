// Fuzz target: unpacking an arbitrary decrypted tar stream into a staging
// folder (extract_tar_stream). After every input, nothing may exist outside
// the staging folder: its private parent holds only the staging folder, the
// scratch folder above holds only that parent, and the canary folder that the
// seeds' absolute names and link targets point at stays empty.
//
// Run as the superuser, the target first drops the right to create device
// nodes, so that device members fail as they do for a normal user.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_core/archive/safe_extract.hpp"
#include "backup_core/platform/errors.hpp"
#include "fuzz_support.hpp"
#include "seed_tar.hpp"

namespace fs = std::filesystem;

namespace {

void drop_mknod_capability() {
    if (::geteuid() != 0) return;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) vdr::fuzz::finding("capget failed");
    data[CAP_TO_INDEX(CAP_MKNOD)].effective &= ~CAP_TO_MASK(CAP_MKNOD);
    data[CAP_TO_INDEX(CAP_MKNOD)].permitted &= ~CAP_TO_MASK(CAP_MKNOD);
    data[CAP_TO_INDEX(CAP_MKNOD)].inheritable &= ~CAP_TO_MASK(CAP_MKNOD);
    if (::syscall(SYS_capset, &header, data) != 0) vdr::fuzz::finding("capset failed");
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        out.push_back(entry.path().filename().string());
    if (ec) vdr::fuzz::finding("cannot list a folder of the target");
    return out;
}

// Gives the owner full access to every folder below `root` (links are not
// followed), then removes the tree: members may carry mode 000.
void remove_tree(const std::string& root) {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                    ec);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (it->is_directory(ec2) && !it->is_symlink(ec2))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    }
    fs::remove_all(root, ec);
    if (ec || fs::exists(fs::symlink_status(root)))
        vdr::fuzz::finding("cannot clean the staging tree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vdr::fuzz::silence_console();
    drop_mknod_capability();
    std::error_code ec;
    fs::create_directories(vdr::fuzz::kCanaryDir, ec);
    if (!names_in(vdr::fuzz::kCanaryDir).empty())
        vdr::fuzz::finding("canary folder not empty at start");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& scratch = vdr::fuzz::scratch_dir();
    const std::string parent = scratch + "/parent";
    const std::string staging = parent + "/staging";
    if (::mkdir(parent.c_str(), 0700) != 0 || ::mkdir(staging.c_str(), 0700) != 0)
        vdr::fuzz::finding("cannot create the staging folder");

    vdr::fuzz::MemoryInput in(vdr::ByteView(data, size), 0);
    std::uint64_t last_members = 0;
    vdr::ExtractHooks hooks;
    hooks.before_member = [&](std::uint64_t members, std::uint64_t user_files, const std::string&) {
        if (members != last_members + 1 || user_files > members)
            vdr::fuzz::finding("member counters");
    };
    hooks.after_member = [&](std::uint64_t members, std::uint64_t user_files) {
        if (user_files > members) vdr::fuzz::finding("member counters");
        last_members = members;
    };
    try {
        const vdr::ExtractStats stats = vdr::extract_tar_stream(in, staging, hooks);
        if (stats.user_files > stats.members) vdr::fuzz::finding("user files above members");
    } catch (const vdr::ValueError&) {
    } catch (const vdr::ArchiveError&) {
    } catch (const vdr::IoError&) {
    }
    // Any other error escaping the extractor is a finding.

    if (names_in(scratch) != std::vector<std::string>{"parent"})
        vdr::fuzz::finding("something was written beside the staging folder's parent");
    if (names_in(parent) != std::vector<std::string>{"staging"})
        vdr::fuzz::finding("something was written beside the staging folder");
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(staging, ec)))
        vdr::fuzz::finding("the staging folder itself was replaced");
    if (!names_in(vdr::fuzz::kCanaryDir).empty()) vdr::fuzz::finding("canary folder touched");
    remove_tree(parent);
    return 0;
}
