// veldran-cli restore CONTAINER FOLDER [--include PATH]... [--salvage] [--password-file FILE]
//                     [--quiet | --verbose] [--json]
#include <unistd.h>

#include <algorithm>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/progress_line.hpp"
#include "cli/remote_container.hpp"
#include "cli/restore_checks.hpp"
#include "cli/signals.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

// The same word goes to the remote step, the early refusals and the final failure messages, so
// each of them names the operation alike.
constexpr std::string_view OPERATION = "restauration";

// A name from the container, safe to print on a terminal: controls (C0, DEL,
// C1 whether written as one byte, such as the 8-bit CSI 0x9b, or as UTF-8)
// and the bidirectional controls that reorder what follows are written as
// "\x9b"-style escapes of their bytes, as the engine's console lines are.
std::string terminal_safe(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    // Each byte becomes four characters, high nibble first: U+009B stored as C2 9B comes out as
    // "\xc2\x9b".
    const auto escape = [&](std::size_t from, std::size_t n) {
        for (std::size_t j = from; j < from + n; ++j) {
            const auto u = static_cast<unsigned char>(name[j]);
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    };
    // The bounds test comes first, so a sequence cut short by the end of the name counts as
    // malformed instead of being read past its end.
    const auto cont = [&](std::size_t j) {
        return j < name.size() && (static_cast<unsigned char>(name[j]) & 0xC0) == 0x80;
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto u = static_cast<unsigned char>(name[i]);
        // Tab and newline fall under 0x20 and are escaped too, so a name cannot break the
        // one-line-per-file listing: a newline prints as "\x0a".
        if (u < 0x80) {
            if (u < 0x20 || u == 0x7F)
                escape(i, 1);
            else
                out += name[i];
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence: its code point decides.
        std::size_t n = 0;
        char32_t cp = 0;
        // Lead bytes start at C2 because C0 and C1 could only begin overlong forms of ASCII. For
        // C2 9B the result is (2 << 6) | 0x1B = 0x9B, a C1 control.
        if (u >= 0xC2 && u <= 0xDF && cont(i + 1)) {
            n = 2;
            cp = ((u & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
        } else if (u >= 0xE0 && u <= 0xEF && cont(i + 1) && cont(i + 2)) {
            n = 3;
            // For E2 80 AE this gives (2 << 12) | (0 << 6) | 0x2E = 0x202E, the right-to-left
            // override, which is escaped below.
            cp = ((u & 0x0Fu) << 12) | ((static_cast<unsigned char>(name[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(name[i + 2]) & 0x3Fu);
        } else if (u >= 0xF0 && u <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            // The code point is left at 0 here: every control tested below lies under U+10000, so
            // a four-byte sequence is copied whole.
            n = 4;
        }
        if (n == 0) {
            // A byte of no sequence: a lone C1 byte is a control to 8-bit terminals.
            if (u <= 0x9F)
                escape(i, 1);
            else
                out += name[i];
            // Only one byte is consumed, so the byte after a malformed one is tried afresh as the
            // start of a sequence.
            ++i;
            continue;
        }
        const bool control = (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
                             cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                             (cp >= 0x2066 && cp <= 0x2069);
        if (control)
            escape(i, n);
        else
            out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

// Tells the outcome on standard error and gives the exit status.
int conclude(const Invocation& inv, const vdr::RestoreReport& report,
             const CancelOnSignal& cancel_on_signal) {
    const vdr::OperationError& error = report.error;
    // These notices come before any outcome is examined, so they appear on success, failure and
    // cancellation alike, even with --quiet.
    for (const auto& stale : report.stale_staging_removed)
        say("Dossier d'une restauration interrompue supprimé : " + printable(stale));
    // A raised error is settled first, with its own detail and kind; the tests below rely on the
    // report's codes instead.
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
        // An otherwise successful restore still ends with EXIT_INCOMPLETE when hard links were
        // left out because their file was not selected. The warning ignores --quiet, which
        // silences only the success summary above.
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
        // A lost member is marked as cut when the same name is also in cut_members; a name found
        // only in cut_members is not listed.
        for (const auto& f : report.lost_members) {
            const bool cut = std::find(report.cut_members.begin(), report.cut_members.end(), f) !=
                             report.cut_members.end();
            say("  " + terminal_safe(f) + (cut ? " (coupé par une trame endommagée)" : ""));
        }
        return EXIT_INCOMPLETE;
    }
    if (error.code == vdr::ErrorCode::IncludeNotFound)
        return operation_failure(OPERATION, printable(lower_first(error.message)),
                                 "include_not_found");
    if (error.code == vdr::ErrorCode::Cancelled) {
        // The exit status comes from the signal guard, which is why the caller must keep it alive
        // until this function has returned.
        say("Restauration annulée : rien n'a été restauré");
        return cancel_on_signal.exit_status();
    }
    const std::string& reason = report.result.reason;
    // The caller already checks for an existing target, but the folder can appear between that
    // check and the restore, for instance while the password is being typed.
    if (reason == "restore_target_exists") {
        std::string cause = "le dossier cible existe déjà";
        if (!report.final_folder.empty()) cause += " : " + printable(report.final_folder);
        return operation_failure(OPERATION, cause + " ; rien n'a été modifié", reason);
    }
    std::string cause;
    // These three codes take their wording from describe(); any other failure uses the engine's
    // detail, or a general sentence when that detail is empty.
    if (error.code == vdr::ErrorCode::WrongPassword ||
        error.code == vdr::ErrorCode::WrongPasswordOrDamaged ||
        error.code == vdr::ErrorCode::DamagedFrame) {
        cause = vdr::describe(error);
    } else {
        cause = without_final_period(error.detail.empty() ? "la restauration n'a pas abouti"
                                                          : error.detail);
    }
    return operation_failure(OPERATION, printable(cause), reason);
}

}  // namespace

// Runs the cheap checks first, so that a restore bound to fail is refused before the password
// prompt, then hands the work to the engine and turns its report into messages and an exit status.
int run_restore(const Invocation& inv) {
    // The function passes itself as the command to run on the fetched copy. A returned value is
    // the final exit status; with none, the steps below work on the operand as given.
    if (auto code = run_on_remote_copy(inv, OPERATION, RemoteFetch::BesideTarget, run_restore))
        return *code;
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
        // One unmatched selection is enough to refuse the whole restore, even if the others match.
        // This engine serves only the lookup; the restore creates its own.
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
    // Anything already at the target path refuses the restore, an empty folder included.
    if (vdr::path_kind(target, false) != vdr::PathKind::Missing) {
        return fail_before(
            inv, OPERATION,
            "le dossier cible existe déjà : " + printable(target) + " ; rien n'a été modifié",
            "restore_target_exists", vdr::ErrorCode::TargetExists);
    }
    if (inv.include.empty()) {  // a selection may need much less than the whole
        // Without an announced size the space check is skipped and the restore goes ahead.
        if (const auto needed = announced_plain_size(container)) {
            if (auto problem = restore_space_problem(target, *needed))
                return refuse(inv, *problem, "insufficient_space");
        }
    }

    const Secret password = obtain_password({inv.password_file, false});

    ProgressLine progress(STDERR_FILENO, progress_wanted(inv.quiet), "Restauration");
    vdr::RestoreOptions options;
    options.console = command_console(inv, &progress);
    // The callback holds a reference to the progress line, which is therefore declared before the
    // options and outlives them.
    options.progress = [&progress](const vdr::OperationProgress& p) { progress.update(p); };
    options.include = inv.include;
    options.salvage = inv.salvage;
    // Set up before the engine starts, on the same cancel member that the engine receives through
    // the options. Being declared after them, the guard is destroyed first.
    CancelOnSignal cancel_on_signal(options.cancel);
    // The argument is false only for --verbose without --json; when both are given, --json wins.
    const auto engine = make_engine(!inv.verbose || inv.json);
    vdr::BackupCore& core = *engine;
    const vdr::RestoreReport report =
        core.restore_backup_ex(container, folder, password.view(), options);
    // The progress line is ended before conclude() writes its messages to the same standard error.
    progress.finish();

    const int code = conclude(inv, report, cancel_on_signal);
    // The exit code is settled first and passed into the JSON report, so the report and the
    // process status agree.
    if (inv.json) print_json(report_json(report, code));
    return code;
}

}  // namespace vdr::cli
