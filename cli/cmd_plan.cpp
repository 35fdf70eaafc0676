// veldran-cli plan add | list | show | run | prune | remove: saved backup plans.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/console_router.hpp"
#include "cli/failure.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "cli/password.hpp"
#include "cli/plan_secrets.hpp"
#include "cli/progress_line.hpp"
#include "cli/signals.hpp"
#include "plans/plan_runner.hpp"
#include "plans/remote/rclone.hpp"
#include "plans/systemd_units.hpp"
#include "veldran/backup_manager.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

namespace pl = vdr::plans;
using Json = nlohmann::ordered_json;

std::string quoted_name(std::string_view name) {
    return "« " + printable(name) + " »";
}

std::string when(std::int64_t epoch) {
    return local_date_time(epoch);
}

// The store, with a damaged file's notice said once.
pl::PlanBook load_book(const pl::PlanStore& store) {
    // Returned by value: entry_named() hands out references into this book, so a caller has to
    // keep it in a local variable for as long as it uses the entry.
    pl::PlanBook book = store.load();
    if (book.damage_notice) say(*book.damage_notice);
    return book;
}

// The name's form is checked before the lookup, so a malformed name is reported as invalid_name
// and a well-formed one that is absent as unknown_plan. The result points into the given book and
// dies with it.
const pl::PlanEntry& entry_named(const pl::PlanBook& book, const std::string& name) {
    if (auto problem = pl::name_problem(name))
        throw CliFailure("Nom de plan refusé : " + *problem, "invalid_name");
    const pl::PlanEntry* e = book.find(name);
    if (e == nullptr) throw CliFailure("Plan inconnu : " + quoted_name(name), "unknown_plan");
    return *e;
}

std::string this_program() {
    char buf[4096];
    // readlink() writes no terminating zero, so the string is built from the returned length. An
    // error or an empty result falls back to a fixed path. The value goes to install_schedule() as
    // the program to use.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "/usr/bin/veldran-cli";
    return std::string(buf, static_cast<std::size_t>(n));
}

// Has the signature that install_schedule() and remove_schedule() take as their command runner,
// which keeps the choice of the user's systemctl in one place.
pl::CommandResult systemctl(const std::vector<std::string>& args) {
    return pl::run_systemctl_user(args);
}

// What a person reads of a plan's state: "à jour", "en retard", ...
std::string state_word(const pl::PlanEntry& e, std::int64_t now) {
    // The order of the tests decides: being overdue hides a failed attempt. After that a failure
    // counts only when it is strictly newer than the last success: success at 100 and failure at
    // 110 reads as failed, failure at 90 or at 100 as up to date.
    if (pl::is_overdue(e.plan, e.state, now)) return "en retard";
    if (e.state.last_failure &&
        (!e.state.last_success || e.state.last_failure->at > e.state.last_success->at))
        return "dernier essai en échec";
    // Reached without a success only when no failure is recorded either, since the test above
    // already caught a failure with no success.
    if (!e.state.last_success) return "jamais exécuté";
    return "à jour";
}

// Shared by the JSON of plan list and plan show. It starts from the stored plan and adds what
// depends on the moment, so `now` comes from the caller and every field is judged at the same
// instant.
Json entry_json(const pl::PlanEntry& e, std::int64_t now, const pl::Clock& clock) {
    Json j = pl::to_json(e.plan);
    j["state"] = pl::to_json(e.state);
    j["overdue"] = pl::is_overdue(e.plan, e.state, now);
    // No next run is written as null rather than left out, so the key is present for every plan.
    const auto next = pl::next_run(e.plan.schedule, now, clock);
    j["next_run"] = next ? Json(*next) : Json(nullptr);
    j["status"] = state_word(e, now);
    Json destinations = Json::array();
    for (const auto& d : e.plan.extra_destinations) {
        if (d.kind != pl::Destination::Kind::Rclone) continue;
        Json one = Json::object();
        one["location"] = d.location;
        // A destination without any recorded copy state gives a null pointer; a state may also
        // exist with failures only. Both end as a null last_copy, and the test on `c` has to come
        // first.
        const pl::CopyState* c = e.state.copy(d.location);
        const bool copied = c != nullptr && c->last_copy_at.has_value();
        one["last_copy"] = copied ? Json{{"at", *c->last_copy_at},
                                         {"container", c->last_container},
                                         {"size", c->last_size},
                                         {"checked", true}}
                                  : Json(nullptr);
        one["last_failure"] = c != nullptr && c->last_failure
                                  ? Json{{"at", c->last_failure->at},
                                         {"cause", c->last_failure->cause},
                                         {"message", c->last_failure->message}}
                                  : Json(nullptr);
        one["checked_containers"] = c != nullptr ? Json(c->checked) : Json::array();
        destinations.push_back(std::move(one));
    }
    j["remote_destinations"] = std::move(destinations);
    return j;
}

