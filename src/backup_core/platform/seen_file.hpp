// What a status call told of a file.
#pragma once

#include <sys/types.h>

namespace vdr::internal {

// What a status call (links followed) told of a file a moment before it is
// archived; mode 0 when nothing is known.
struct SeenFile {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    nlink_t nlink = 0;
    off_t size = 0;  // as seen; a hint for planning reads, never trusted
};

}  // namespace vdr::internal
