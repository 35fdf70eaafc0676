#include "cli/console_router.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/progress_line.hpp"

namespace vdr::cli {
namespace {

constexpr std::size_t KEPT_LINES = 256;

void keep(std::deque<std::string>& lines, std::string_view line) {
    lines.emplace_back(line);
    if (lines.size() > KEPT_LINES) lines.pop_front();
}

}  // namespace

ConsoleRouter::ConsoleRouter(bool forward, ProgressLine* progress)
    : state_(std::make_shared<State>()) {
    state_->forward = forward;
    state_->progress = progress;
    auto state = state_;
    previous_ = vdr::set_console_sink([state](std::string_view line) {
        keep(state->lines, line);
        if (!state->forward) return;
        if (state->progress) state->progress->suspend();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (state->progress) state->progress->resume();
    });
}

ConsoleRouter::~ConsoleRouter() {
    vdr::set_console_sink(std::move(previous_));
}

std::optional<std::string> ConsoleRouter::last_after(std::string_view prefix) const {
    for (auto it = state_->lines.rbegin(); it != state_->lines.rend(); ++it)
        if (it->starts_with(prefix)) return it->substr(prefix.size());
    return std::nullopt;
}

bool ConsoleRouter::saw(std::string_view line) const {
    return std::find(state_->lines.begin(), state_->lines.end(), line) != state_->lines.end();
}

ConsoleMute::ConsoleMute() : lines_(std::make_shared<std::deque<std::string>>()) {
    auto lines = lines_;
    previous_ = vdr::set_console_sink([lines](std::string_view line) { keep(*lines, line); });
}

ConsoleMute::~ConsoleMute() {
    vdr::set_console_sink(std::move(previous_));
}

}  // namespace vdr::cli
