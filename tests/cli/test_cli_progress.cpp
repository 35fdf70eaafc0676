// The progress line: laid out to the terminal's width, no time left before
// a speed is known, and drawn for verify as for backup and restore.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_fixtures.hpp"
#include "cli/progress_line.hpp"
#include "cli/secret.hpp"
#include "cli/terminal_runner.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vdr::cli::layout_progress;
using vdr::cli::utf8_code_points;
using vdr::test::CliRun;
using vdr::test::describe;
using vdr::test::TempDir;
using vdr::test::TerminalCliProcess;

namespace {

// Checks the progress line from its figures to the terminal. measured_progress turns a report into
// a speed and a time left, layout_progress fits the result to a width, and the last test reads the
// lines a real verify or restore draws. running() supplies the sample shared by the layout tests,
// while the rate tests build their own report on a made-up clock, so their results do not depend
// on the machine's speed.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

vdr::OperationProgress running() {
    vdr::OperationProgress p;
    p.percent = 42;
    p.processed_bytes = 42LL << 20;
    p.total_bytes = 100LL << 20;
    p.files_processed = 120;
    p.files_total = 300;
    p.speed_bps = 8.0 * (1 << 20);
    p.eta_seconds = 7;
    p.current_file = "Documents/thèse/chapitres/03_résultats_expérimentaux_final.tex";
    return p;
}

// The lines drawn on a terminal: the text between each "\r" and the "\x1b[K" after it.
std::vector<std::string> drawn_lines(const std::string& transcript) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = transcript.find('\r', at)) != std::string::npos) {
        const auto end = transcript.find("\x1b[K", at);
        // A carriage return with no erase sequence after it belongs to an unfinished drawing and
        // ends the search.
        if (end == std::string::npos) break;
        // For "\rab\x1b[K", at is 0 and end is 3, which yields "ab". When the sequence follows the
        // return directly, the line was only being cleared and there is nothing to keep.
        if (end > at + 1) out.push_back(transcript.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

}  // namespace

struct WidthCase {
    std::size_t columns;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// WidthCase. Without it, failures would show the parameter as raw bytes.
void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.columns << " columns";
}

class CliProgressLayout : public ::testing::TestWithParam<WidthCase> {};

TEST_P(CliProgressLayout, FitsTheWidthAndKeepsPercentAndTimeLeft) {
    const WidthCase& c = GetParam();
    const std::string line = layout_progress("Sauvegarde", running(), c.columns);
    // Counted in code points, because "•" and "…" take three bytes each but one column.
    EXPECT_LE(utf8_code_points(line), c.columns) << line;
    EXPECT_TRUE(has(line, "42 %")) << line;
    EXPECT_TRUE(has(line, "00:07")) << line;
    for (const auto& s : c.shown) EXPECT_TRUE(has(line, s)) << s << " in " << line;
    for (const auto& s : c.not_shown) EXPECT_FALSE(has(line, s)) << s << " in " << line;
}

// Parts are dropped as the width shrinks, and several rows sit on a limit. The line with counts
// and speed takes 81 columns, and a separator 3 more. At 92 the name has 8 columns left and is
// shortened; at 91 it has 7 and is left out. The texts expected at 40 and 30 fill those widths
// exactly. At 17 the form with a bullet, 18 columns, no longer fits, so the bullet goes and 16
// remain.
INSTANTIATE_TEST_SUITE_P(
    Widths, CliProgressLayout,
    ::testing::Values(
        // Everything, the whole file name.
        WidthCase{200,
                  {"Sauvegarde  42 % • 42,0 Mo / 100,0 Mo • 120/300 fichiers • 8,0 Mo/s • reste "
                   "00:07 • Documents/thèse/chapitres/03_résultats_expérimentaux_final.tex"},
                  {"…"}},
        // The name shortened in its middle: its start and its end stay.
        WidthCase{100, {"Docu", "…", "nal.tex", "8,0 Mo/s", "120/300 fichiers"}, {}},
        WidthCase{92, {"…", "8,0 Mo/s"}, {}},
        // No room for a useful name: left out, the rest stays.
        WidthCase{91, {"8,0 Mo/s", "120/300 fichiers"}, {"…", "Docu"}},
        WidthCase{75, {"120/300 fichiers", "100,0 Mo"}, {"Mo/s", "Docu"}},
        WidthCase{60, {"Sauvegarde", "42,0 Mo / 100,0 Mo"}, {"fichiers", "Mo/s"}},
        WidthCase{40, {"Sauvegarde  42 % • 42,0 Mo • reste 00:07"}, {"100,0"}},
        WidthCase{30, {"Sauvegarde  42 % • reste 00:07"}, {"Mo"}},
        WidthCase{20, {"42 % • reste 00:07"}, {"Sauvegarde"}},
        WidthCase{17, {"42 % reste 00:07"}, {"•"}}, WidthCase{12, {"42 % 00:07"}, {"reste"}}));

TEST(CliProgressLayout, NoTimeLeftBeforeTheFirstMeasure) {
    vdr::OperationProgress p = running();
    p.percent = 0;
    p.processed_bytes = 0;
    p.speed_bps = 0.0;
    // 19868 seconds is 5 hours, 31 minutes and 8 seconds, the text that must not appear below.
    // With a speed of zero the estimate is ignored even though it is present.
    p.eta_seconds = 19868;  // what a first tiny sample would give
    std::string line = layout_progress("Vérification", p, 200);
    EXPECT_TRUE(has(line, "reste --:--")) << line;
    EXPECT_FALSE(has(line, "5:31:08")) << line;
    EXPECT_FALSE(has(line, "/s")) << line;

    // Absent values must read the same as a speed of zero.
    p.speed_bps.reset();
    p.eta_seconds.reset();
    line = layout_progress("Vérification", p, 200);
    EXPECT_TRUE(has(line, "reste --:--")) << line;

    // Done: nothing left to estimate.
    p = running();
    p.percent = 100;
    p.processed_bytes = p.total_bytes;
    p.eta_seconds.reset();
    line = layout_progress("Vérification", p, 200);
    EXPECT_FALSE(has(line, "reste")) << line;
}

struct RateCase {
    const char* name;
    // Bytes already done at the first report. They count as progress but not towards the speed.
    std::int64_t baseline_bytes;
    int elapsed_ms;  // from the first report
    std::int64_t processed;
    // nullopt means that no estimate can be made yet, while 0 means that the work is finished.
    std::optional<std::int64_t> eta;
    std::optional<double> speed;
};

class CliProgressRate : public ::testing::TestWithParam<RateCase> {};

// The line measures its own rate from the first report on: time spent before
// any data moved does not inflate the time left.
TEST_P(CliProgressRate, MeasuredFromTheFirstReport) {
    const RateCase& c = GetParam();
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
    vdr::OperationProgress p;
    p.percent = static_cast<int>(c.processed * 100 / (100LL << 20));
    p.processed_bytes = c.processed;
    p.total_bytes = 100LL << 20;
    p.speed_bps = 1.0;      // what the engine measured from its own start
    p.eta_seconds = 19868;  // ditto
    // The speed of 1.0 and the 19868 seconds put in above must not survive: the result comes from
    // the bytes moved since t0 and the time elapsed.
    const vdr::OperationProgress m = vdr::cli::measured_progress(
        p, {t0, c.baseline_bytes}, t0 + std::chrono::milliseconds(c.elapsed_ms));
    EXPECT_EQ(m.eta_seconds, c.eta);
    EXPECT_EQ(m.speed_bps.has_value(), c.speed.has_value());
    if (m.speed_bps && c.speed) {
        EXPECT_DOUBLE_EQ(*m.speed_bps, *c.speed);
    }
    const std::string line = layout_progress("Sauvegarde", m, 200);
    EXPECT_FALSE(has(line, "5:31:08")) << line;
    // Zero is left out because a finished line shows no time left at all.
    if (c.eta && *c.eta > 0) {
        EXPECT_TRUE(has(line, "reste " + vdr::cli::format_duration(*c.eta))) << line;
    }
    if (!c.eta) {
        EXPECT_TRUE(has(line, "reste --:--")) << line;
    }
}

// FromTheFirstPercent moves 41 - 1 = 40 MiB in 4 seconds, so 10 MiB a second; the 59 MiB left take
// 5.9 seconds, rounded to 6. TooSoon has moved 20 MiB, but half a second is too short to judge by.
// Done is shorter still and yet gets 0, since nothing remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliProgressRate,
    ::testing::Values(
        RateCase{"TooSoon", 0, 500, 20LL << 20, std::nullopt, std::nullopt},
        RateCase{"NothingMoved", 5LL << 20, 3000, 5LL << 20, std::nullopt, std::nullopt},
        RateCase{"FromZero", 0, 2000, 20LL << 20, 8, 10.0 * (1 << 20)},
        RateCase{"FromTheFirstPercent", 1LL << 20, 4000, 41LL << 20, 6, 10.0 * (1 << 20)},
        RateCase{"Done", 0, 300, 100LL << 20, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliProgressLayout, MiddleEllipsis) {
    using vdr::cli::ellipsize_middle;
    // The limit includes the ellipsis. With 6, five characters are kept and the odd one goes to
    // the start: three, then two. The accented row shows that letters are not cut between their
    // bytes.
    EXPECT_EQ(ellipsize_middle("abcdefghij", 10), "abcdefghij");
    EXPECT_EQ(ellipsize_middle("abcdefghij", 5), "ab…ij");
    EXPECT_EQ(ellipsize_middle("abcdefghij", 6), "abc…ij");
    EXPECT_EQ(ellipsize_middle("ééééé_àààà", 5), "éé…àà");
    EXPECT_EQ(ellipsize_middle("abc", 1), "…");
    EXPECT_EQ(ellipsize_middle("abc", 0), "");
}

TEST(CliProgressLine, VerifyDrawsItWithinTheColumnsGiven) {
    TempDir dir;
    fs::create_directories(dir / "src");
    for (std::uint32_t i = 0; i < 4; ++i)
        vdr::test::write_file(dir / ("src/file_with_a_rather_long_name_" + std::to_string(i)),
                              vdr::test::pseudo_random(1 << 20, i));
    const std::string box = dir / "p.orxh";
    ASSERT_EQ(vdr::test::run_cli(vdr::test::backup_args(dir / "src", box, {"-q"}),
                                 vdr::test::with_password())
                  .exit_code,
              0);
    struct Case {
        std::string columns;
        std::string label;
        std::vector<std::string> args;
        std::string counted;  // what the counts are said to count, when the line has room
    };
    // The two restores need different folders: the first leaves out/p behind, and an existing
    // target is refused.
    for (const Case& c : std::vector<Case>{
             {"40", "Vérification", {"verify", box}, ""},
             {"52", "Vérification", {"verify", box}, ""},
             {"200", "Vérification", {"verify", box}, "trames"},
             {"45", "Restauration", {"restore", box, dir / "out"}, ""},
             {"200", "Restauration", {"restore", box, dir / "out2"}, "fichiers"},
         }) {
        TerminalCliProcess p(c.args,
                             {{"VDR_PASSWORD", vdr::test::CLI_PASSWORD}, {"COLUMNS", c.columns}},
                             /*stderr_on_terminal=*/true);
        const CliRun r = p.wait();
        ASSERT_EQ(r.exit_code, 0) << describe(r) << p.transcript();
        const auto lines = drawn_lines(p.transcript());
        ASSERT_FALSE(lines.empty()) << p.transcript();
        bool labelled = false;
        // Starts as true when the row expects no count, so narrow widths pass without one.
        bool counted = c.counted.empty();
        for (const auto& line : lines) {
            // Strictly less than the width: the last column stays free, since filling it can make
            // a terminal wrap and spoil the redrawing.
            EXPECT_LT(utf8_code_points(line), std::stoul(c.columns)) << line;
            EXPECT_TRUE(has(line, " %")) << line;
            labelled = labelled || line.starts_with(c.label);
            counted = counted || has(line, c.counted);
            // A verification checks frames: none of its lines counts files.
            if (c.args.front() == "verify") {
                EXPECT_FALSE(has(line, "fichiers")) << line;
            }
        }
        EXPECT_TRUE(labelled) << p.transcript();
        EXPECT_TRUE(counted) << p.transcript();
        EXPECT_FALSE(has(r.out, "\r"));
    }
}
