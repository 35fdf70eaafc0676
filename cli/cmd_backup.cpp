// veldran-cli backup SOURCE DESTINATION [--iterations N] [--password-file FILE] [--force]
//                    [--exclude PATTERN]... [--exclude-from FILE]... [--no-default-excludes]
//                    [--quiet | --verbose]
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/disk_space.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/progress_line.hpp"
#include "cli/signals.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

constexpr std::string_view OPERATION = "sauvegarde";
// The history the window shares ($XDG_DATA_HOME/veldran/backups.json), or --history FILE.
std::string history_file_for(const Invocation& inv) {
    if (inv.history) return vdr::normalize_path(*inv.history);
    const std::string shared = vdr::default_history_file();
    return shared.empty() ? vdr::normalize_path("backups.json") : shared;
}

// Removes the ".tmp" file on a signal only while this process owns it: a
// backup refused because another one is writing there leaves that one's
// file alone. Cleared on every way out.
class TmpFileWatch {
  public:
    TmpFileWatch()
        : previous_(vdr::set_temp_file_listener(
              [](const std::string& path, dev_t dev, ino_t ino, bool owned) {
                  if (owned)
                      remove_file_on_signal(path, dev, ino);
                  else
                      forget_file();
              })) {}
    ~TmpFileWatch() {
        forget_file();
        (void)vdr::set_temp_file_listener(std::move(previous_));
    }
    TmpFileWatch(const TmpFileWatch&) = delete;
    TmpFileWatch& operator=(const TmpFileWatch&) = delete;

  private:
    vdr::TempFileListener previous_;
};

// The destination as the guard sees it, asked before the password so that a
// refused destination costs no typing; the guard's line is kept for the
// backup itself, which runs the guard again.
vdr::DestinationCheck guarded_destination(const std::string& destination) {
    ConsoleMute mute;
    return vdr::check_destination(destination);
}

// The folder a source lies in: the source itself (also when its name holds
// brackets), or for a pattern the folder before its first component with a
// wildcard.
std::string source_folder(const std::string& source) {
    if (!vdr::is_source_pattern(source) ||
        vdr::path_kind(vdr::normalize_path(source), false) != vdr::PathKind::Missing)
        return vdr::normalize_path(source);
    const auto first = source.find_first_of("*?[");
    const auto slash = source.rfind('/', first);
    if (slash == std::string::npos) return vdr::normalize_path(".");
    return vdr::normalize_path(slash == 0 ? "/" : source.substr(0, slash));
}

// Free bytes at the destination against the source's size; absent when the
// backup may go on (or when either figure cannot be had: the engine then
// reports on its own, and stops with a disk-full message if it comes to it).
// When the destination has room for everything the source's file systems
// hold, the source is not walked at all.
std::optional<std::string> space_problem(const std::string& source, const std::string& destination,
                                         bool default_excludes,
                                         const std::vector<std::string>& excludes) {
    const auto free = free_bytes_near(vdr::parent_folder(destination));
    if (!free) return std::nullopt;
    if (const auto bound = bytes_in_use_under(source_folder(source)); bound && *bound <= *free)
        return std::nullopt;
    std::uint64_t plain = 0;
    try {
        // What the backup archives: the exclusions are left out of the count.
        plain = vdr::measure_source(source, default_excludes, excludes).plain_bytes;
    } catch (...) {
        return std::nullopt;
    }
    if (!clearly_too_small(*free, plain)) return std::nullopt;
    return insufficient_space_message(*free, plain);
}

// Why the source cannot be backed up, when that shows without walking it: a
// path that names nothing, or a pattern whose folder does not exist. A
// pattern that matches nothing or an empty folder is left to the engine.
std::optional<std::string> missing_source(const std::string& source) {
    const std::string folder = source_folder(source);
    const bool pattern = vdr::is_source_pattern(source) && folder != vdr::normalize_path(source);
    const vdr::PathKind kind = vdr::path_kind(folder, true);
    if (kind == vdr::PathKind::Folder || (!pattern && kind == vdr::PathKind::File))
        return std::nullopt;
    return "source introuvable : " + printable(pattern ? folder : vdr::normalize_path(source));
}

