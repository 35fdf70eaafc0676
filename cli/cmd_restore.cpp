// veldran-cli restore CONTAINER FOLDER [--include PATH]... [--salvage] [--password-file FILE]
//                     [--quiet | --verbose] [--json]
#include <unistd.h>

#include <algorithm>

#include "backup_core/operations/backup_core.hpp"
#include "backup_core/operations/front_end.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/progress_line.hpp"
#include "cli/restore_checks.hpp"
#include "cli/signals.hpp"

namespace vdr::cli {
namespace {

constexpr std::string_view OPERATION = "restauration";

// Tells the outcome on standard error and gives the exit status.
int conclude(const Invocation& inv, const vdr::RestoreReport& report,
             const CancelOnSignal& cancel_on_signal) {
    const vdr::OperationError& error = report.error;
    for (const auto& stale : report.stale_staging_removed)
        say("Dossier d'une restauration interrompue supprimé : " + printable(stale));
    if (error.raised) return operation_failure(OPERATION, error.detail, error.kind);
    if (report.ok()) {
        if (!inv.quiet) {
            say(report.final_folder.empty()
                    ? "Restauration terminée"
                    : "Restauration terminée : " + printable(report.final_folder));
            if (!inv.include.empty())
                say("Sélection : " + std::to_string(report.user_files) +
                    " fichier(s) restauré(s), " + std::to_string(report.members_skipped) +
                    " élément(s) laissé(s) de côté");
        }
        if (report.links_outside_selection.empty()) return 0;
        say("Avertissement : " + std::to_string(report.links_outside_selection.size()) +
            " lien(s) physique(s) non restauré(s) : leur fichier est hors de la sélection");
        for (const auto& l : report.links_outside_selection) say("  " + printable(l));
        return EXIT_INCOMPLETE;
    }
    if (error.code == vdr::ErrorCode::Salvaged) {
        // Printed even with --quiet: something was lost.
        say(error.message + " ; ce qui a pu être récupéré est dans " +
            printable(report.final_folder));
        if (!report.lost_members.empty()) say("Fichiers perdus :");
        for (const auto& f : report.lost_members) {
            const bool cut = std::find(report.cut_members.begin(), report.cut_members.end(), f) !=
                             report.cut_members.end();
            say("  " + printable(f) + (cut ? " (coupé par une trame endommagée)" : ""));
        }
        return EXIT_INCOMPLETE;
    }
    if (error.code == vdr::ErrorCode::IncludeNotFound)
        return operation_failure(OPERATION, printable(lower_first(error.message)),
                                 "include_not_found");
    if (error.code == vdr::ErrorCode::Cancelled) {
        say("Restauration annulée : rien n'a été restauré");
        return cancel_on_signal.exit_status();
    }
    const std::string& reason = report.result.reason;
    if (reason == "restore_target_exists") {
        std::string cause = "le dossier cible existe déjà";
        if (!report.final_folder.empty()) cause += " : " + printable(report.final_folder);
        return operation_failure(OPERATION, cause + " ; rien n'a été modifié", reason);
    }
    std::string cause;
    if (error.code == vdr::ErrorCode::WrongPassword || error.code == vdr::ErrorCode::DamagedFrame) {
        cause = lower_first(error.message);
    } else {
        cause = without_final_period(error.detail.empty() ? "la restauration n'a pas abouti"
                                                          : error.detail);
    }
    return operation_failure(OPERATION, printable(cause), reason);
}

}  // namespace

int run_restore(const Invocation& inv) {
    const std::string& container = inv.operands.at(0);
    const std::string& folder = inv.operands.at(1);
    // Nothing to ask a password for; the engine's reason word stays "error".
    if (vdr::path_kind(vdr::normalize_path(container), true) == vdr::PathKind::Missing) {
        return fail_before(inv, OPERATION,
                           "fichier introuvable : " + printable(vdr::normalize_path(container)),
                           "error", vdr::ErrorCode::ContainerNotFound);
    }

    // A selection naming nothing in the (clear) manifest is refused before
    // the password is asked.
    if (!inv.include.empty()) {
        const auto missing = make_engine(true)->unmatched_restore_selection(container, inv.include);
        if (!missing.empty()) {
            std::string names;
            for (const auto& m : missing) names += (names.empty() ? "" : ", ") + printable(m);
            return fail_before(
                inv, OPERATION,
                (missing.size() == 1 ? "aucun élément de la sauvegarde ne correspond à : "
                                     : "aucun élément de la sauvegarde ne correspond à ces "
                                       "sélections : ") +
                    names,
                "include_not_found", vdr::ErrorCode::IncludeNotFound);
        }
    }

    // The target folder and the room for the content are checked before the password is asked.
    const std::string target = restore_target(container, folder);
    if (vdr::path_kind(target, false) != vdr::PathKind::Missing) {
        return fail_before(
            inv, OPERATION,
            "le dossier cible existe déjà : " + printable(target) + " ; rien n'a été modifié",
            "restore_target_exists", vdr::ErrorCode::TargetExists);
    }
    if (inv.include.empty()) {  // a selection may need much less than the whole
        if (const auto needed = announced_plain_size(container)) {
            if (auto problem = restore_space_problem(target, *needed))
                return refuse(inv, *problem, "insufficient_space");
        }
    }

    const Secret password = obtain_password({inv.password_file, false});

    ProgressLine progress(STDERR_FILENO, progress_wanted(inv.quiet), "Restauration");
    vdr::RestoreOptions options;
    options.console = command_console(inv, &progress);
    options.progress = [&progress](const vdr::OperationProgress& p) { progress.update(p); };
    options.include = inv.include;
    options.salvage = inv.salvage;
    CancelOnSignal cancel_on_signal(options.cancel);
    const auto engine = make_engine(!inv.verbose || inv.json);
    vdr::BackupCore& core = *engine;
    const vdr::RestoreReport report =
        core.restore_backup_ex(container, folder, password.view(), options);
    progress.finish();

    const int code = conclude(inv, report, cancel_on_signal);
    if (inv.json) print_json(report_json(report, code));
    return code;
}

}  // namespace vdr::cli
