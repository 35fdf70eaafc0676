// Closes descriptors of files that were just removed on a thread of its own.
//
// The last close of a removed file gives its blocks back to the file system,
// and on a disk mounted with online discard that costs about as much as
// writing them did (0.4 s for 1 GiB here). A cancelled or failed backup
// removes its temporary file and hands the descriptor over instead of waiting
// for that: the name is gone at once, the space comes back a moment later.
//
// One thread serves the whole process; it starts on first use and is joined,
// after closing what it still holds, when the process exits.
#pragma once

#include "backup_core/platform/unique_fd.hpp"

namespace vdr::internal {

// Closes `fd` soon, on the closing thread; closes it here when that thread
// cannot be started.
void close_in_background(UniqueFd fd) noexcept;

// Waits until every descriptor handed over so far is closed.
void wait_for_background_closes() noexcept;

}  // namespace vdr::internal
