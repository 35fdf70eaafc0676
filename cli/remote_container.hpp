// restore, verify and list of a container kept on an rclone remote
// ("REMOTE:path/NAME.orxh"): the container, or for list its header only, is
// copied into a private folder (restore: inside the target folder, on the same
// disk as the restored files; else under $TMPDIR), the command runs on that
// copy, and the folder goes at the end, whatever happened.
#pragma once

#include <optional>
#include <string_view>

#include "cli/args.hpp"

namespace vdr::cli {

enum class RemoteFetch {
    BesideTarget,  // restore: the copy lies inside the target folder (operand 1)
    Temporary,     // verify: under $TMPDIR
    HeaderOnly,    // list: the header only, under $TMPDIR
};

// Absent when operand 0 is a local path; else the exit status of `command`
// run on the fetched copy, or of the failure to fetch it.
[[nodiscard]] std::optional<int> run_on_remote_copy(const Invocation& inv,
                                                    std::string_view operation, RemoteFetch fetch,
                                                    int (*command)(const Invocation&));

}  // namespace vdr::cli
