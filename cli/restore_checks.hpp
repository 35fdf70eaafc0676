// What a restore can be refused for before its password is asked: a target
// folder that exists already, a file system without room for the content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vdr::cli {

// The folder a restore of `container` into `folder` creates, as the engine
// names it: `folder` itself when its last name is the container's base name
// or begins with it and "_", else a subfolder named after the container.
[[nodiscard]] std::string restore_target(const std::string& container, const std::string& folder);

// The plain size the container's clear header announces; absent when it
// cannot be read (the engine then reports on the container itself).
[[nodiscard]] std::optional<std::uint64_t> announced_plain_size(const std::string& container);

// "Espace disque insuffisant : …" when the file system of `target` (or of its
// nearest existing ancestor) clearly cannot hold `needed` bytes; absent when it
// can or when its free space cannot be had.
[[nodiscard]] std::optional<std::string> restore_space_problem(const std::string& target,
                                                               std::uint64_t needed);

}  // namespace vdr::cli
