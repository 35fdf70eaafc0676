// Destination guard: the ".orxh" extension, and no write under "/Volumes/"
// unless that volume is mounted.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vdr {

// Runs `mount` and returns its standard output, or absent when it cannot be run
// or exits with a non-zero status. Replaceable for tests.
using MountCommandRunner = std::function<std::optional<std::string>()>;
MountCommandRunner set_mount_command_runner(MountCommandRunner runner);

namespace internal {
// Runs `program` without arguments or shell, standard input and error on
// /dev/null, in a minimal environment of its own (PATH=/usr/sbin:/usr/bin:
// /sbin:/bin and LC_ALL=C: nothing of the caller's, whose VDR_PASSWORD may
// hold a password), and returns its standard output; absent when it cannot
// be run or exits with a non-zero status.
[[nodiscard]] std::optional<std::string> run_program_output(const char* program);
}  // namespace internal

// Returns the absolute destination or raises StorageGuardError.
// Beginning of the guard's refusal of a destination on a volume that is not mounted;
// the volume's name follows it.
inline constexpr std::string_view VOLUME_NOT_MOUNTED_REFUSAL =
    "Backup blocked: volume not mounted -> ";

[[nodiscard]] std::string _guard_external_storage(std::optional<std::string_view> output_path);
[[nodiscard]] bool _vdr_is_volume_mounted(std::string_view volume_name) noexcept;

}  // namespace vdr
