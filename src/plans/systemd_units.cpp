/*
 * Builds systemd unit texts, writes them into the given folder and has systemd take them up. The
 * plans share one service file and each scheduled plan has its own timer file, so installing
 * writes both while removing deletes only the timer. Installing writes, reloads, then enables;
 * removing disables, deletes, then reloads. A failed write or command comes back as a message for
 * the user.
 */
#include "plans/systemd_units.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "plans/plan_store.hpp"

extern char** environ;

namespace vdr::plans {
namespace {

constexpr const char* SYSTEMD_DAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// A word of an ExecStart= line: quoted, with systemd's escapes.
std::string exec_word(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        // systemd expands % specifiers and $ variables in ExecStart=, so each is doubled to stand
        // for itself: /opt/50%/cli is written "/opt/50%%/cli".
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (c == '$') {
            out += "$$";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string env_line(const char* name) {
    const char* v = std::getenv(name);
    // An unset or relative value gives an empty string, which adds no line to the unit.
    if (v == nullptr || v[0] != '/') return {};
    std::string value;
    for (const char* p = v; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') value += '\\';
        if (*p == '%') value += '%';
        value += *p;
    }
    return "Environment=\"" + std::string(name) + "=" + value + "\"\n";
}

bool write_unit(const std::string& path, const std::string& text, std::string& problem) {
    try {
        write_file_atomically(path, text);
        return true;
    } catch (const std::exception& e) {
        problem = e.what();
        return false;
    }
}

}  // namespace

std::string timer_unit_name(std::string_view plan) {
    return "veldran-plan@" + std::string(plan) + ".timer";
}

std::optional<std::string> on_calendar(const Schedule& s) {
    char buf[64];
    switch (s.frequency) {
        case Frequency::Manual:
            return std::nullopt;
        case Frequency::Hourly:
            (void)std::snprintf(buf, sizeof buf, "*-*-* *:%02d:00", s.minute);
            return buf;
        case Frequency::Daily:
            (void)std::snprintf(buf, sizeof buf, "*-*-* %02d:%02d:00", s.hour, s.minute);
            return buf;
        // Weekday 0 is Monday and the modulo brings 7 back to it: weekday 7 at hour 2, minute 30
        // gives "Mon *-*-* 02:30:00".
        case Frequency::Weekly:
            (void)std::snprintf(buf, sizeof buf, "%s *-*-* %02d:%02d:00",
                                SYSTEMD_DAYS[s.weekday % 7], s.hour, s.minute);
            return buf;
    }
    return std::nullopt;
}

std::string service_unit_text(const std::string& cli) {
    std::string out;
    out += "# Written by VELDRAN: one backup run of the plan named after the '@'.\n";
    out += "[Unit]\n";
    out += "Description=VELDRAN : exécution du plan de sauvegarde %i\n";
    out += "\n[Service]\n";
    out += "Type=oneshot\n";
    // The user's systemd manager may lack the variables of the calling session; copying them makes
    // the scheduled run see the same folders.
    out += env_line("XDG_CONFIG_HOME");
    out += env_line("XDG_DATA_HOME");
    // %i is left for systemd to replace with the plan's name, which is why one file can serve
    // every plan.
    out += "ExecStart=" + exec_word(cli) + " plan run %i\n";
    out += "Nice=10\n";
    out += "IOSchedulingClass=idle\n";
    return out;
}

std::string timer_unit_text(const Plan& plan) {
    const auto calendar = on_calendar(plan.schedule);
    std::string out;
    out +=
        "# Written by VELDRAN for the plan " + plan.name + " (" + describe(plan.schedule) + ").\n";
    out += "[Unit]\n";
    out += "Description=VELDRAN : planification du plan de sauvegarde %i\n";
    out += "\n[Timer]\n";
    // A manual plan would get midnight here, but install_schedule sends such plans to
    // remove_schedule first.
    out += "OnCalendar=" + calendar.value_or("*-*-* 00:00:00") + "\n";
    out += "Persistent=true\n";
    out += "RandomizedDelaySec=0\n";
    out += "\n[Install]\n";
    out += "WantedBy=timers.target\n";
    return out;
}

std::string user_unit_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : "") + "/.config";
    }
    return base + "/systemd/user";
}

