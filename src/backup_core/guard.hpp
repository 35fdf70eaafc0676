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

// Returns the absolute destination or raises StorageGuardError.
[[nodiscard]] std::string _guard_external_storage(std::optional<std::string_view> output_path);
[[nodiscard]] bool _vdr_is_volume_mounted(std::string_view volume_name) noexcept;

}  // namespace vdr
