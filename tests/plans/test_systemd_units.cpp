// A plan's schedule as systemd user units: the text, checked by
// systemd-analyze verify, and installed or removed through a fake systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "plans/systemd_units.hpp"
#include "support/temp_dir.hpp"

namespace vdr::plans {
namespace {

namespace fs = std::filesystem;

// Only the name and the schedule vary between tests; the paths are fixed text and need not exist.
Plan scheduled(const std::string& name, Schedule schedule) {
    Plan p;
    p.name = name;
    p.source = "/home/u/Documents";
    p.destination = "/media/u/disque";
    p.schedule = schedule;
    return p;
}

// systemd-analyze verify on the units of a folder; its exit status and what it said.
std::pair<int, std::string> analyze(const std::string& folder, const std::string& unit) {
    // The output file sits in the analyzed folder, so it disappears with the caller's temporary
    // directory.
    const std::string out = folder + "/analyze.out";
    // Single quotes protect folders with spaces, so neither folder nor unit may contain a single
    // quote. The log level leaves only warnings and worse in the output.
    const std::string command = "cd '" + folder +
                                "' && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no '" +
                                folder + "/" + unit + "' > '" + out + "' 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code; -1 stands for a shell that did not exit
    // normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file(out)};
}

// Fields are frequency, hour, minute, weekday. A schedule without a frequency has no calendar, the
// hourly form puts a star in place of the hour, and weekday 6 comes out as Sun.
TEST(SystemdUnits, CalendarOfEachSchedule) {
    EXPECT_EQ(on_calendar(Schedule{}), std::nullopt);
    EXPECT_EQ(on_calendar({Frequency::Hourly, 0, 5, 0}), "*-*-* *:05:00");
    EXPECT_EQ(on_calendar({Frequency::Daily, 2, 30, 0}), "*-*-* 02:30:00");
    EXPECT_EQ(on_calendar({Frequency::Weekly, 21, 0, 6}), "Sun *-*-* 21:00:00");
}

// Writes the service template once, then one timer per schedule beside it, so that verify can
// resolve the service each timer starts.
TEST(SystemdUnits, UnitsPassSystemdAnalyzeVerify) {
    test::TempDir dir;
    // The service must name an executable that exists.
    const std::string cli = dir / "bin dir/veldran-cli";
    fs::create_directories(dir / "bin dir");
    test::write_file(cli, "#!/bin/sh\nexit 0\n");
    ::chmod(cli.c_str(), 0755);
    test::write_file(dir / "veldran-plan@.service", service_unit_text(cli));
    const Schedule schedules[] = {
        {Frequency::Hourly, 0, 5, 0}, {Frequency::Daily, 2, 30, 0}, {Frequency::Weekly, 21, 0, 6}};
    int n = 0;
    for (const auto& s : schedules) {
        const Plan plan = scheduled("plan-" + std::to_string(n++), s);
        const std::string timer = timer_unit_name(plan.name);
        test::write_file(dir / timer, timer_unit_text(plan));
        const auto [status, said] = analyze(dir.path(), timer);
        EXPECT_EQ(status, 0) << timer << "\n" << said;
        // A zero exit status can still come with warnings, so the output must not mention the
        // timer at all.
        EXPECT_EQ(said.find(timer), std::string::npos) << said;
        const std::string text = test::read_file(dir / timer);
        EXPECT_NE(text.find("Persistent=true"), std::string::npos);
        EXPECT_NE(text.find("OnCalendar=" + *on_calendar(s)), std::string::npos);
    }
    const std::string service = test::read_file(dir / "veldran-plan@.service");
    // systemd replaces %i with the instance name, the part between @ and the suffix, which is how
    // one template serves every plan.
    EXPECT_NE(service.find("ExecStart=\"" + cli + "\" plan run %i"), std::string::npos) << service;
}

TEST(SystemdUnits, AnalyzeCatchesABrokenTimer) {
    // The check above can fail: a calendar systemd does not read is reported.
    test::TempDir dir;
    test::write_file(dir / "veldran-plan@.service", service_unit_text("/bin/true"));
    Plan plan = scheduled("broken", {Frequency::Daily, 2, 30, 0});
    std::string text = timer_unit_text(plan);
    // The count 14 is the length of the calendar text being replaced; the rest of the timer stays
    // valid, so the calendar is the one thing left to report.
    text.replace(text.find("*-*-* 02:30:00"), 14, "chaque jour");
    test::write_file(dir / "veldran-plan@broken.timer", text);
    const auto [status, said] = analyze(dir.path(), "veldran-plan@broken.timer");
    EXPECT_NE(status, 0) << said;
    // A nonzero status alone could come from another failure, such as a missing tool; the word
    // shows that the calendar was the cause.
    EXPECT_NE(said.find("calendar"), std::string::npos) << said;
}

// The steps share one folder and one fake, so each starts from the files the previous one left.
TEST(SystemdUnits, InstallAndRemoveGoThroughSystemctl) {
    test::TempDir dir;
    std::vector<std::string> calls;
    int fail_enable = 0;
    // Records each call as one space-joined line. Captures are by reference, so changing
    // fail_enable later alters the behaviour of the same runner.
    const SystemctlRunner fake = [&](const std::vector<std::string>& args) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        calls.push_back(line);
        if (args[0] == "enable" && fail_enable != 0)
            return CommandResult{1, "Failed to connect to bus"};
        return CommandResult{0, ""};
    };
    const Plan plan = scheduled("docs", {Frequency::Daily, 3, 0, 0});
    ScheduleChange c = install_schedule(plan, "/usr/bin/veldran-cli", dir / "user", fake);
    EXPECT_TRUE(c.ok) << c.message;
    // The reload comes first because systemd must read the new timer file before it can enable it.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"daemon-reload", "enable --now veldran-plan@docs.timer"}));
    EXPECT_TRUE(fs::exists(dir / "user/veldran-plan@docs.timer"));
    EXPECT_TRUE(fs::exists(dir / "user/veldran-plan@.service"));

    calls.clear();
    c = remove_schedule("docs", dir / "user", fake);
    EXPECT_TRUE(c.ok);
    // Removal runs the other way: the timer is disabled while its unit is still known, and the
    // reload then makes systemd forget it.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"disable --now veldran-plan@docs.timer", "daemon-reload"}));
    EXPECT_FALSE(fs::exists(dir / "user/veldran-plan@docs.timer"));

    // No user manager: the plan keeps its units, and the message says systemd did not answer.
    fail_enable = 1;
    c = install_schedule(plan, "/usr/bin/veldran-cli", dir / "user", fake);
    EXPECT_FALSE(c.ok);
    EXPECT_NE(c.message.find("Failed to connect to bus"), std::string::npos) << c.message;

    // A manual plan has no timer.
    calls.clear();
    fail_enable = 0;
    // The same plan name with an empty schedule must leave no timer in the folder used by the
    // earlier installs.
    c = install_schedule(scheduled("docs", Schedule{}), "/usr/bin/veldran-cli", dir / "user", fake);
    EXPECT_TRUE(c.ok);
    EXPECT_FALSE(fs::exists(dir / "user/veldran-plan@docs.timer"));
}

}  // namespace
}  // namespace vdr::plans
