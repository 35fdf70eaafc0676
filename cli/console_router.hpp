// Routes the engine's console lines while a command runs: to standard output
// (or nowhere, with --quiet), keeping the recent ones so the command can tell
// what happened (the engine's own error line, the restored folder).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup_core/console.hpp"

namespace vdr::cli {

class ProgressLine;

class ConsoleRouter {
  public:
    // forward: print the lines on standard output; progress: erased around each
    // printed line so the two do not mix on a shared terminal (may be null).
    ConsoleRouter(bool forward, ProgressLine* progress);
    ~ConsoleRouter();
    ConsoleRouter(const ConsoleRouter&) = delete;
    ConsoleRouter& operator=(const ConsoleRouter&) = delete;

    // The last kept line that begins with prefix, with the prefix removed.
    [[nodiscard]] std::optional<std::string> last_after(std::string_view prefix) const;
    [[nodiscard]] bool saw(std::string_view line) const;

  private:
    struct State {
        std::deque<std::string> lines;
        bool forward = false;
        ProgressLine* progress = nullptr;
    };
    std::shared_ptr<State> state_;
    vdr::ConsoleSink previous_;
};

// Silences the engine's console for its lifetime, keeping what it printed.
class ConsoleMute {
  public:
    ConsoleMute();
    ~ConsoleMute();
    ConsoleMute(const ConsoleMute&) = delete;
    ConsoleMute& operator=(const ConsoleMute&) = delete;
    [[nodiscard]] const std::deque<std::string>& lines() const noexcept { return *lines_; }

  private:
    std::shared_ptr<std::deque<std::string>> lines_;
    vdr::ConsoleSink previous_;
};

}  // namespace vdr::cli
