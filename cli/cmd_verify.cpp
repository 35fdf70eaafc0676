// veldran-cli verify CONTAINER [--password-file FILE] [--quiet]
#include "backup_core/backup_core.hpp"
#include "backup_core/paths.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"

namespace vdr::cli {
namespace {

constexpr std::string_view OPERATION = "vérification";
constexpr std::string_view EXCEPTION_LINE = "[VERIFY_V2] ERROR: exception ";

}  // namespace

int run_verify(const Invocation& inv) {
    const std::string& container = inv.operands.at(0);
    const std::string shown = printable(vdr::abs_normalize(container));
    // Nothing to ask a password for.
    if (!vdr::path_exists(vdr::abs_normalize(container), true))
        return operation_failure(OPERATION, "fichier introuvable : " + shown, "file_not_found");

    const Secret password = obtain_password({inv.password_file, false});

    ConsoleRouter router(!inv.quiet, nullptr);
    vdr::BackupCore core;

    bool ok = false;
    try {
        ok = core.verify_backup(container, password.view());
    } catch (const std::exception& e) {
        return exception_failure(OPERATION, e);
    }
    if (ok) {
        if (!inv.quiet) say("Vérification réussie : " + shown);
        return 0;
    }

    const std::string reason = core.last_verify_error.value_or("error");
    std::string cause = verify_reason_text(reason);
    if (reason == "file_not_found") {
        cause += " : " + shown;
    } else if (reason == "auth_failed") {
        if (auto why = explain_authentication_failure(core, container, password.view()))
            cause = *why;
    } else if (reason == "exception") {
        if (auto detail = router.last_after(EXCEPTION_LINE)) cause += " : " + printable(*detail);
    }
    return operation_failure(OPERATION, cause, reason);
}

}  // namespace vdr::cli