// The patterns of --exclude, then those of each --exclude-from file: one per
// line, blank lines and lines beginning with "#" ignored. An unreadable file
// is a usage error.
std::vector<std::string> exclusion_patterns(const Invocation& inv) {
    std::vector<std::string> patterns = inv.exclude;
    for (const auto& file : inv.exclude_from) {
        std::ifstream in(file);
        if (!in) throw UsageError("--exclude-from : fichier illisible : " + printable(file));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            patterns.push_back(line);
        }
        if (in.bad()) throw UsageError("--exclude-from : fichier illisible : " + printable(file));
    }
    return patterns;
}

void report_unread_folders(const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    say(folders.size() == 1 ? std::string("Avertissement : 1 dossier illisible non sauvegardé")
                            : "Avertissement : " + std::to_string(folders.size()) +
                                  " dossiers illisibles non sauvegardés");
    for (const auto& f : folders) say("  " + printable(f));
}

void report_unarchived(const std::vector<std::string>& files) {
    if (files.empty()) return;
    if (files.size() == 1)
        say("Terminé avec avertissements : 1 fichier non sauvegardé");
    else
        say("Terminé avec avertissements : " + std::to_string(files.size()) +
            " fichiers non sauvegardés");
    for (const auto& f : files) say("  " + printable(f));
}

// How many folders the exclusion rules left out, and with --verbose which.
void report_excluded(const std::vector<std::string>& folders, bool verbose) {
    if (folders.empty()) return;
    std::string line =
        folders.size() == 1
            ? std::string("1 dossier exclu par les règles d'exclusion")
            : std::to_string(folders.size()) + " dossiers exclus par les règles d'exclusion";
    if (!verbose) line += " (--verbose pour les lister)";
    say(line);
    if (!verbose) return;
    for (const auto& f : folders) say("  " + printable(f));
}

// Whether the history file of the working folder holds the backup's record
// (the engine reports a failed save on its console only).
bool history_holds(const std::string& history_file, const std::string& backup_id) {
    try {
        ConsoleMute mute;
        const vdr::BackupManager history(history_file);
        return history.get_backup(backup_id).has_value();
    } catch (...) {
        return false;
    }
}

// The history keeps one record per container file: once a container has
// been replaced, the records of the backups it held before are dropped.
// Returns false when the history could not be written.
bool forget_replaced_records(const std::string& history_file, const std::string& container,
                             const std::string& backup_id) {
    ConsoleMute mute;
    vdr::BackupManager history(history_file);
    if (!history.backups.is_object()) return true;
    std::vector<std::string> stale;
    for (const auto& [id, record] : history.backups.items()) {
        if (id == backup_id || !record.is_object()) continue;
        const auto path = record.find("file_path");
        if (path != record.end() && path->is_string() && path->get<std::string>() == container)
            stale.push_back(id);
    }
    if (stale.empty()) return true;
    for (const auto& id : stale) history.backups.erase(id);
    return history.save_database();
}

std::string container_exists_message(const std::string& dest_abs) {
    return "Le conteneur existe déjà : " + printable(dest_abs) +
           " ; rien n'a été modifié (--force pour le remplacer)";
}

