#include "backup_core/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vdr {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

ConsoleSink& current_sink() {
    static ConsoleSink sink;
    return sink;
}

thread_local const ConsoleSink* t_sink = nullptr;

}  // namespace

const ConsoleSink* set_thread_console_sink(const ConsoleSink* sink) noexcept {
    return std::exchange(t_sink, sink);
}

void console_line(std::string_view line) {
    if (t_sink != nullptr) {
        try {
            (*t_sink)(line);
        } catch (...) {
            // A failing sink never stops an operation.
        }
        return;
    }
    std::lock_guard lock(sink_mutex());
    if (current_sink()) {
        try {
            current_sink()(line);
        } catch (...) {
            // A failing sink never stops an operation.
        }
        return;
    }
    // A console that cannot be written to (closed pipe, full disk) never
    // stops an operation: the results are deliberately not looked at.
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fputc('\n', stdout);
    (void)std::fflush(stdout);
}

ConsoleSink set_console_sink(ConsoleSink sink) {
    std::lock_guard lock(sink_mutex());
    ConsoleSink previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

struct ScopedConsoleCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

ScopedConsoleCapture::ScopedConsoleCapture()
    : state_(std::make_shared<State>()),
      previous_(set_console_sink([state = state_](std::string_view line) {
          std::lock_guard lock(state->mutex);
          state->lines.emplace_back(line);
      })) {}

ScopedConsoleCapture::~ScopedConsoleCapture() { set_console_sink(std::move(previous_)); }

std::vector<std::string> ScopedConsoleCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::string ScopedConsoleCapture::text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
}

}  // namespace vdr
