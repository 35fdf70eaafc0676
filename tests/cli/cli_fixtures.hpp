// What the end-to-end tests of veldran-cli share: the test password, a
// backup's command line with a fast key derivation, and a password given
// through the environment.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_runner.hpp"

namespace vdr::test {

inline const std::string CLI_PASSWORD = "correct horse battery";
inline const std::string FAST_ITERATIONS = "1000";  // the tests need no strong key

// "backup SOURCE DESTINATION --iterations 1000", then extra.
[[nodiscard]] inline std::vector<std::string> backup_args(
    const std::string& src, const std::string& dest, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"backup", src, dest, "--iterations", FAST_ITERATIONS};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// VDR_PASSWORD set to pw.
[[nodiscard]] inline EnvList with_password(const std::string& pw = CLI_PASSWORD) {
    return {{"VDR_PASSWORD", pw}};
}

// Whether anything (a dangling link included) lies at p.
[[nodiscard]] inline bool exists_at(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace vdr::test
