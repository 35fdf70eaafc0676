/*
 * Turns core dumps off in independent steps: a failed step clears the result, but the next one
 * still runs.
 */
#include "backup_core/platform/core_dumps.hpp"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace vdr {

bool disable_core_dumps() noexcept {
    bool ok = true;
#ifdef __linux__
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ok = false;
#endif
    struct rlimit none {};
    none.rlim_cur = 0;
    none.rlim_max = 0;
    if (::setrlimit(RLIMIT_CORE, &none) != 0) ok = false;
    return ok;
}

}  // namespace vdr
