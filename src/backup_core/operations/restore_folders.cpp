#include "backup_core/operations/restore_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr {
namespace {

constexpr std::string_view kStagingPrefix = ".veldran_restore_staging_";

}  // namespace

std::string final_restore_folder(const std::string& abs_backup, const std::string& abs_output) {
    const std::string base = stem_of(abs_backup);
    const std::string last = base_name(abs_output);
    if (last == base || last.rfind(base + "_", 0) == 0) return abs_output;
    return join_path(abs_output, base);
}

std::string create_staging_folder(const std::string& parent, const std::string& base) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();  // unbiased draw
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        while (suffix.size() < 8) {
            for (std::uint8_t b : random_bytes(16)) {
                if (b < kLimit && suffix.size() < 8) suffix += kAlphabet[b % kAlphabet.size()];
            }
        }
        std::string name(kStagingPrefix);
        name.append(base).append("_").append(suffix);
        std::string path = join_path(parent, name);
        if (::mkdir(path.c_str(), 0700) == 0) {
            (void)::chmod(path.c_str(), 0700);  // whatever the umask
            return path;
        }
        if (errno != EEXIST) throw_errno("creation du dossier de restauration " + path, errno);
    }
    throw_errno("creation du dossier de restauration dans " + parent, EEXIST);
}

}  // namespace vdr
