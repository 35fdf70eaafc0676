// veldran-cli restore CONTAINER FOLDER [--password-file FILE] [--quiet]
#include <unistd.h>

#include "backup_core/backup_core.hpp"
#include "backup_core/paths.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/progress_line.hpp"

namespace vdr::cli {
namespace {

constexpr std::string_view OPERATION = "restauration";
constexpr std::string_view ENGINE_FAILURE = "ERROR Echec restauration: ";
constexpr std::string_view TARGET_EXISTS =
    "ERROR Echec restauration: dossier cible deja existant: ";
constexpr std::string_view AUTH_LINE =
    "ERROR Echec restauration: authentification invalide (mot de passe/corruption).";
constexpr std::string_view PROMOTED = "[RESTORE_V2] PROMOTED ";

}  // namespace

int run_restore(const Invocation& inv) {
    const std::string& container = inv.operands.at(0);
    const std::string& folder = inv.operands.at(1);
    // Nothing to ask a password for; the engine's reason word stays "error".
    if (!vdr::path_exists(vdr::abs_normalize(container), true)) {
        return operation_failure(
            OPERATION, "fichier introuvable : " + printable(vdr::abs_normalize(container)),
            "error");
    }

    const Secret password = obtain_password({inv.password_file, false});

    ProgressLine progress(STDERR_FILENO, progress_wanted(inv.quiet), "Restauration");
    ConsoleRouter router(!inv.quiet, &progress);
    vdr::BackupCore core;

    vdr::Result result;
    try {
        result = core.restore_backup(
            container, folder, password.view(),
            [&progress](const vdr::OperationProgress& p) { progress.update(p); });
    } catch (const std::exception& e) {
        progress.finish();
        return exception_failure(OPERATION, e);
    }
    progress.finish();

    if (result.ok) {
        if (!inv.quiet) {
            const auto target = router.last_after(PROMOTED);
            say(target ? "Restauration terminée : " + printable(*target) : "Restauration terminée");
        }
        return 0;
    }
    if (result.reason == "restore_target_exists") {
        const auto target = router.last_after(TARGET_EXISTS);
        std::string cause = "le dossier cible existe déjà";
        if (target) cause += " : " + printable(*target);
        return operation_failure(OPERATION, cause + " ; rien n'a été modifié", result.reason);
    }
    std::string cause;
    if (router.saw(AUTH_LINE)) {
        cause = explain_authentication_failure(core, container, password.view())
                    .value_or("mot de passe incorrect ou conteneur endommagé");
    } else {
        cause = without_final_period(
            router.last_after(ENGINE_FAILURE).value_or("la restauration n'a pas abouti"));
    }
    return operation_failure(OPERATION, printable(cause), result.reason);
}

}  // namespace vdr::cli
