// veldran-cli verify CONTAINER [--password-file FILE] [--quiet | --verbose] [--json]
#include <unistd.h>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/progress_line.hpp"
#include "cli/remote_container.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

constexpr std::string_view OPERATION = "vérification";

// Tells the outcome on standard error and gives the exit status.
int conclude(const Invocation& inv, const vdr::VerifyReport& report, const std::string& shown) {
    const vdr::OperationError& error = report.error;
    // A raised error is told with its own detail and kind; the result's reason word is not
    // consulted.
    if (error.raised) return operation_failure(OPERATION, error.detail, error.kind);
    if (report.ok()) {
        if (!inv.quiet) say("Vérification réussie : " + shown);
        return 0;
    }

    const std::string& reason = report.result.reason;
    std::string cause = verify_reason_text(reason);
    if (reason == "file_not_found") {
        cause += " : " + shown;
    } else if (reason == "auth_failed") {
        // The general auth_failed wording leaves the cause open. These three codes say more, so
        // the engine's description replaces it.
        if (error.code == vdr::ErrorCode::WrongPassword ||
            error.code == vdr::ErrorCode::WrongPasswordOrDamaged ||
            error.code == vdr::ErrorCode::DamagedFrame)
            cause = vdr::describe(error);
    } else if (reason == "exception") {
        if (!error.detail.empty()) cause += " : " + printable(error.detail);
    }
    return operation_failure(OPERATION, cause, reason);
}

}  // namespace

int run_verify(const Invocation& inv) {
    // A value here is the exit status of the whole command, and nothing below runs.
    if (auto code = run_on_remote_copy(inv, OPERATION, RemoteFetch::Temporary, run_verify))
        return *code;
    const std::string& container = inv.operands.at(0);
    // Serves messages only: the remote origin if there is one, else the normalized path. The
    // engine is given container itself.
    const std::string shown = printable(inv.remote_origin.value_or(vdr::normalize_path(container)));
    // Nothing to ask a password for.
    if (vdr::path_kind(vdr::normalize_path(container), true) == vdr::PathKind::Missing)
        return fail_before(inv, OPERATION, "fichier introuvable : " + shown, "file_not_found",
                           vdr::ErrorCode::ContainerNotFound);

    // false asks for neither a minimum length nor a confirmation, which concern only the password
    // of a new backup.
    const Secret password = obtain_password({inv.password_file, false});

    // The engine counts the frames it has checked, not files.
    ProgressLine progress(STDERR_FILENO, progress_wanted(inv.quiet), "Vérification", "trames");
    vdr::VerifyOptions options;
    // The console sink and the progress callback both refer to progress, so it must outlive the
    // engine call.
    options.console = command_console(inv, &progress);
    options.progress = [&progress](const vdr::OperationProgress& p) { progress.update(p); };
    // --json silences the loading line even with --verbose, because it would land on standard
    // output beside the JSON object.
    const auto engine = make_engine(!inv.verbose || inv.json);
    vdr::BackupCore& core = *engine;
    const vdr::VerifyReport report = core.verify_backup_ex(container, password.view(), options);
    // Ends the progress line before conclude writes to the same standard error.
    progress.finish();
    const int code = conclude(inv, report, shown);
    // Comes after conclude because the object carries the exit status that conclude chose.
    if (inv.json) print_json(report_json(report, code));
    return code;
}

}  // namespace vdr::cli
