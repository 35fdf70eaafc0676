/*
 * Turns a command's outcome into one JSON object and prints it on standard output. head sets the
 * leading keys; common adds the engine's error to them, and each report_json then appends the
 * figures of its operation. refusal_json builds on head alone, for failures that have no engine
 * report. refuse and fail_before write to standard error first and put the status they get back
 * into the object. Keys come out in the order they are assigned, so moving an assignment changes
 * the output.
 */
#include "cli/json_report.hpp"

#include <cstdio>
#include <string>

#include "cli/command_support.hpp"
#include "cli/messages.hpp"

namespace vdr::cli {
namespace {

using Json = nlohmann::ordered_json;

// There is no default case, so compilers that warn about unhandled enumerators can point at a
// Command added without its word.
std::string_view command_word(Command command) {
    switch (command) {
        case Command::Backup:
            return "backup";
        case Command::Restore:
            return "restore";
        case Command::Verify:
            return "verify";
        case Command::List:
            return "list";
        case Command::History:
            return "history";
        case Command::Selftest:
            return "selftest";
        case Command::PlanAdd:
            return "plan add";
        case Command::PlanList:
            return "plan list";
        case Command::PlanShow:
            return "plan show";
        case Command::PlanRun:
            return "plan run";
        case Command::PlanPrune:
            return "plan prune";
        case Command::PlanRemove:
            return "plan remove";
        case Command::Help:
            return "help";
        case Command::Version:
            return "version";
    }
    // Reached only by a value that matches none of the cases above.
    return "?";
}

// ok and exit_code are passed separately because they can differ: a backup that succeeded but left
// something undone has ok true beside exit status 3.
Json head(Command command, bool ok, int exit_code, std::string_view reason) {
    Json j = Json::object();
    j["command"] = command_word(command);
    j["ok"] = ok;
    j["exit_code"] = exit_code;
    j["reason"] = reason;
    return j;
}

// ok and reason come from the engine's result, while error_code, message and the optional keys
// come from its error.
Json common(Command command, const vdr::Result& result, const vdr::OperationError& error,
            int exit_code) {
    Json j = head(command, result.ok, exit_code, result.reason);
    j["error_code"] = vdr::error_code_name(error.code);
    j["message"] = error.message;
    // These three keys are left out when there is nothing to tell, so a reader must test for them.
    // frame_index is tested for presence, not for its value, so frame 0 is still reported.
    if (!error.detail.empty()) j["detail"] = error.detail;
    if (error.frame_index) j["frame_index"] = *error.frame_index;
    if (!error.path.empty()) j["path"] = error.path;
    return j;
}

}  // namespace

// The report does not supply history_saved; the caller passes it in, as it passes the exit status.
Json report_json(const vdr::BackupReport& report, int exit_code, bool history_saved) {
    Json j = common(Command::Backup, report.result, report.error, exit_code);
    j["container_path"] = report.container_path;
    j["container_size"] = report.container_size;
    j["backup_id"] = report.backup_id;
    j["files_written"] = report.files_written;
    j["bytes_written"] = report.bytes_written;
    j["files_not_archived"] = report.files_not_archived;
    j["excluded_folders"] = report.excluded_folders;
    j["folders_not_read"] = report.folders_not_read;
    j["history_saved"] = history_saved;
    return j;
}

Json report_json(const vdr::RestoreReport& report, int exit_code) {
    Json j = common(Command::Restore, report.result, report.error, exit_code);
    j["final_folder"] = report.final_folder;
    j["members"] = report.members;
    j["user_files"] = report.user_files;
    j["bytes_restored"] = report.bytes_restored;
    j["members_skipped"] = report.members_skipped;
    j["links_outside_selection"] = report.links_outside_selection;
    j["salvaged"] = report.salvaged;
    j["damaged_frames"] = report.damaged_frames;
    j["lost_members"] = report.lost_members;
    j["cut_members"] = report.cut_members;
    return j;
}

Json report_json(const vdr::VerifyReport& report, int exit_code) {
    Json j = common(Command::Verify, report.result, report.error, exit_code);
    j["frames_checked"] = report.frames_checked;
    j["bytes_checked"] = report.bytes_checked;
    return j;
}

// ok is fixed to false. error_code stays "refused" unless the caller names another, as fail_before
// does with an engine code.
Json refusal_json(Command command, std::string_view reason, std::string_view message, int exit_code,
                  std::string_view error_code) {
    Json j = head(command, false, exit_code, reason);
    j["error_code"] = error_code;
    j["message"] = message;
    return j;
}

int refuse(const Invocation& inv, std::string_view message, std::string_view reason) {
    const int code = refusal(message, reason);
    // Commands without a report object get only the line on standard error, even with --json.
    if (reports_json(inv)) print_json(refusal_json(inv.command, reason, message, code));
    return code;
}

int fail_before(const Invocation& inv, std::string_view operation, std::string_view cause,
                std::string_view reason, vdr::ErrorCode error_code) {
    const int code = operation_failure(operation, cause, reason);
    if (reports_json(inv)) {
        // Same sentence as on standard error but without the reason in parentheses, since the
        // object has a key for it.
        const std::string message =
            "Échec de la " + std::string(operation) + " : " + std::string(cause);
        print_json(
            refusal_json(inv.command, reason, message, code, vdr::error_code_name(error_code)));
    }
    return code;
}

vdr::ConsoleLineSink command_console(const Invocation& inv, ProgressLine* progress) {
    // Without --verbose the sink drops each line and never touches progress.
    return operation_console(inv.verbose, progress, inv.json);
}

bool reports_json(const Invocation& inv) noexcept {
    // Commands missing from this list, such as list and history, get no failure object from refuse
    // or fail_before.
    return inv.json && (inv.command == Command::Backup || inv.command == Command::Restore ||
                        inv.command == Command::Verify || inv.command == Command::PlanAdd ||
                        inv.command == Command::PlanShow || inv.command == Command::PlanRun ||
                        inv.command == Command::PlanPrune || inv.command == Command::PlanRemove);
}

void print_json(const Json& object) {
    // An object takes the dump branch of json_text, so a path with invalid UTF-8 is printed with
    // replacements and does not throw.
    print_out(json_text(object) + "\n");
    std::fflush(stdout);
}

}  // namespace vdr::cli
