// Restore of a damaged stream container. Frames that do not authenticate are
// skipped, and the next frame that does is looked for wherever it stands
// (bytes may have been cut out or put in). The archive is followed member by
// member through the intact plaintext, matched with the manifest in order;
// after a member whose header was lost, the places of the next members are
// worked out from the manifest's sizes and the writer's layout, and the
// archive is taken up again only where a header proves it (the manifest's
// next entry, full name and size, at such a place). Only members proven so
// are unpacked, through the same staging folder and member checks as a full
// restore (a member refused by them is passed over). A member whose content
// crosses a damaged frame is left out and listed (never restored in part), as
// is every manifest entry that could not be recovered.
#pragma once

#include <string_view>

#include "veldran/api.hpp"

namespace vdr {
class BackupImpl;
}

namespace vdr::internal {

// Fills the salvage fields of `report`. Returns (true, "ok") when the whole
// archive came back, (false, "salvaged") with error code Salvaged when
// anything is missing (damaged frames, a cut container, lost files; the final
// folder then holds what was recovered), and the usual failure pairs
// otherwise; no frame authenticating at all is a wrong password, and nothing
// is written.
[[nodiscard]] Result salvage_restore(BackupImpl& core, std::string_view backup_path,
                                     std::string_view output_dir, std::string_view password,
                                     const ProgressCallback& progress, RestoreReport& report);

}  // namespace vdr::internal
