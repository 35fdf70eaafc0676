#include "cli/progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/secret.hpp"
#include "cli/signals.hpp"
#include "cli/terminal_write.hpp"

namespace vdr::cli {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    std::string s(buf);
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}

std::size_t terminal_columns(int fd) noexcept {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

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

std::string render_progress(std::string_view label, const OperationProgress& p) {
    std::string out(label);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d %%", p.percent);
    out += " ";
    out += pct;
    out += " • " + format_bytes(p.processed_bytes);
    if (p.total_bytes > 0) out += " / " + format_bytes(p.total_bytes);
    if (p.files_processed) {
        out += " • " + std::to_string(*p.files_processed);
        if (p.files_total) out += "/" + std::to_string(*p.files_total);
        out += " fichiers";
    }
    if (p.speed_bps && *p.speed_bps >= 0)
        out += " • " + format_bytes(static_cast<std::int64_t>(*p.speed_bps)) + "/s";
    if (p.eta_seconds) out += " • reste " + format_duration(*p.eta_seconds);
    return out;
}

std::string fit_columns(std::string_view text, std::size_t columns) {
    if (utf8_code_points(text) <= columns) return std::string(text);
    std::size_t points = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (points == columns) break;
            ++points;
        }
    }
    return std::string(text.substr(0, i));
}

ProgressLine::ProgressLine(int fd, bool enabled, std::string label)
    : fd_(fd), enabled_(enabled), label_(std::move(label)) {}

ProgressLine::~ProgressLine() {
    finish();
}

void ProgressLine::update(const OperationProgress& p) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (p.percent == last_percent_ && now - last_draw_ < REDRAW_INTERVAL) return;
    last_percent_ = p.percent;
    last_draw_ = now;
    text_ = render_progress(label_, p);
    draw();
}

void ProgressLine::suspend() {
    if (visible_) erase();
}

void ProgressLine::resume() {
    if (enabled_ && !text_.empty() && !visible_) draw();
}

void ProgressLine::finish() {
    if (visible_) erase();
    text_.clear();
}

void ProgressLine::draw() {
    const std::size_t cols = terminal_columns(fd_);
    std::string out = "\r" + fit_columns(text_, cols > 1 ? cols - 1 : 1) + "\x1b[K";
    write_all(fd_, out);
    visible_ = true;
    progress_line_open(true);
}

void ProgressLine::erase() {
    write_all(fd_, "\r\x1b[K");
    visible_ = false;
    progress_line_open(false);
}

}  // namespace vdr::cli