// Tells the outcome on standard error and gives the exit status.
int conclude(const Invocation& inv, const vdr::BackupReport& report, const std::string& dest_abs,
             const CancelOnSignal& cancel_on_signal, bool& history_saved) {
    const vdr::OperationError& error = report.error;
    if (error.raised) return operation_failure(OPERATION, error.detail, error.kind);
    if (error.code == vdr::ErrorCode::Cancelled) {
        say("Sauvegarde annulée : aucun conteneur n'a été écrit ni remplacé");
        return cancel_on_signal.exit_status();
    }
    if (error.code == vdr::ErrorCode::ContainerExists) {
        // Another backup put its container there after the check made before the password.
        return refusal(container_exists_message(dest_abs), "container_exists");
    }
    if (!report.ok()) {
        const std::string cause =
            error.detail.empty() ? std::string("la sauvegarde n'a pas abouti") : error.detail;
        return operation_failure(OPERATION, without_final_period(cause), report.result.reason);
    }
    const std::string history = history_file_for(inv);
    for (const auto& pattern : report.exclusions_unmatched)
        say("Avertissement : aucun élément de la source ne correspond à l'exclusion : " +
            printable(pattern) + " (les exclusions sont relatives au dossier source)");
    history_saved = history_holds(history, report.backup_id);
    if (history_saved && inv.force)
        history_saved = forget_replaced_records(history, report.container_path, report.backup_id);
    report_unarchived(report.files_not_archived);
    report_unread_folders(report.folders_not_read);
    if (!history_saved) {
        say("Avertissement : l'historique des sauvegardes n'a pas pu être enregistré dans " +
            printable(history) + " ; le conteneur est complet");
    }
    if (!inv.quiet) {
        report_excluded(report.excluded_folders, inv.verbose);
        say("Sauvegarde terminée : " + dest_abs);
    }
    // Incomplete: files or folders left out, or a backup the history does not know.
    return !report.incomplete() && history_saved ? 0 : EXIT_INCOMPLETE;
}

}  // namespace

int run_backup(const Invocation& inv) {
    const std::string& source = inv.operands.at(0);
    const std::string& destination = inv.operands.at(1);
    const std::vector<std::string> excludes = exclusion_patterns(inv);
    warn_weak_iterations(inv.iterations);

    if (auto missing = missing_source(source)) {
        return fail_before(inv, OPERATION, *missing, "error", vdr::ErrorCode::SourceNotFound);
    }

    const vdr::DestinationCheck guard = guarded_destination(destination);
    if (!guard.allowed) {
        return fail_before(inv, OPERATION, guard.refusal, guard.kind,
                           vdr::ErrorCode::DestinationRefused);
    }
    const std::string& dest_abs = guard.path;
    // Replacing a container loses the backup it holds: only on request.
    if (!inv.force && vdr::path_kind(dest_abs, false) != vdr::PathKind::Missing) {
        return refuse(inv, container_exists_message(dest_abs), "container_exists");
    }

    ProgressLine progress(STDERR_FILENO, progress_wanted(inv.quiet), "Sauvegarde");
    const auto engine = make_engine(!inv.verbose || inv.json);
    vdr::BackupCore& core = *engine;

    if (auto problem = space_problem(source, dest_abs, !inv.no_default_excludes, excludes))
        return refuse(inv, *problem, "insufficient_space");

    const Secret password = obtain_password({inv.password_file, true});

    vdr::BackupOptions options;
    options.history_file = history_file_for(inv);
    {
        // The shared history's folder exists before the first backup records into it.
        std::error_code ec;
        std::filesystem::create_directories(vdr::parent_folder(options.history_file), ec);
    }
    options.iterations = inv.iterations.value_or(vdr::DEFAULT_KDF_ITERATIONS);
    options.default_excludes = !inv.no_default_excludes;
    options.exclude_patterns = excludes;
    // Without --force, a container that appeared meanwhile is never replaced.
    options.replace_existing = inv.force;
    options.console = command_console(inv, &progress);
    options.progress = [&progress](const vdr::OperationProgress& p) { progress.update(p); };
    // Ctrl-C and SIGTERM cancel the backup: the engine removes its ".tmp" itself,
    // whenever the signal lands, and the container in place stays as it was.
    CancelOnSignal cancel_on_signal(options.cancel);
    vdr::BackupReport report;
    {
        TmpFileWatch watch;
        report = core.create_backup_ex(source, destination, password.view(), options);
    }
    progress.finish();

    bool history_saved = false;
    const int code = conclude(inv, report, dest_abs, cancel_on_signal, history_saved);
    if (inv.json) print_json(report_json(report, code, history_saved));
    return code;
}

}  // namespace vdr::cli