// Joins the limits that are set: keep_last 3 and keep_weekly 4 give "3 derniers, 4 semaines". Zero
// limits are skipped, and a policy that keeps everything has its own wording because the list
// would be empty.
std::string retention_text(const pl::RetentionPolicy& r) {
    if (r.keeps_everything()) return "tout garder";
    std::string out;
    auto add = [&](int n, const char* what) {
        if (n <= 0) return;
        out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(r.keep_last, "derniers");
    add(r.keep_daily, "jours");
    add(r.keep_weekly, "semaines");
    add(r.keep_monthly, "mois");
    return out;
}

// The same rule as for the backup and history commands: runs and pruning must work on the file
// that `history` lists.
std::string history_file_of(const Invocation& inv) {
    if (inv.history) return vdr::normalize_path(*inv.history);
    const std::string shared = vdr::default_history_file();
    return shared.empty() ? vdr::normalize_path("backups.json") : shared;
}

pl::Schedule schedule_of(const PlanArgs& a) {
    pl::Schedule s;
    // Without --every the default Schedule is returned untouched. --at or --day alone is refused,
    // since it would otherwise be dropped without a word.
    if (!a.every) {
        if (a.at || a.day) throw UsageError("--at et --day demandent --every");
        return s;
    }
    if (*a.every == "hour")
        s.frequency = pl::Frequency::Hourly;
    else if (*a.every == "day")
        s.frequency = pl::Frequency::Daily;
    else if (*a.every == "week")
        s.frequency = pl::Frequency::Weekly;
    else
        throw UsageError("valeur invalide pour --every : « " + printable(*a.every) +
                         " » (hour, day ou week attendu)");
    // Accepted with each of the three frequencies, unlike --day. When it is absent, hour and
    // minute keep the defaults of Schedule.
    if (a.at) {
        const auto hm = pl::parse_time_of_day(*a.at);
        if (!hm)
            throw UsageError("valeur invalide pour --at : « " + printable(*a.at) +
                             " » (HH:MM attendu, de 00:00 à 23:59)");
        s.hour = hm->first;
        s.minute = hm->second;
    }
    if (a.day) {
        // Tested before the day is parsed: with --every day, even a valid --day is refused.
        if (s.frequency != pl::Frequency::Weekly) throw UsageError("--day demande --every week");
        const auto d = pl::parse_weekday(*a.day);
        if (!d)
            throw UsageError("valeur invalide pour --day : « " + printable(*a.day) +
                             " » (lun, mar, mer, jeu, ven, sam ou dim attendu)");
        s.weekday = *d;
    }
    return s;
}

// The order is deliberate: options, plan, remotes and name are checked before the password is
// asked, the destination is marked before the plan is stored, and the timer comes last. A refusal
// up to the store update therefore leaves no plan behind.
int plan_add(const Invocation& inv, const pl::PlanStore& store, const pl::Clock& clock) {
    const std::string& name = inv.operands.at(0);
    if (!inv.plan.source) throw UsageError("option manquante pour « plan add » : --source");
    if (!inv.plan.dest) throw UsageError("option manquante pour « plan add » : --dest");
    pl::Plan plan;
    plan.name = name;
    plan.source = vdr::normalize_path(*inv.plan.source);
    plan.destination = vdr::normalize_path(*inv.plan.dest);
    plan.schedule = schedule_of(inv.plan);
    // An option that was not given becomes 0, which retention_text() treats as "no such limit".
    plan.retention = {inv.plan.keep_last.value_or(0), inv.plan.keep_daily.value_or(0),
                      inv.plan.keep_weekly.value_or(0), inv.plan.keep_monthly.value_or(0)};
    plan.default_excludes = !inv.no_default_excludes;
    plan.excludes = inv.exclude;
    plan.created_at = clock.now();
    if (auto problem = pl::plan_problem(plan)) return refuse(inv, *problem, "invalid_plan");
    // Off-site destinations: rclone, the remote and its folder, before anything is written.
    if (inv.bwlimit) plan.bandwidth = *inv.bwlimit;
    // Remotes are compared and stored in the text form the parser gives back, not as typed, so two
    // spellings with the same parsed form count as a repeat. That text is also the key under which
    // the copy state is looked up later.
    for (const auto& r : inv.plan.remotes) {
        const auto where = pl::remote::parse_remote(r);
        if (!where)
            throw UsageError("valeur invalide pour --remote : « " + printable(r) +
                             " » (DISTANT:chemin attendu, DISTANT étant un distant de rclone)");
        const std::string location = where->text();
        if (std::any_of(plan.extra_destinations.begin(), plan.extra_destinations.end(),
                        [&](const pl::Destination& d) { return d.location == location; }))
            throw UsageError("destination distante répétée : « " + printable(r) + " »");
        plan.extra_destinations.push_back({pl::Destination::Kind::Rclone, location});
    }
    // A remote that does not answer today (offline, credentials to mend) is
    // kept with a warning: each run tries it again and says so.
    std::vector<std::string> remote_warnings;
    {
        const pl::remote::Rclone rclone;
        // Two outcomes besides success: a refusal stops the command before anything is saved,
        // while warnings are kept and shown once the plan is registered.
        pl::RemoteDestinationsCheck check = pl::check_remote_destinations(plan, rclone);
        if (check.refusal)
            return refuse(inv, printable(*check.refusal) + " ; rien n'a été enregistré",
                          "remote_unusable");
        remote_warnings = std::move(check.warnings);
    }
    {
        // An early look, so that a name already in use costs no typing of a password. It reads a
        // snapshot only; the check that counts is repeated inside the store update below.
        const pl::PlanBook book = load_book(store);
        if (book.find(name) != nullptr)
            return refuse(inv,
                          "Le plan " + quoted_name(name) + " existe déjà ; rien n'a été modifié",
                          "plan_exists");
    }

    // The password goes to the secret store, or nowhere.
    auto secrets = make_secret_store();
    bool password_kept = false;
    std::string secret_warning;
    {
        std::string detail;
        // The store is probed before the password is asked: if it is unavailable or locked there
        // is nowhere to keep a password, so none is requested and a warning is prepared. Any other
        // status, including "no secret yet", goes on to ask for it.
        const auto probe = secrets->read(name);
        if (probe.status == pl::SecretStatus::Unavailable ||
            probe.status == pl::SecretStatus::Locked) {
            secret_warning = pl::secret_problem(probe.status, name, probe.detail);
        } else {
            const Secret password = obtain_password({inv.password_file, true});
            const pl::SecretStatus written = secrets->write(name, password.view(), detail);
            // A failed write does not stop the command: the plan is still saved, and the warning
            // says that scheduled runs will be refused.
            password_kept = written == pl::SecretStatus::Ok;
            if (!password_kept) secret_warning = pl::secret_problem(written, name, detail);
        }
    }

    std::string mark_problem;
    // Done before the store is updated, so a destination that cannot be marked leaves no plan
    // entry.
    if (!pl::mark_destination(plan.destination, mark_problem))
        return refuse(inv, "Destination refusée : " + mark_problem, "destination_unwritable");
    bool added = false;
    // The name is looked up again here because another process may have added it while the
    // password was being typed. The callback returns true only when it changed the book; `added`
    // carries that answer out to the code below.
    store.update([&](pl::PlanBook& book) {
        if (book.find(name) != nullptr) return false;
        book.entries.push_back({plan, {}});
        added = true;
        return true;
    });
    if (!added)
        return refuse(inv, "Le plan " + quoted_name(name) + " existe déjà ; rien n'a été modifié",
                      "plan_exists");

    // Installed once the plan is in the store, so a timer does not name a plan that was never
    // saved. A failure here does not undo the plan: it is told as a warning and the exit status
    // stays 0.
    const pl::ScheduleChange schedule =
        pl::install_schedule(plan, this_program(), pl::user_unit_folder(), systemctl);
    if (!inv.json) {
        say("Plan " + quoted_name(name) + " enregistré : " + printable(plan.source) + " → " +
            printable(plan.destination) + ", " + pl::describe(plan.schedule) +
            ", conservation : " + retention_text(plan.retention));
        for (const auto& d : plan.extra_destinations)
            say("Copie hors site : " + printable(d.location));
        for (const auto& w : remote_warnings)
            say("Avertissement : " + printable(w) +
                " ; le plan est enregistré, chaque exécution réessaiera");
        // A manual plan has no timer, so the schedule message is left out for it.
        if (plan.schedule.frequency != pl::Frequency::Manual)
            say(std::string(schedule.ok ? "" : "Avertissement : ") + printable(schedule.message));
        if (!secret_warning.empty())
            say("Avertissement : " + secret_warning +
                " ; le mot de passe n'est conservé nulle part : les exécutions planifiées seront "
                "refusées, « plan run » le demandera");
    } else {
        Json j = Json::object();
        j["command"] = "plan add";
        j["ok"] = true;
        j["exit_code"] = 0;
        j["plan"] = pl::to_json(plan);
        // False for a manual plan even when the change itself went well, because no timer exists
        // then.
        j["schedule_installed"] = plan.schedule.frequency != pl::Frequency::Manual && schedule.ok;
        j["schedule_message"] = schedule.message;
        j["password_kept"] = password_kept;
        j["remote_warnings"] = remote_warnings;
        if (!secret_warning.empty()) j["secret_warning"] = secret_warning;
        print_json(j);
    }
    return 0;
}

int plan_list(const Invocation& inv, const pl::PlanStore& store, const pl::Clock& clock) {
    const pl::PlanBook book = load_book(store);
    // Read once, so that all the plans are judged overdue or not against the same instant.
    const std::int64_t now = clock.now();
    if (inv.json) {
        Json array = Json::array();
        for (const auto& e : book.entries) array.push_back(entry_json(e, now, clock));
        print_out(vdr::dump_history_json(array) + "\n");
        return 0;
    }
    if (book.entries.empty()) {
        print_out("Aucun plan enregistré.\n");
        return 0;
    }
    std::string out;
    for (const auto& e : book.entries) {
        out += printable(e.plan.name) + "  " + pl::describe(e.plan.schedule) + "  ";
        out += e.state.last_success ? "dernière réussite : " + when(e.state.last_success->at)
                                    : std::string("aucune réussite");
        // A plan without a next run simply has no "prochaine" column; the state word still ends
        // the line.
        if (const auto next = pl::next_run(e.plan.schedule, now, clock))
            out += "  prochaine : " + when(*next);
        out += "  " + state_word(e, now) + "\n";
    }
    print_out(out);
    return 0;
}

int plan_show(const Invocation& inv, const pl::PlanStore& store, const pl::Clock& clock) {
    const pl::PlanBook book = load_book(store);
    // `e` refers into `book`, which therefore has to stay alive until the end of the function.
    const pl::PlanEntry& e = entry_named(book, inv.operands.at(0));
    const std::int64_t now = clock.now();
    if (inv.json) {
        Json j = entry_json(e, now, clock);
        // Added here and not in entry_json(), so plan list does not carry it. A manual plan gets
        // null, having no timer unit.
        j["timer"] = e.plan.schedule.frequency == pl::Frequency::Manual
                         ? Json(nullptr)
                         : Json(pl::timer_unit_name(e.plan.name));
        print_json(j);
        return 0;
    }
    const pl::Plan& p = e.plan;
    std::string out;
    out += "Plan : " + printable(p.name) + "\n";
    out += "Source : " + printable(p.source) + "\n";
    out += "Destination : " + printable(p.destination) + "\n";
    out += "Planification : " + pl::describe(p.schedule) + "\n";
    out += "Conservation : " + retention_text(p.retention) + "\n";
    for (const auto& d : p.extra_destinations) {
        if (d.kind != pl::Destination::Kind::Rclone) continue;
        out += "Copie hors site : " + printable(d.location) + " — ";
        const pl::CopyState* c = e.state.copy(d.location);
        // `c` may be null, or hold only failures; both read as no verified copy.
        if (c != nullptr && c->last_copy_at)
            out += "dernière copie : " + when(*c->last_copy_at) + ", " +
                   printable(c->last_container) + ", " +
                   format_bytes(static_cast<std::int64_t>(c->last_size)) + ", vérifiée";
        else
            out += "aucune copie vérifiée";
        // Shown beside the last copy whichever is newer, so an old failure stays visible after a
        // later success. The dates let the reader tell.
        if (c != nullptr && c->last_failure)
            out += " ; dernier échec : " + when(c->last_failure->at) + " — " +
                   printable(c->last_failure->message) + " (" + c->last_failure->cause + ")";
        out += "\n";
    }
    if (!p.bandwidth.empty()) out += "Débit maximal (rclone) : " + printable(p.bandwidth) + "\n";
    out +=
        std::string("Vérification après sauvegarde : ") + (p.verify_after ? "oui" : "non") + "\n";
    out += std::string("Exclusions par défaut : ") + (p.default_excludes ? "oui" : "non") + "\n";
    for (const auto& x : p.excludes) out += "Exclusion : " + printable(x) + "\n";
    if (const auto& s = e.state.last_success) {
        // The duration is rounded to whole seconds, halves away from zero: 12.6 shows as 13 s and
        // 0.4 as 0 s.
        out += "Dernière réussite : " + when(s->at) + " — " + printable(s->container) + ", " +
               format_bytes(static_cast<std::int64_t>(s->size)) + ", " +
               std::to_string(std::llround(s->duration)) + " s" + (s->verified ? ", vérifié" : "") +
               "\n";
    } else {
        out += "Dernière réussite : aucune\n";
    }
    // Not compared with the last success here; state_word() on the last line does that, so a plan
    // can show a past failure and still be up to date.
    if (const auto& f = e.state.last_failure)
        out += "Dernier échec : " + when(f->at) + " — " + printable(f->message) + " (" + f->cause +
               ")\n";
    if (const auto next = pl::next_run(p.schedule, now, clock))
        out += "Prochaine exécution : " + when(*next) + "\n";
    out += "État : " + state_word(e, now) + "\n";
    print_out(out);
    return 0;
}

// Finding the plan already running counts as 0: the work is being done elsewhere and a timer
// should not report it as a failure. A plain failure gives 1.
int run_exit_code(const pl::RunOutcome& o, const CancelOnSignal& cancel) {
    switch (o.status) {
        case pl::RunStatus::Succeeded:
        case pl::RunStatus::AlreadyRunning:
            return 0;
        // An exit_status() of 1 is read here as "no signal came"; any other value belongs to the
        // signal and takes precedence over the incomplete status.
        case pl::RunStatus::Incomplete:
            // A signal that stopped the off-site copies is told as for any operation.
            if (cancel.exit_status() != 1) return cancel.exit_status();
            return EXIT_INCOMPLETE;
        case pl::RunStatus::Failed:
            break;
    }
    // Only a run whose cause is cancellation takes the signal's status; a run that failed for
    // another reason returns 1 even if a signal arrived as well.
    return o.cause == pl::FailureCause::Cancelled ? cancel.exit_status() : 1;
}

Json run_json(const pl::RunOutcome& o, int code) {
    Json j = Json::object();
    j["command"] = "plan run";
    // `ok` and exit_code do not say the same thing: an incomplete run has ok true with a non-zero
    // code, and one that found the plan already running has ok false with code 0. Scripts should
    // read `status` to tell the cases apart.
    j["ok"] = o.status == pl::RunStatus::Succeeded || o.status == pl::RunStatus::Incomplete;
    j["exit_code"] = code;
    j["status"] = o.status == pl::RunStatus::Succeeded        ? "succeeded"
                  : o.status == pl::RunStatus::Incomplete     ? "incomplete"
                  : o.status == pl::RunStatus::AlreadyRunning ? "already_running"
                                                              : "failed";
    // An already running plan has its own word; every other status, success included, takes the
    // word of the outcome's cause.
    j["reason"] = o.status == pl::RunStatus::AlreadyRunning ? "already_running"
                                                            : std::string(pl::cause_word(o.cause));
    j["error_code"] = std::string(vdr::error_code_name(o.engine_error));
    j["message"] = o.message;
    // The key is absent, not empty, when the run gives no container.
    if (!o.container.empty()) j["container"] = o.container;
    j["size"] = o.size;
    j["verified"] = o.verified;
    j["duration"] = o.duration;
    // The two figures appear only for lack of space; other outcomes leave both keys out.
    if (o.cause == pl::FailureCause::InsufficientSpace) {
        j["needed_bytes"] = o.needed_bytes;
        j["free_bytes"] = o.free_bytes;
    }
    j["removed"] = o.removed;
    j["files_not_archived"] = o.files_not_archived;
    j["warnings"] = o.warnings;
    Json copies = Json::array();
    for (const auto& c : o.copies) {
        copies.push_back(Json{{"location", c.location},
                              {"ok", c.ok()},
                              {"cause", std::string(pl::remote::cause_word(c.cause))},
                              {"message", c.message},
                              {"uploaded", c.uploaded},
                              {"removed", c.removed},
                              {"checked", c.checked},
                              {"newest", c.newest},
                              {"newest_size", c.newest_size},
                              {"read_back", c.read_back}});
    }
    j["copies"] = std::move(copies);
    return j;
}

bool password_can_be_asked(const Invocation& inv) {
    // An empty VDR_PASSWORD counts as unset. A run started by a timer normally has no terminal on
    // standard input, so without a file or the variable the answer is no and plan_run() refuses
    // instead of waiting for input.
    const char* env = std::getenv("VDR_PASSWORD");
    return inv.password_file.has_value() || (env != nullptr && env[0] != '\0') ||
           ::isatty(STDIN_FILENO) == 1;
}

int plan_run(const Invocation& inv, const pl::PlanStore& store, const pl::Clock& clock) {
    const pl::PlanBook book = load_book(store);
    const pl::PlanEntry& e = entry_named(book, inv.operands.at(0));
    const pl::Plan& plan = e.plan;

    // The password: the secret store, else a person who can be asked.
    auto secrets = make_secret_store();
    // The stored secret comes first: when it can be read, --password-file and VDR_PASSWORD are not
    // consulted.
    pl::SecretRead stored = secrets->read(plan.name);
    Secret password;
    // The secret is moved, not copied, so `stored` must not be used for it afterwards; its status
    // and detail serve only the branch below.
    if (stored.status == pl::SecretStatus::Ok) {
        password = std::move(stored.secret);
    } else if (password_can_be_asked(inv)) {
        password = obtain_password({inv.password_file, false});
    } else {
        const std::string message =
            pl::secret_problem(stored.status, plan.name, stored.detail) +
            " ; une exécution planifiée ne peut pas demander le mot de passe : aucun conteneur "
            "n'a été écrit";
        // The refusal is recorded in the plan's state before the notification step, which works
        // from the store, so that it can take this failure into account.
        pl::record_failure(store, plan.name, pl::FailureCause::SecretUnavailable, message,
                           clock.now());
        notify_plan_events(store, clock.now());
        return refuse(inv, message, "secret_unavailable");
    }

    // Created after the password has been obtained, so the progress line cannot mix with a prompt.
    // It is also declared before `env`, whose callbacks hold a reference to it, and so is
    // destroyed after them.
    ProgressLine progress(STDERR_FILENO, progress_wanted(inv.quiet), "Sauvegarde");
    pl::RunEnvironment env;
    env.clock = &clock;
    env.history_file = history_file_of(inv);
    // The history's folder is made before the run starts: if that fails, the command stops here
    // and no container is written.
    try {
        pl::make_folders(vdr::parent_folder(env.history_file));
    } catch (const std::exception& ex) {
        return refuse(inv, std::string("Historique inaccessible : ") + ex.what(),
                      "history_unwritable");
    }
    env.console = command_console(inv, &progress);
    env.progress = [&progress](const vdr::OperationProgress& p) { progress.update(p); };
    env.store = &store;
    // Applies to this run only; the plan in the store keeps its own limit.
    if (inv.bwlimit) env.bandwidth = *inv.bwlimit;
    // Bound to env.cancel, so it is declared after `env` and before the run. It has to outlive the
    // run as well: run_exit_code() asks it which status a signal calls for.
    CancelOnSignal cancel_on_signal(env.cancel);
    const pl::RunOutcome o = pl::run_plan(plan, password, env);
    // The progress line is closed before the messages, which would otherwise be written over it.
    progress.finish();

    const int code = run_exit_code(o, cancel_on_signal);
    notify_plan_events(store, clock.now());
    // A failure is always told, with its cause word. An incomplete or already running plan is told
    // even with --quiet, which silences only the message of a full success.
    if (o.status == pl::RunStatus::Failed) {
        say(printable(o.message) + " (" + std::string(pl::cause_word(o.cause)) + ")");
    } else if (o.status != pl::RunStatus::Succeeded || !inv.quiet) {
        say(printable(o.message));
    }
    // Files left out are named even with --quiet, unlike the removals below, since they mean that
    // the container lacks something.
    for (const auto& f : o.files_not_archived) say("  non sauvegardé : " + printable(f));
    for (const auto& r : o.removed)
        if (!inv.quiet) say("Supprimé par la politique de conservation : " + printable(r));
    for (const auto& c : o.copies) {
        // Only copies that went through are detailed here. The JSON report lists every copy, with
        // what was uploaded or removed before a failure too.
        if (!c.ok() || inv.quiet) continue;
        for (const auto& u : c.uploaded)
            say("Copié et contrôlé sur " + printable(c.location) + " : " + printable(u));
        for (const auto& r : c.removed)
            say("Supprimé de " + printable(c.location) +
                " par la politique de conservation : " + printable(r));
    }
    for (const auto& w : o.warnings) say("Avertissement : " + printable(w));
    // `code` was computed before the messages, so the report and the process give the same status.
    if (inv.json) print_json(run_json(o, code));
    return code;
}

int plan_prune(const Invocation& inv, const pl::PlanStore& store) {
    const pl::PlanBook book = load_book(store);
    const pl::PlanEntry& e = entry_named(book, inv.operands.at(0));
    const pl::PruneResult r = pl::prune_plan(e.plan, history_file_of(inv), inv.plan.dry_run);
    // A single problem is enough for status 1, whatever was removed; the decisions are still
    // printed in full before the problems.
    const int code = r.problems.empty() ? 0 : 1;
    if (inv.json) {
        Json j = Json::object();
        j["command"] = "plan prune";
        j["ok"] = code == 0;
        j["exit_code"] = code;
        j["dry_run"] = inv.plan.dry_run;
        Json decisions = Json::array();
        for (const auto& d : r.decisions) {
            decisions.push_back(Json{{"path", d.file.path},
                                     {"keep", d.keep},
                                     {"known", d.file.known},
                                     {"verified", d.file.verified},
                                     {"reasons", d.reasons}});
        }
        j["containers"] = decisions;
        j["removed"] = r.removed;
        j["problems"] = r.problems;
        print_json(j);
        return code;
    }
    if (r.decisions.empty())
        print_out("Aucun conteneur de ce plan dans " + printable(e.plan.destination) + "\n");
    std::string out;
    for (const auto& d : r.decisions) {
        std::string reasons;
        for (const auto& why : d.reasons) reasons += (reasons.empty() ? "" : " ; ") + why;
        // On a dry run the verb is conditional, so the output cannot be mistaken for a removal
        // that took place.
        const char* verb =
            d.keep ? "garde    " : (inv.plan.dry_run ? "supprimerait " : "supprimé ");
        out += std::string(verb) + " " + printable(d.file.name) + "  (" + reasons + ")\n";
    }
    print_out(out);
    for (const auto& p : r.problems) say(printable(p));
    return code;
}

int plan_remove(const Invocation& inv, const pl::PlanStore& store) {
    const std::string& name = inv.operands.at(0);
    {
        // An unknown or malformed name throws here, before the timer is touched. The inner block
        // drops this snapshot early, since the removal below works on the book that update()
        // provides.
        const pl::PlanBook book = load_book(store);
        (void)entry_named(book, name);
    }
    // The timer goes before the plan: in the other order it could still fire for a plan no longer
    // in the store.
    const pl::ScheduleChange schedule =
        pl::remove_schedule(name, pl::user_unit_folder(), systemctl);
    bool removed = false;
    pl::Plan plan;
    // The plan is copied before the erase because the final message needs its destination. The
    // loop returns straight after erase(), which invalidates the iterator; going on with it would
    // be undefined behaviour.
    store.update([&](pl::PlanBook& book) {
        for (auto it = book.entries.begin(); it != book.entries.end(); ++it) {
            if (it->plan.name != name) continue;
            plan = it->plan;
            book.entries.erase(it);
            removed = true;
            return true;
        }
        return false;
    });
    // Possible in spite of the first check, when another process removed the plan in between.
    if (!removed) throw CliFailure("Plan inconnu : " + quoted_name(name), "unknown_plan");
    // The plan is already gone at this point, so the result of erasing the secret is ignored and
    // does not alter the exit status.
    std::string detail;
    auto secrets = make_secret_store();
    (void)secrets->erase(name, detail);
    if (inv.json) {
        print_json(Json{{"command", "plan remove"},
                        {"ok", true},
                        {"exit_code", 0},
                        {"plan", name},
                        {"schedule_message", schedule.message}});
    } else {
        say("Plan " + quoted_name(name) + " supprimé ; ses conteneurs restent dans " +
            printable(plan.destination));
        // A timer that could not be removed is a warning only: the plan itself has been deleted
        // and the status stays 0.
        if (!schedule.ok) say("Avertissement : " + printable(schedule.message));
    }
    return 0;
}

}  // namespace

int run_plan_command(const Invocation& inv) {
    // Declared before the store, which receives its address: locals are destroyed in reverse
    // order, so the clock outlives it.
    const pl::SystemClock clock;
    // Optional so that the store can be built inside the try block: an error raised while opening
    // the plans file is then reported like one raised by a command. Other exceptions, such as
    // UsageError, go on to the caller.
    std::optional<pl::PlanStore> store;
    try {
        store.emplace(pl::default_plans_file(), &clock);
        switch (inv.command) {
            case Command::PlanAdd:
                return plan_add(inv, *store, clock);
            case Command::PlanList:
                return plan_list(inv, *store, clock);
            case Command::PlanShow:
                return plan_show(inv, *store, clock);
            case Command::PlanRun:
                return plan_run(inv, *store, clock);
            case Command::PlanPrune:
                return plan_prune(inv, *store);
            case Command::PlanRemove:
                return plan_remove(inv, *store);
            default:
                break;
        }
    } catch (const pl::PlanStoreError& e) {
        return refuse(inv, std::string("Fichier des plans inaccessible : ") + e.what(),
                      "plans_file");
    }
    // Reached only for a command word that is not one of the plan commands; 2 is the status of a
    // malformed command line.
    return 2;
}

}  // namespace vdr::cli
