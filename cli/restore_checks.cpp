#include "cli/restore_checks.hpp"

#include "backup_core/format/container_header.hpp"
#include "backup_core/platform/paths.hpp"
#include "cli/disk_space.hpp"

namespace vdr::cli {

std::string restore_target(const std::string& container, const std::string& folder) {
    const std::string base = vdr::stem_of(vdr::abs_normalize(container));
    std::string output = vdr::abs_normalize(folder);
    const std::string last = vdr::base_name(output);
    if (last == base || last.rfind(base + "_", 0) == 0) return output;
    return vdr::join_path(output, base);
}

std::optional<std::uint64_t> announced_plain_size(const std::string& container) {
    const auto header = vdr::read_container_header(vdr::abs_normalize(container),
                                                   vdr::HeaderContent::WithoutManifest);
    if (!header) return std::nullopt;
    const auto it = header->fields.find("plain_size");
    if (it == header->fields.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::string> restore_space_problem(const std::string& target, std::uint64_t needed) {
    const auto free = free_bytes_near(target);
    if (!free || !clearly_too_small(*free, needed)) return std::nullopt;
    return insufficient_space_message(*free, needed);
}

}  // namespace vdr::cli
