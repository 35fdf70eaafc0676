/*
 * Turns progress reports into a single terminal line that is redrawn in place.
 * ProgressLine::update() throttles the reports, replaces their speed and time left through
 * measured_progress(), has layout_progress() fit the text to the terminal, then draws it. Layout
 * works on separate Parts, so that whole pieces can be dropped and the line joined and measured
 * again. The object keeps the last text for resume(), and draw() and erase() keep visible_ and the
 * signal handler's flag in step with what is on screen.
 */
#include "cli/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cli/secret.hpp"
#include "cli/signals.hpp"
#include "cli/terminal_write.hpp"

namespace vdr::cli {
namespace {

// Holds back redraws only while the percent stands still; a new percent is drawn at once.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

// The comma is put in after formatting: 12.34 gives "12.3", then "12,3".
std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s(buf);
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}

constexpr std::string_view SEPARATOR = " • ";
constexpr std::string_view ELLIPSIS = "…";
constexpr std::size_t MIN_FILE_COLUMNS = 8;  // a shorter name tells nothing

// The line's parts; an empty part is left out.
struct Parts {
    std::string label;
    std::string percent;
    std::string done;   // bytes done
    // Shown only behind done: joined() glues the two together without a separator.
    std::string total;  // " / {total}"
    std::string files;
    std::string speed;
    std::string left;  // "reste …"
    std::string file;
};

// Formats each piece on its own and leaves empty what the report doesn't give. The percent is
// padded to three digits, so the text after it doesn't shift between 9 % and 100 %.
Parts parts_of(std::string_view label, const OperationProgress& p, std::string_view counted) {
    Parts out;
    out.label = label;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d %%", p.percent);
    out.percent = pct;
    out.done = format_bytes(p.processed_bytes);
    if (p.total_bytes > 0) out.total = " / " + format_bytes(p.total_bytes);
    if (p.files_processed) {
        out.files = std::to_string(*p.files_processed);
        // append(), not "/" + to_string(): GCC 12 at -O3 flags the latter with a
        // false -Wrestrict.
        if (p.files_total) out.files.append("/").append(std::to_string(*p.files_total));
        out.files.append(" ").append(counted);
    }
    // Without a usable speed the time left is not shown either, even if the report carries one;
    // "--:--" stands in while the total is known and the percent is below 100.
    const bool measured = p.speed_bps && *p.speed_bps > 0 && p.processed_bytes > 0;
    if (measured) out.speed = format_bytes(static_cast<std::int64_t>(*p.speed_bps)) + "/s";
    if (measured && p.eta_seconds)
        out.left = "reste " + format_duration(*p.eta_seconds);
    else if (p.total_bytes > 0 && p.percent < 100)
        out.left = "reste --:--";
    // Control bytes in a name, such as a line feed or an escape, would break the one-line drawing,
    // so each becomes "?". Bytes from 0x80 up pass unchanged, which keeps UTF-8 names whole.
    if (p.current_file && !p.current_file->empty()) {
        for (char c : *p.current_file) {
            const auto u = static_cast<unsigned char>(c);
            out.file += (u < 0x20 || u == 0x7F) ? '?' : c;
        }
    }
    return out;
}

std::string joined(const Parts& parts) {
    std::string out = parts.label;
    if (!out.empty()) out += " ";
    out += parts.percent;
    auto add = [&](const std::string& part) {
        if (!part.empty()) out += std::string(SEPARATOR) + part;
    };
    if (!parts.done.empty()) add(parts.done + parts.total);
    add(parts.files);
    add(parts.speed);
    add(parts.left);
    add(parts.file);
    return out;
}

}  // namespace

std::size_t terminal_columns(int fd) noexcept {
    winsize ws{};
    // A successful call can still report 0 columns when the size is unknown, hence the second
    // test.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char* env = std::getenv("COLUMNS"); env != nullptr) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        // The whole variable must be a number from 1 to 9999: "120" is taken, "120x" falls through
        // to 80.
        if (end != env && *end == '\0' && n > 0 && n < 10000) return static_cast<std::size_t>(n);
    }
    return 80;
}

// Divides by 1024 until the value drops below 1024 or the units run out: 1536 gives "1,5 Ko".
// Negative counts show as 0, and very large ones stay in "Po".
std::string format_bytes(std::int64_t bytes) {
    if (bytes < 0) bytes = 0;
    if (bytes < 1024) return std::to_string(bytes) + " o";
    static const char* units[] = {"Ko", "Mo", "Go", "To", "Po"};
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    return one_decimal(v) + " " + units[u];
}

// 3725 seconds split into 1, 2 and 5 and give "1:02:05"; 65 seconds give "01:05". Negative input
// counts as 0.
std::string format_duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t h = seconds / 3600;
    const std::int64_t m = (seconds % 3600) / 60;
    const std::int64_t s = seconds % 60;
    char buf[64];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(s));
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m),
                      static_cast<long long>(s));
    return buf;
}

std::string render_progress(std::string_view label, const OperationProgress& p,
                            std::string_view counted) {
    return joined(parts_of(label, p, counted));
}

