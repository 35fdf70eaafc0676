/*
 * Carries out one backup run of a plan and reports what came of it. run_plan takes the plan's
 * lock, lets run_locked do the work, then stamps the end time and writes the outcome to the store.
 * run_locked goes through its numbered steps in order, and a failure up to verification ends the
 * run there. The folder listing and the history file are joined by container path: mark_record
 * writes the plan name into the history, plan_containers uses it to tell known containers, and
 * prune_plan deletes files and then their records. Runs refuse a destination without the mark that
 * mark_destination writes, so marking comes first.
 */
#include "plans/plan_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "veldran/backup_core.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr::plans {
namespace {

using Json = nlohmann::ordered_json;

// Lines printed outside an operation (the history store's) go nowhere while it lives.
class QuietConsole {
  public:
    // The setter hands back the sink it replaces, and the destructor reinstalls it. Nested
    // instances unwind in reverse order, each restoring what it found.
    QuietConsole() : previous_(vdr::set_default_console([](std::string_view) {})) {}
    ~QuietConsole() { (void)vdr::set_default_console(std::move(previous_)); }
    // A copy would reinstall the earlier sink a second time, at the wrong moment.
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

  private:
    vdr::ConsoleLineSink previous_;
};

std::string in_quotes(std::string_view s) {
    return "« " + std::string(s) + " »";
}

// Compares text only, so both paths must already be normalized. The slash test keeps siblings
// apart: with folder "/data", "/data/b" is inside, while "/database" has 'b' at index 5 and is
// not.
bool inside(const std::string& path, const std::string& folder) {
    // The general test fails for the root: in "/data" the character after "/" is 'd', not a slash.
    if (folder == "/") return true;
    return path == folder ||
           (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool regular_file(const std::string& path, std::uint64_t* size = nullptr) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a container does not count as one: it is
    // neither listed nor pruned. The size is left untouched when the answer is false.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The plain bytes a backup of the plan's source archives (its exclusions applied).
std::optional<std::uint64_t> source_plain_size(const Plan& plan) {
    // A source that cannot be measured gives an absent size, and run_locked then skips the space
    // check instead of refusing the backup.
    try {
        return vdr::measure_source(plan.source, plan.default_excludes, plan.excludes).plain_bytes;
    } catch (...) {
        return std::nullopt;
    }
}

// Records of the history that name this plan, by container path.
struct HistoryView {
    std::vector<std::pair<std::string, bool>> containers;  // path, verified
    // Returns the first record with that path. The pointer leads into the vector, so it holds only
    // as long as the view lives unchanged.
    [[nodiscard]] const std::pair<std::string, bool>* find(const std::string& path) const {
        for (const auto& c : containers)
            if (c.first == path) return &c;
        return nullptr;
    }
};

HistoryView plan_history(const std::string& plan, const std::string& history_file) {
    HistoryView view;
    QuietConsole quiet;
    const vdr::BackupManager history(history_file);
    if (!history.backups.is_object()) return view;
    for (const auto& [id, record] : history.backups.items()) {
        if (!record.is_object()) continue;
        const auto p = record.find("plan");
        const auto f = record.find("file_path");
        // Records without a plan name, such as backups made outside any plan, are passed over, so
        // their containers stay unknown to the plan.
        if (p == record.end() || f == record.end() || !p->is_string() || !f->is_string()) continue;
        if (p->get<std::string>() != plan) continue;
        const auto v = record.find("verified");
        // Normalized like the destination in plan_containers, so that equal paths are equal
        // strings. A "verified" that is missing or not a boolean counts as false.
        view.containers.emplace_back(vdr::normalize_path(f->get<std::string>()),
                                     v != record.end() && v->is_boolean() && v->get<bool>());
    }
    return view;
}

// Stamps the backup's record with its plan and whether it was verified.
bool mark_record(const std::string& history_file, const std::string& backup_id,
                 const std::string& plan, bool verified) {
    // Declared before the manager, so that what loading the history prints is already silenced.
    QuietConsole quiet;
    vdr::BackupManager history(history_file);
    // False tells run_locked that the record could not be stamped, which turns the run into an
    // incomplete one.
    if (!history.backups.is_object() || !history.backups.contains(backup_id)) return false;
    Json& record = history.backups[backup_id];
    if (!record.is_object()) return false;
    // This key is what plan_history filters on; until it is saved, the container is not known as
    // the plan's.
    record["plan"] = plan;
    record["verified"] = verified;
    return history.save_database();
}

void forget_records(const std::string& history_file, const std::vector<std::string>& paths) {
    // Returns before the history is loaded when nothing was deleted.
    if (paths.empty()) return;
    QuietConsole quiet;
    vdr::BackupManager history(history_file);
    if (!history.backups.is_object()) return;
    // Ids are gathered first and erased afterwards, since erasing during the loop would disturb
    // the iteration. Several records may carry the same path; each of them goes.
    std::vector<std::string> ids;
    for (const auto& [id, record] : history.backups.items()) {
        if (!record.is_object()) continue;
        const auto f = record.find("file_path");
        if (f == record.end() || !f->is_string()) continue;
        const std::string path = vdr::normalize_path(f->get<std::string>());
        for (const auto& p : paths)
            if (p == path) ids.push_back(id);
    }
    if (ids.empty()) return;
    for (const auto& id : ids) history.backups.erase(id);
    (void)history.save_database();
}

// The other fields keep their defaults; callers add what they know, and run_plan sets the end
// time.
RunOutcome failure(FailureCause cause, std::string message) {
    RunOutcome o;
    o.status = RunStatus::Failed;
    o.cause = cause;
    o.message = std::move(message);
    return o;
}

void record_copies(PlanState& state, const std::vector<CopyOutcome>& copies, std::int64_t at) {
    for (const auto& c : copies) {
        CopyState* s = state.copy(c.location);
        // First outcome for this location: its state is created here. The pointer is looked up
        // anew for each outcome, because push_back may move the earlier elements.
        if (s == nullptr) {
            state.copies.push_back(CopyState{});
            s = &state.copies.back();
            s->location = c.location;
        }
        if (c.ok()) {
            s->checked = c.checked;
            // A successful pass may name no newest container; the last copy already on record then
            // stays.
            if (!c.newest.empty()) {
                s->last_copy_at = at;
                s->last_container = c.newest;
                s->last_size = c.newest_size;
            }
            s->last_failure.reset();
        } else {
            // What is still known there stays; a copy that failed its check is no longer taken
            // for checked.
            if (!c.checked.empty() || c.cause == remote::Cause::CheckMismatch)
                s->checked = c.checked;
            // The last copy's time, name and size are left alone: after a good copy at 1000 and a
            // failure at 2000, the state shows last_copy_at 1000 beside a failure at 2000.
            s->last_failure = RunFailure{at, std::string(remote::cause_word(c.cause)), c.message};
        }
    }
}

void record(const RunEnvironment& env, const Plan& plan, const RunOutcome& o) {
    // A run that found the lock taken has nothing to record; the run holding it writes its own
    // outcome.
    if (env.store == nullptr || o.status == RunStatus::AlreadyRunning) return;
    try {
        env.store->update([&](PlanBook& book) {
            PlanEntry* e = book.find(plan.name);
            // A plan removed from the book while it ran has no entry, and none is created for it.
            if (e == nullptr) return false;
            // Copies are recorded whatever the status, as one remote may have failed while another
            // succeeded.
            record_copies(e->state, o.copies, o.finished_at);
            if (o.status == RunStatus::Failed) {
                e->state.last_failure =
                    RunFailure{o.finished_at, std::string(cause_word(o.cause)), o.message};
            } else {
                // Succeeded and Incomplete both end here, since both leave a container.
                // last_failure is not cleared, so knowing which came last takes comparing the two
                // times.
                e->state.last_success =
                    RunSuccess{o.finished_at, o.container, o.size, o.duration, o.verified};
                // Forgets the lateness already told, so that a later one is told again.
                e->state.overdue_notified.reset();
            }
            return true;
        });
    } catch (...) {
        // the run's outcome stands; the caller still reports it
    }
}

// Joins the two texts without repeating one: "A" and "B" give "A : B", "A" and "A" give "A", and
// if one is empty the other stands alone.
std::string engine_message(const vdr::OperationError& error) {
    if (!error.message.empty() && !error.detail.empty() && error.detail != error.message)
        return error.message + " : " + error.detail;
    return !error.message.empty() ? error.message : error.detail;
}

// The caller must hold the plan's run lock: the steps list, delete and create files in the
// destination. finished_at is left for the caller to set.
RunOutcome run_locked(const Plan& plan, const vdr::SecretString& password,
                      const RunEnvironment& env, const Clock& clock) {
    const std::string source = vdr::normalize_path(plan.source);
    const std::string dest = vdr::normalize_path(plan.destination);

    // 1. The source, and the destination as the plan knew it.
    const bool pattern = vdr::is_source_pattern(plan.source) &&
                         vdr::path_kind(source, false) == vdr::PathKind::Missing;
    // A path that exists under its literal name is not treated as a pattern, even with "*", "?" or
    // "[" in it. For a real pattern the folder before the first such character must exist:
    // "/data/img*.png" is cut to "/data/img", whose parent is "/data".
    const std::string source_root =
        pattern ? vdr::parent_folder(source.substr(0, source.find_first_of("*?["))) : source;
    if (vdr::path_kind(source_root, true) == vdr::PathKind::Missing)
        return failure(FailureCause::SourceMissing, "La source du plan " + in_quotes(plan.name) +
                                                        " est introuvable : " + source_root +
                                                        " ; aucun conteneur n'a été écrit.");
    // When a medium is not mounted, its mount point is often still there as an empty folder. The
    // mark tells the two apart; without it the backup would land on the wrong disk.
    if (vdr::path_kind(dest, true) != vdr::PathKind::Folder ||
        !regular_file(dest + "/" + std::string(DESTINATION_MARK)))
        return failure(FailureCause::DestinationMissing,
                       "Le dossier de destination du plan " + in_quotes(plan.name) + " (" + dest +
                           ") est absent ou n'est pas celui du plan : le support n'est "
                           "peut-être pas monté. Aucun conteneur n'a été écrit ailleurs.");
    // Otherwise each backup would take in the containers written before it.
    if (!pattern && vdr::path_kind(source, true) == vdr::PathKind::Folder && inside(dest, source))
        return failure(FailureCause::DestinationInsideSource,
                       "Le dossier de destination " + dest + " est à l'intérieur de la source " +
                           source + " ; aucun conteneur n'a été écrit.");
    if (password.empty())
        return failure(FailureCause::SecretUnavailable, "Aucun mot de passe pour le plan " +
                                                            in_quotes(plan.name) +
                                                            " ; aucun conteneur n'a été écrit.");

    // 2. One password per plan: checked against its newest container that opens.
    {
        // A container of one frame cannot tell a wrong password from damage:
        // unless an older container opens, the password is taken as wrong.
        auto containers = plan_containers(plan, env.history_file);
        // An all-zero policy keeps everything, so this call is used only for the order of its
        // decisions; nothing is deleted here.
        const auto decisions = decide_retention(std::move(containers), RetentionPolicy{});
        std::optional<std::string> unopened;
        bool proven = false;
        for (const auto& d : decisions) {
            // A file that merely bears a fitting name, without a history record for this plan, has
            // no say on the password.
            if (!d.file.known) continue;
            const vdr::PasswordMatch match =
                vdr::check_container_password(d.file.path, password.view());
            // One container that opens settles it, even after damaged ones: Damaged then Matches
            // leaves unopened set but proven true, and the run goes on.
            if (match == vdr::PasswordMatch::Matches) {
                proven = true;
                break;
            }
            // A definite mismatch ends the search, and this container is the one named in the
            // message.
            if (match == vdr::PasswordMatch::WrongPassword) {
                unopened = d.file.name;
                break;
            }
            // Inconclusive, so the search goes on to the next container; the first damaged one is
            // remembered for the message.
            if (match == vdr::PasswordMatch::Damaged && !unopened) unopened = d.file.name;
        }
        // With no known container both stay unset, so a plan's first run accepts the password it
        // is given.
        if (!proven && unopened)
            return failure(FailureCause::WrongPassword,
                           "Le mot de passe ne correspond pas au dernier conteneur du plan " +
                               in_quotes(plan.name) + " (" + *unopened + ") ; rien n'a été écrit.");
    }

    // 3. Room for the new container, after what the policy allows to remove.
    std::vector<std::string> removed;
    std::vector<std::string> warnings;
    const SpaceProbe probe = env.space ? env.space : SpaceProbe(system_space);
    // The check is made only when both the source size and the free space are known; a missing
    // figure does not stop the run.
    if (auto plain = source_plain_size(plan)) {
        if (auto space = probe(dest)) {
            SpaceVerdict verdict = check_space(*plain, *space);
            if (!verdict.fits) {
                // Old containers are removed ahead of the new backup only when room is short, and
                // only those the policy would drop anyway.
                PruneResult pruned = prune_plan(plan, env.history_file, false);
                removed = pruned.removed;
                for (auto& p : pruned.problems) warnings.push_back(std::move(p));
                // Measured again after the deletions. If this second probe gives nothing, the
                // first verdict stands and the run stops.
                if (auto again = probe(dest)) verdict = check_space(*plain, *again);
            }
            if (!verdict.fits) {
                RunOutcome o = failure(FailureCause::InsufficientSpace,
                                       "Espace insuffisant dans " + dest + " : il faut " +
                                           french_bytes(verdict.needed) + " (réserve comprise), " +
                                           french_bytes(verdict.free) +
                                           " sont libres ; aucun conteneur n'a été écrit.");
                o.needed_bytes = verdict.needed;
                o.free_bytes = verdict.free;
                // The deletions have already happened, so they are reported even though the run
                // fails.
                o.removed = removed;
                o.warnings = warnings;
                return o;
            }
        }
    }

    // 4. The backup.
    const std::string name = container_name(plan.name, clock.local(clock.now()));
    const std::string path = dest + "/" + name;
    // Names carry local time to the second, so one can come up twice: two runs in the same second,
    // or the hour repeated when clocks go back. The existing container is kept and the run stops.
    if (vdr::path_kind(path, false) != vdr::PathKind::Missing)
        return failure(FailureCause::ContainerExists,
                       "Le conteneur " + path + " existe déjà ; rien n'a été remplacé.");
    try {
        // A history folder that cannot be created is only a warning here: the backup matters more
        // than its record.
        make_folders(vdr::parent_folder(vdr::normalize_path(env.history_file)));
    } catch (const std::exception& e) {
        warnings.push_back(std::string("historique inaccessible : ") + e.what());
    }
    vdr::BackupOptions options;
    options.console = env.console ? env.console : vdr::ConsoleLineSink([](std::string_view) {});
    options.progress = env.progress;
    options.cancel = env.cancel;
    options.default_excludes = plan.default_excludes;
    options.exclude_patterns = plan.excludes;
    // A steady clock, so that setting the system time during a run does not distort the duration.
    // It covers backup and verification, not the checks before or the retention and copies after.
    const auto started = std::chrono::steady_clock::now();
    vdr::BackupReport report;
    {
        QuietConsole quiet;  // the store's loading line
        vdr::BackupCore core(std::make_shared<vdr::BackupManager>(env.history_file));
        report = core.create_backup_ex(plan.source, path, password.view(), options);
    }
    if (!report.ok()) {
        // A cancelled run gets its own cause, so that it is not taken for an engine fault.
        const bool cancelled = report.error.code == vdr::ErrorCode::Cancelled;
        RunOutcome o = failure(cancelled ? FailureCause::Cancelled : FailureCause::BackupFailed,
                               cancelled ? "Exécution annulée : aucun conteneur n'a été écrit."
                                         : "La sauvegarde du plan " + in_quotes(plan.name) +
                                               " a échoué : " + engine_message(report.error));
        o.engine_error = report.error.code;
        o.removed = removed;
        return o;
    }

    RunOutcome o;
    o.status = RunStatus::Succeeded;
    // The path the engine reports wins over the one asked for; verification and the outcome both
    // use it.
    o.container = report.container_path.empty() ? path : report.container_path;
    o.size = report.container_size;
    o.files_not_archived = report.files_not_archived;
    o.removed = removed;
    o.warnings = warnings;

    // 5. Verification.
    if (plan.verify_after) {
        vdr::VerifyOptions vopt;
        vopt.console = options.console;
        vopt.cancel = env.cancel;
        vdr::VerifyReport verify;
        {
            QuietConsole quiet;
            // Nothing can exist below /dev/null, which is not a folder, so this manager has no
            // history to load and the check leaves the real one alone.
            vdr::BackupCore core(std::make_shared<vdr::BackupManager>("/dev/null/none"));
            verify = core.verify_backup_ex(o.container, password.view(), vopt);
        }
        // Returns before step 6, so a container that does not verify never causes older ones to be
        // dropped in its favour.
        if (!verify.ok()) {
            RunOutcome f = failure(
                FailureCause::VerifyFailed,
                "Le conteneur " + o.container + " a été écrit mais ne se vérifie pas : " +
                    engine_message(verify.error) + " ; les conteneurs précédents sont conservés.");
            // The file is still on disk, so the failed outcome names it.
            f.container = o.container;
            f.engine_error = verify.error.code;
            (void)mark_record(env.history_file, report.backup_id, plan.name, false);
            return f;
        }
        o.verified = true;
    }
    o.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Must come before step 6: prune_plan reads the history afresh from its file, and the new
    // container is known there only once its plan name is saved.
    const bool history_saved =
        mark_record(env.history_file, report.backup_id, plan.name, o.verified);
    if (!history_saved)
        o.warnings.push_back("l'historique " + env.history_file +
                             " n'a pas pu être mis à jour : la politique de conservation ne "
                             "touchera pas à ce conteneur");

    // 6. Retention, once the new container is safe.
    if (!plan.retention.keeps_everything()) {
        // The new container now counts. With keep_last 3 alone and three containers before the
        // run, the oldest goes. These deletions are added to those of step 3.
        PruneResult pruned = prune_plan(plan, env.history_file, false);
        for (auto& r : pruned.removed) o.removed.push_back(std::move(r));
        for (auto& p : pruned.problems) o.warnings.push_back(std::move(p));
    }

    // 7. Off-site copies: every container of the plan a remote lacks. One
    // remote failing stops neither the others nor the local container.
    bool copies_failed = false;
    if (std::any_of(plan.extra_destinations.begin(), plan.extra_destinations.end(),
                    [](const Destination& d) { return d.kind == Destination::Kind::Rclone; })) {
        // Copied out of the book, which lives only inside the try block; the pointers passed to
        // copy_to_remote lead into this copy.
        PlanState previous;
        if (env.store != nullptr) {
            try {
                const PlanBook book = env.store->load();
                if (const PlanEntry* e = book.find(plan.name)) previous = e->state;
            } catch (...) {
                // nothing known of earlier copies: each is checked again
            }
        }
        remote::RcloneSettings settings;
        settings.program = env.rclone;
        // A limit given for this run takes precedence over the plan's own.
        settings.bandwidth = env.bandwidth.empty() ? plan.bandwidth : env.bandwidth;
        settings.cancel = env.cancel;
        // Listed after retention, so that containers just deleted are not sent to the remotes.
        const auto local = plan_containers(plan, env.history_file);
        for (const auto& d : plan.extra_destinations) {
            if (d.kind != Destination::Kind::Rclone) continue;
            if (env.copy_progress)
                settings.progress = [&env, &d](std::uint64_t done, std::uint64_t total) {
                    env.copy_progress(d.location, done, total);
                };
            const remote::Rclone rclone(settings);
            CopyOutcome c = copy_to_remote(plan, d, local, previous.copy(d.location), rclone);
            if (!c.ok()) {
                copies_failed = true;
                o.warnings.push_back(c.message);
            }
            for (const auto& p : c.problems) o.warnings.push_back(p);
            // Moved last, since the message and the problems are read from it just above.
            o.copies.push_back(std::move(c));
        }
    }

    // The local container exists in all three cases; something around it is lacking. The store
    // still records such a run as a success.
    if (!o.files_not_archived.empty() || !history_saved || copies_failed) {
        o.status = RunStatus::Incomplete;
        o.message = "Sauvegarde du plan " + in_quotes(plan.name) +
                    " terminée avec des manques : " + o.container;
        if (copies_failed) {
            std::string names;
            for (const auto& c : o.copies)
                if (!c.ok())
                    names += (names.empty() ? "" : ", ") + in_quotes(c.location) + " (" +
                             remote::cause_text(c.cause) + ")";
            o.message += " ; copie distante en échec : " + names;
        }
    } else {
        o.message = "Sauvegarde du plan " + in_quotes(plan.name) + " terminée : " + o.container;
    }
    return o;
}

}  // namespace

// These words are stored as RunFailure::cause, so changing one would no longer match states
// already written.
std::string_view cause_word(FailureCause cause) noexcept {
    switch (cause) {
        case FailureCause::None:
            return "none";
        case FailureCause::SourceMissing:
            return "source_missing";
        case FailureCause::DestinationMissing:
            return "destination_missing";
        case FailureCause::DestinationInsideSource:
            return "destination_inside_source";
        case FailureCause::SecretUnavailable:
            return "secret_unavailable";
        case FailureCause::WrongPassword:
            return "wrong_password";
        case FailureCause::InsufficientSpace:
            return "insufficient_space";
        case FailureCause::ContainerExists:
            return "container_exists";
        case FailureCause::BackupFailed:
            return "backup_failed";
        case FailureCause::VerifyFailed:
            return "verify_failed";
        case FailureCause::Cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new cause has no word.
    return "none";
}

// Lists in the order the folder gives, which means nothing; callers that need an order go through
// decide_retention. A folder that cannot be opened gives an empty list.
std::vector<ContainerFile> plan_containers(const Plan& plan, const std::string& history_file) {
    std::vector<ContainerFile> out;
    const std::string dest = vdr::normalize_path(plan.destination);
    DIR* dir = ::opendir(dest.c_str());
    if (dir == nullptr) return out;
    const HistoryView history = plan_history(plan.name, history_file);
    // A folder holds a bounded number of entries; each is looked at once.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Drops the destination mark, other plans' containers and unrelated files by name alone.
        const auto time = container_time(plan.name, name);
        if (!time) continue;
        ContainerFile f;
        f.path = std::string(dest).append("/").append(name);
        // Also covers a file that vanished between the listing and this look.
        if (!regular_file(f.path, &f.size)) continue;
        f.name = name;
        f.time = *time;
        // Without a history record the file is still returned, with known left unset, and the
        // caller decides what that means.
        if (const auto* h = history.find(f.path)) {
            f.known = true;
            f.verified = h->second;
        }
        out.push_back(std::move(f));
    }
    ::closedir(dir);
    return out;
}

PruneResult prune_plan(const Plan& plan, const std::string& history_file, bool dry_run) {
    PruneResult result;
    const std::string dest = vdr::normalize_path(plan.destination);
    result.decisions = decide_retention(plan_containers(plan, history_file), plan.retention);
    // A dry run stops with the decisions made and nothing deleted.
    if (dry_run) return result;
    for (const auto& d : result.decisions) {
        if (d.keep) continue;
        // Only a plain file directly in the plan's folder, under the plan's name.
        if (vdr::parent_folder(d.file.path) != dest || !regular_file(d.file.path) ||
            !container_time(plan.name, d.file.name)) {
            result.problems.push_back("non supprimé (n'est plus un conteneur du plan) : " +
                                      d.file.path);
            continue;
        }
        // A file that cannot be deleted keeps its history record, so it is still known to the plan
        // at the next pruning.
        if (::unlink(d.file.path.c_str()) != 0) {
            result.problems.push_back("suppression impossible : " + d.file.path + " (" +
                                      std::strerror(errno) + ")");
            continue;
        }
        result.removed.push_back(d.file.path);
    }
    // Only the files really deleted are forgotten, in a single save after the loop.
    forget_records(history_file, result.removed);
    return result;
}

// Returns the first problem found. The order matters: the emptiness tests guard front(), and the
// absolute path tests come before any look at the disk.
std::optional<std::string> plan_problem(const Plan& plan) {
    if (auto p = name_problem(plan.name)) return "Nom de plan refusé : " + *p + ".";
    if (plan.source.empty() || plan.source.front() != '/')
        return std::string("La source doit être un chemin absolu.");
    if (plan.destination.empty() || plan.destination.front() != '/')
        return std::string("La destination doit être un chemin absolu.");
    const std::string source = vdr::normalize_path(plan.source);
    const std::string dest = vdr::normalize_path(plan.destination);
    // Same rule as in run_locked: an existing literal path is not a pattern. A pattern is accepted
    // without checking that it matches anything or that its folder exists.
    const bool pattern = vdr::is_source_pattern(plan.source) &&
                         vdr::path_kind(source, false) == vdr::PathKind::Missing;
    if (!pattern && vdr::path_kind(source, true) == vdr::PathKind::Missing)
        return "Source introuvable : " + source + ".";
    if (vdr::path_kind(dest, true) != vdr::PathKind::Folder)
        return "Le dossier de destination " + dest +
               " est introuvable (support non monté ?) ; créez-le ou branchez le support.";
    if (!pattern && vdr::path_kind(source, true) == vdr::PathKind::Folder && inside(dest, source))
        return "Le dossier de destination " + dest + " est à l'intérieur de la source " + source +
               " : chaque sauvegarde contiendrait les précédentes.";
    return std::nullopt;
}

bool mark_destination(const std::string& folder, std::string& problem) {
    const std::string path = vdr::normalize_path(folder) + "/" + std::string(DESTINATION_MARK);
    // Already marked: calling this again changes nothing.
    if (regular_file(path)) return true;
    // O_EXCL makes the call fail if the name is taken in any form, a dangling link included, so
    // nothing existing is overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        problem = "impossible de marquer le dossier de destination : " + path + " (" +
                  std::strerror(errno) + ")";
        return false;
    }
    static constexpr char text[] =
        "Dossier de destination de plans VELDRAN. Sans ce fichier, les plans n'y écrivent pas\n"
        "(le support serait pris pour absent).\n";
    // The terminating zero is left out of the count, and a partial write counts as a failure.
    const bool ok = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    ::close(fd);
    if (!ok) problem = "écriture impossible : " + path;
    return ok;
}

// Changes last_failure alone; the last success stays. A store that throws is ignored, so the
// caller does not learn that nothing was recorded.
void record_failure(const PlanStore& store, const std::string& plan, FailureCause cause,
                    const std::string& message, std::int64_t at) {
    try {
        store.update([&](PlanBook& book) {
            PlanEntry* e = book.find(plan);
            if (e == nullptr) return false;
            e->state.last_failure = RunFailure{at, std::string(cause_word(cause)), message};
            return true;
        });
    } catch (...) {
    }
}

RunOutcome run_plan(const Plan& plan, const vdr::SecretString& password,
                    const RunEnvironment& env) {
    static const SystemClock system_clock;
    const Clock& clock = env.clock != nullptr ? *env.clock : system_clock;
    RunOutcome o;
    try {
        const std::string folder =
            env.lock_folder.empty() ? config_folder() + "/locks" : env.lock_folder;
        // One lock per plan name, so different plans may run side by side. It is held to the end
        // of the try block and thus covers retention and remote copies, but not the recording
        // afterwards.
        auto lock = FileLock::acquire(folder + "/" + plan.name + ".run.lock", false);
        if (!lock) {
            o.status = RunStatus::AlreadyRunning;
            o.message = "Le plan " + in_quotes(plan.name) +
                        " est déjà en cours d'exécution ; cette exécution s'arrête sans rien "
                        "écrire.";
            o.finished_at = clock.now();
            return o;
        }
        o = run_locked(plan, password, env, clock);
    } catch (const std::exception& e) {
        // Whatever standard exception the lock or the steps throw becomes an ordinary failure, so
        // the caller gets an outcome and the store a cause.
        o = failure(FailureCause::BackupFailed,
                    "Exécution du plan " + in_quotes(plan.name) + " impossible : " + e.what());
    }
    // Set before recording, because record uses it as the time of the success, the failure and the
    // copies.
    o.finished_at = clock.now();
    record(env, plan, o);
    return o;
}

}  // namespace vdr::plans
