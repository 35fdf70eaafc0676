// What the window reads from the engine's report of a finished restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veldran/api.hpp"

namespace vdr::ui {

struct RestoreRecord {
    bool success = false;
    // "Restauration echouee" when the engine refused; the failure's text when the call
    // itself failed.
    std::optional<std::string> error;
    // The engine's reason word; absent when the call itself failed.
    std::optional<std::string> reason;
    // The restore failed on damaged frames or a cut: a salvage may bring back the rest.
    bool salvage_possible = false;
    // A salvage restore's findings: the frames passed over and the files not restored
    // (cut: their header was intact, their content was not). Every restored file is whole.
    bool salvaged = false;
    std::vector<std::uint64_t> damaged_frames;
    std::vector<std::string> lost_members;
    std::vector<std::string> cut_members;
    std::string final_folder;
    std::uint64_t files_restored = 0;
    // The engine's typed failure (code None on success): what the box says comes from it.
    vdr::OperationError failure;
    bool cancelled = false;
};

// The record of an engine report; `salvage`: the restore was already a salvage.

[[nodiscard]] RestoreRecord restore_record(const vdr::RestoreReport& report, bool salvage);

}  // namespace vdr::ui
