// Which of a plan's containers its retention policy keeps, and why.
#pragma once

#include <string>
#include <vector>

#include "plans/plan.hpp"

namespace vdr::plans {

// One file of the plan's folder that carries the plan's container name.
struct ContainerFile {
    std::string path;  // absolute
    std::string name;
    CivilTime time;         // the local time its name carries
    bool known = false;     // the history knows it as this plan's container
    bool verified = false;  // the history says a run verified it
    std::uint64_t size = 0;
};

struct RetentionDecision {
    ContainerFile file;
    bool keep = true;
    std::vector<std::string> reasons;  // French: why it stays, or why it goes
};

// Decisions for every file, newest first. Never removed: the newest verified
// container, the newest container of all, files the history does not know as
// this plan's; a policy that keeps everything removes nothing.
[[nodiscard]] std::vector<RetentionDecision> decide_retention(std::vector<ContainerFile> files,
                                                              const RetentionPolicy& policy);

}  // namespace vdr::plans
