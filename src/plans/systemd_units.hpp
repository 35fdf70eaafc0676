// A plan's schedule as systemd user units: "veldran-plan@.service" (one
// template for every plan, running "veldran-cli plan run NAME") and
// "veldran-plan@NAME.timer" (the plan's calendar, Persistent=true so that a
// run missed while the machine slept or was off happens at the next start).
// Installed in $XDG_CONFIG_HOME/systemd/user and switched on and off through
// `systemctl --user`, behind a seam.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plans/plan.hpp"

namespace vdr::plans {

[[nodiscard]] std::string timer_unit_name(std::string_view plan);  // veldran-plan@NAME.timer
inline constexpr std::string_view SERVICE_TEMPLATE_NAME = "veldran-plan@.service";

// systemd's calendar expression of a schedule ("*-*-* 02:30:00", "Mon *-*-* 02:30:00",
// "*-*-* *:15:00"); absent for a manual plan.
[[nodiscard]] std::optional<std::string> on_calendar(const Schedule& schedule);

// The template service; `cli` is the absolute path of veldran-cli.
[[nodiscard]] std::string service_unit_text(const std::string& cli);
[[nodiscard]] std::string timer_unit_text(const Plan& plan);

// $XDG_CONFIG_HOME/systemd/user (or ~/.config/systemd/user).
[[nodiscard]] std::string user_unit_folder();

// Runs `systemctl --user ARGS...` (the program VDR_SYSTEMCTL names, when set); answers the exit
// status (-1: could not run) and what it printed on standard error.
struct CommandResult {
    int status = -1;
    std::string error_text;
};
using SystemctlRunner = std::function<CommandResult(const std::vector<std::string>& args)>;
[[nodiscard]] CommandResult run_systemctl_user(const std::vector<std::string>& args);

struct ScheduleChange {
    bool ok = true;
    std::string message;  // French: what was done, or why it was not
};

// Writes the units of a scheduled plan and starts its timer; for a manual
// plan, removes them (as remove_schedule).
[[nodiscard]] ScheduleChange install_schedule(const Plan& plan, const std::string& cli,
                                              const std::string& unit_folder,
                                              const SystemctlRunner& systemctl);
// Stops the plan's timer and removes its unit file.
[[nodiscard]] ScheduleChange remove_schedule(std::string_view plan, const std::string& unit_folder,
                                             const SystemctlRunner& systemctl);

}  // namespace vdr::plans