// Each step removes something, rebuilds the line and returns as soon as it fits. Width is counted
// in code points, so a double-width character counts as one column.
std::string layout_progress(std::string_view label, const OperationProgress& p, std::size_t columns,
                            std::string_view counted) {
    Parts parts = parts_of(label, p, counted);
    auto width = [&] { return utf8_code_points(joined(parts)); };
    if (width() <= columns) return joined(parts);
    if (!parts.file.empty()) {
        // Room left for the name once everything else is in.
        std::string full = std::move(parts.file);
        parts.file.clear();
        // The separator before the name is counted too. With 79 columns and 60 taken by the other
        // parts, rest is 63 and the name gets 16.
        const std::size_t rest = width() + utf8_code_points(SEPARATOR);
        if (rest + MIN_FILE_COLUMNS <= columns) {
            parts.file = ellipsize_middle(full, columns - rest);
            return joined(parts);
        }
        if (width() <= columns) return joined(parts);
    }
    // Then the rest, least useful first.
    for (std::string* part :
         {&parts.speed, &parts.files, &parts.total, &parts.done, &parts.label}) {
        // The total goes before the bytes done because it is shown only after them.
        part->clear();
        if (width() <= columns) return joined(parts);
    }
    // Narrower still: the percent and the time left, without their words.
    std::string tight = parts.percent;
    while (!tight.empty() && tight.front() == ' ') tight.erase(0, 1);
    if (parts.left.empty()) return fit_columns(tight, columns);
    if (utf8_code_points(tight) + 1 + utf8_code_points(parts.left) <= columns)
        return tight + " " + parts.left;
    // Dropping everything up to the first space removes "reste ", leaving for example "42 %
    // 00:04", which is cut if even that is too wide.
    return fit_columns(tight + " " + parts.left.substr(parts.left.find(' ') + 1), columns);
}

// Keeps both ends of the text, the head getting the odd column. "abcdefghij" in 6 columns has 5 to
// keep, 3 in front and 2 behind: "abc…ij".
std::string ellipsize_middle(std::string_view text, std::size_t columns) {
    const std::size_t points = utf8_code_points(text);
    if (points <= columns) return std::string(text);
    if (columns == 0) return {};
    const std::size_t keep = columns - 1;  // the ellipsis takes one column
    const std::size_t tail = keep / 2;
    const std::size_t head = keep - tail;
    // Byte offset of the code point at index n.
    auto offset = [&](std::size_t n) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Bytes of the form 10xxxxxx continue a code point, so only the others are counted and
            // a cut never splits a character.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                if (seen == n) return i;
                ++seen;
            }
        }
        // Reached when n equals the number of code points, as with an empty tail in 1 or 2
        // columns.
        return text.size();
    };
    return std::string(text.substr(0, offset(head))) + std::string(ELLIPSIS) +
           std::string(text.substr(offset(points - tail)));
}

std::string fit_columns(std::string_view text, std::size_t columns) {
    if (utf8_code_points(text) <= columns) return std::string(text);
    std::size_t points = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            // Stops at the first byte of the code point that is one too many, so the last one kept
            // has all its bytes.
            if (points == columns) break;
            ++points;
        }
    }
    return std::string(text.substr(0, i));
}

// Drops the speed and time left that came with p and derives both from the baseline. From 10 MB to
// 30 MB in 4 s is 5 MB/s; with a total of 80 MB, 50 MB remain, so 10 s.
OperationProgress measured_progress(const OperationProgress& p, const RateBaseline& first,
                                    std::chrono::steady_clock::time_point now) {
    OperationProgress out = p;
    out.speed_bps.reset();
    out.eta_seconds.reset();
    if (p.total_bytes > 0 && p.processed_bytes >= p.total_bytes) {
        out.eta_seconds = 0;
        return out;
    }
    const auto span = std::chrono::duration<double>(now - first.at);
    const std::int64_t moved = p.processed_bytes - first.bytes;
    // The shortest span keeps the divisor well above zero, and requiring moved bytes keeps the
    // speed from being zero when the time left is divided by it.
    if (now - first.at < MIN_RATE_SPAN || moved <= 0) return out;
    const double speed = static_cast<double>(moved) / span.count();
    out.speed_bps = speed;
    if (p.total_bytes > 0) {
        const auto left = static_cast<double>(p.total_bytes - p.processed_bytes);
        out.eta_seconds = std::llround(left / speed);
    }
    return out;
}

ProgressLine::ProgressLine(int fd, bool enabled, std::string label, std::string counted)
    : fd_(fd), enabled_(enabled), label_(std::move(label)), counted_(std::move(counted)) {}

// Erases the line on every way out of the scope, an exception included.
ProgressLine::~ProgressLine() {
    finish();
}

// Doesn't look at visible_: a report that arrives between suspend() and resume() can put the line
// back on screen.
void ProgressLine::update(const OperationProgress& p) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Set before the throttle and never replaced, so the rate is an average since the first
    // report.
    if (!first_) first_ = RateBaseline{now, p.processed_bytes};
    if (p.percent == last_percent_ && now - last_draw_ < REDRAW_INTERVAL) return;
    last_percent_ = p.percent;
    last_draw_ = now;
    // Asked again at each redraw, so the line follows a resized terminal.
    const std::size_t cols = terminal_columns(fd_);
    // One column short of the edge: a full line would wrap on some terminals.
    text_ = layout_progress(label_, measured_progress(p, *first_, now), cols > 1 ? cols - 1 : 1,
                            counted_);
    draw();
}

void ProgressLine::suspend() {
    if (visible_) erase();
}

// text_ is empty before the first drawn report and after finish(), so nothing comes back then.
void ProgressLine::resume() {
    if (enabled_ && !text_.empty() && !visible_) draw();
}

void ProgressLine::finish() {
    if (visible_) erase();
    text_.clear();
}

void ProgressLine::draw() {
    // The escape sequence clears from the cursor to the end of the line, removing what a longer
    // previous text left there.
    std::string out = "\r" + text_ + "\x1b[K";
    write_all(fd_, out);
    visible_ = true;
    // Lets the signal handler know that it must end the line with a line feed before the process
    // dies.
    progress_line_open(true);
}

void ProgressLine::erase() {
    write_all(fd_, "\r\x1b[K");
    visible_ = false;
    progress_line_open(false);
}

}  // namespace vdr::cli
