/*
 * Answers, from the engine's naming rule, the container's header and the free space, what a
 * restore needs to know before it starts.
 */
#include "cli/restore_checks.hpp"

#include "cli/disk_space.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {

std::string restore_target(const std::string& container, const std::string& folder) {
    return vdr::restore_folder_for(container, folder);
}

std::optional<std::uint64_t> announced_plain_size(const std::string& container) {
    const auto facts = vdr::read_container_facts(container, false);
    if (!facts) return std::nullopt;
    return facts->plain_size;
}

std::optional<std::string> restore_space_problem(const std::string& target, std::uint64_t needed) {
    const auto free = free_bytes_near(target);
    // Unknown free space is no ground for refusal; only a clear shortage is.
    if (!free || !clearly_too_small(*free, needed)) return std::nullopt;
    return insufficient_space_message(*free, needed);
}

}  // namespace vdr::cli