CommandResult run_systemctl_user(const std::vector<std::string>& args) {
    // VDR_SYSTEMCTL names another program in its place (tests, sandboxes).
    const char* other = std::getenv("VDR_SYSTEMCTL");
    const std::string program = other != nullptr && other[0] != '\0' ? other : "systemctl";
    std::vector<std::string> words = {program, "--user"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings of `words`, which must stay unchanged until the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made by dup2 as
    // its standard error stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    CommandResult result;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        result.error_text = "systemctl introuvable";
        return result;
    }
    char buf[4096];
    // Reading goes on to the end before waiting, even past the size limit, because a child blocked
    // on a full pipe would never exit. The limit is tested before appending, so the text can reach
    // 16383 + 4096 = 20479 bytes.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.error_text.size() < 16384)
            result.error_text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and is reported as -1, like one that could not
    // run.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!result.error_text.empty() &&
           (result.error_text.back() == '\n' || result.error_text.back() == '\r'))
        result.error_text.pop_back();
    return result;
}

ScheduleChange install_schedule(const Plan& plan, const std::string& cli,
                                const std::string& unit_folder, const SystemctlRunner& systemctl) {
    if (plan.schedule.frequency == Frequency::Manual)
        return remove_schedule(plan.name, unit_folder, systemctl);
    ScheduleChange change;
    std::string problem;
    try {
        make_folders(unit_folder);
    } catch (const std::exception& e) {
        return {false, std::string("planification non installée : ") + e.what()};
    }
    const std::string timer = timer_unit_name(plan.name);
    if (!write_unit(unit_folder + "/" + std::string(SERVICE_TEMPLATE_NAME), service_unit_text(cli),
                    problem) ||
        !write_unit(unit_folder + "/" + timer, timer_unit_text(plan), problem))
        return {false, "planification non installée : " + problem};
    // systemd must reread its files before it can enable a new timer. If the reload fails,
    // enabling is skipped and the reload's error is reported.
    const CommandResult reload = systemctl({"daemon-reload"});
    const CommandResult enable =
        reload.status == 0 ? systemctl({"enable", "--now", timer}) : reload;
    if (enable.status != 0) {
        change.ok = false;
        change.message = "unités écrites dans " + unit_folder +
                         ", mais systemd (systemctl --user) n'a pas activé " + timer +
                         (enable.error_text.empty() ? std::string() : " : " + enable.error_text);
        return change;
    }
    change.message = "planification active : " + timer + " (" + describe(plan.schedule) + ")";
    return change;
}

ScheduleChange remove_schedule(std::string_view plan, const std::string& unit_folder,
                               const SystemctlRunner& systemctl) {
    const std::string timer = timer_unit_name(plan);
    const std::string path = unit_folder + "/" + timer;
    // The timer file alone tells whether a schedule exists: without it systemctl is not called.
    if (::access(path.c_str(), F_OK) != 0) return {true, "aucune planification"};
    // Disabling comes before the deletion because systemctl needs the unit file to find the timer.
    // Its result is judged only later, so the file goes even when systemd does not answer.
    const CommandResult disable = systemctl({"disable", "--now", timer});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return {false, "impossible de supprimer " + path};
    (void)systemctl({"daemon-reload"});
    // With the file gone, a failed disable still counts as success and only changes the message.
    if (disable.status != 0)
        return {true,
                "unité supprimée ; systemd (systemctl --user) n'a pas répondu" +
                    (disable.error_text.empty() ? std::string() : " : " + disable.error_text)};
    return {true, "planification supprimée : " + timer};
}

}  // namespace vdr::plans
