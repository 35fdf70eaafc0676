// Keeps secrets out of core files: a process that holds a password or a key
// in memory must not dump it to disk when it crashes.
#pragma once

namespace vdr {

// Makes the process non-dumpable (Linux: no core file, no ptrace attach by
// other processes of the same user) and sets its core size limit to zero.
// True when every step that the platform offers succeeded. Call it at the
// start of main, before any secret is read.
[[nodiscard]] bool disable_core_dumps() noexcept;

}  // namespace vdr
