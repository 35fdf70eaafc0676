// A plan's off-site copies: after a run, every container of the plan that a
// remote destination lacks is copied there ("NAME.orxh.part", moved to
// "NAME.orxh", then checked against the local file), newest first; then the
// plan's retention policy applies there with the local rules, over the copies
// checked there only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plans/plan.hpp"
#include "plans/remote/rclone.hpp"
#include "plans/retention.hpp"

namespace vdr::plans {

// The name a copy has on the remote while it is being written.
inline constexpr std::string_view PART_SUFFIX = ".part";

struct CopyOutcome {
    std::string location;  // "REMOTE:path"
    remote::Cause cause = remote::Cause::None;
    std::string message;                // French, when the copy failed
    std::vector<std::string> uploaded;  // file names copied and checked by this run
    std::vector<std::string> removed;   // file names removed there by the retention policy
    std::vector<std::string> checked;   // the plan's containers checked there after the run
    std::vector<std::string> problems;  // French: retention steps that failed
    std::string newest;                 // the newest container checked there ("" none)
    std::uint64_t newest_size = 0;
    bool read_back = false;  // a check read the remote file back (the backend keeps no hash)
    [[nodiscard]] bool ok() const noexcept { return cause == remote::Cause::None; }
};

// Copies the plan's containers `local` (its folder's files) to `destination`.
// `previous`: what earlier runs left there (null: nothing known).
[[nodiscard]] CopyOutcome copy_to_remote(const Plan& plan, const Destination& destination,
                                         const std::vector<ContainerFile>& local,
                                         const CopyState* previous, const remote::Rclone& rclone);

// Why a remote destination cannot be used, asked before anything is written
// (French; absent when it can): rclone missing, an unknown remote, a path
// that is a file, a remote that does not answer or refuses the credentials.
// `lasting` (when given) tells whether the cause lies in the setting itself
// (rclone, the remote's name, the path) rather than in the remote's state today.
[[nodiscard]] std::optional<std::string> remote_destination_problem(std::string_view location,
                                                                    const remote::Rclone& rclone,
                                                                    bool* lasting = nullptr);

// What a plan's remote destinations give before the plan is saved: the first
// whose cause is lasting (French) refuses the plan; the others that cannot be
// reached today are kept, each with its warning (French), and every run tries
// them again.
struct RemoteDestinationsCheck {
    std::optional<std::string> refusal;
    std::vector<std::string> warnings;
};
[[nodiscard]] RemoteDestinationsCheck check_remote_destinations(const Plan& plan,
                                                                const remote::Rclone& rclone);

// "La copie vers « s:sauvegardes » a échoué : distant injoignable (...)".
[[nodiscard]] std::string copy_failure_text(std::string_view location, remote::Cause cause,
                                            std::string_view detail);

}  // namespace vdr::plans
