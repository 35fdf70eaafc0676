// Restore of a damaged stream container: frames that do not authenticate are
// skipped, the tar stream is taken up again at the first intact member header
// after each of them, and every member that lies wholly in intact frames is
// unpacked, through the same staging folder and member checks as a full
// restore. A member whose content crosses a damaged frame is left out and
// listed (never restored in part), as is every manifest entry that could not
// be recovered.
#pragma once

#include <string_view>

#include "backup_core/operations/api.hpp"

namespace vdr {
class BackupCore;
}

namespace vdr::internal {

// Fills the salvage fields of `report`. Returns (true, "ok") when every frame
// authenticated, (false, "salvaged") with error code Salvaged when frames were
// skipped (the final folder then holds what was recovered), and the usual
// failure pairs otherwise; no frame authenticating at all is a wrong password,
// and nothing is written.
[[nodiscard]] Result salvage_restore(BackupCore& core, std::string_view backup_path,
                                     std::string_view output_dir, std::string_view password,
                                     const ProgressCallback& progress, RestoreReport& report);

}  // namespace vdr::internal
