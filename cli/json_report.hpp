// The one JSON object that backup, restore and verify print on standard
// output with --json: the engine's typed report, the exit status, and the
// tool's own refusals in the same shape.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/args.hpp"
#include "cli/console_router.hpp"
#include "veldran/api.hpp"

namespace vdr::cli {

// {"command", "ok", "exit_code", "reason", "error_code", "message", ...}; the
// operation's own fields follow.
[[nodiscard]] nlohmann::ordered_json report_json(const vdr::BackupReport& report, int exit_code,
                                                 bool history_saved);
[[nodiscard]] nlohmann::ordered_json report_json(const vdr::RestoreReport& report, int exit_code);
[[nodiscard]] nlohmann::ordered_json report_json(const vdr::VerifyReport& report, int exit_code);

// A refusal of the tool before or around the operation (error code "refused").
[[nodiscard]] nlohmann::ordered_json refusal_json(Command command, std::string_view reason,
                                                  std::string_view message, int exit_code,
                                                  std::string_view error_code = "refused");

// The tool's own refusal ("{message} ({reason})" on standard error) and,
// with --json, its object; returns 1.
int refuse(const Invocation& inv, std::string_view message, std::string_view reason);
// An operation that failed before the engine ran: "Échec de la {operation} :
// {cause} ({reason})" and, with --json, its object; returns 1.
int fail_before(const Invocation& inv, std::string_view operation, std::string_view cause,
                std::string_view reason, vdr::ErrorCode code);

// The console of the command's engine operation, with --verbose only:
// standard output, or standard error when standard output carries JSON.
[[nodiscard]] vdr::ConsoleLineSink command_console(const Invocation& inv, ProgressLine* progress);

// Whether the command answers --json with a report object.
[[nodiscard]] bool reports_json(const Invocation& inv) noexcept;

// The object on one line of standard output.
void print_json(const nlohmann::ordered_json& object);

}  // namespace vdr::cli
