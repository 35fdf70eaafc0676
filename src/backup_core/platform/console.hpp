// The engine's console: every line the engine prints goes through one sink,
// standard output by default, so that front ends can route or silence it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vdr {

using ConsoleSink = std::function<void(std::string_view line)>;

// Prints one line (a newline is added). Thread-safe. Control characters (C0,
// DEL, C1) are written as "\x1b"-style escapes, and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) as "\u202e"-style ones, so that a name read from an archive can
// never drive the terminal or reorder what it shows.
void console_line(std::string_view line);

// The escaping console_line applies.
[[nodiscard]] std::string escape_control_characters(std::string_view line);

// Replaces the sink; an empty function restores standard output. Returns the previous sink.
ConsoleSink set_console_sink(ConsoleSink sink);

// This thread's own sink, which takes this thread's lines instead of the
// process-wide one while set (null: none). The caller keeps it alive; returns
// the previous one.
const ConsoleSink* set_thread_console_sink(const ConsoleSink* sink) noexcept;

// Collects the lines printed while it lives (tests, front ends).
class ScopedConsoleCapture {
  public:
    ScopedConsoleCapture();
    ~ScopedConsoleCapture();
    ScopedConsoleCapture(const ScopedConsoleCapture&) = delete;
    ScopedConsoleCapture& operator=(const ScopedConsoleCapture&) = delete;
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] std::string text() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    ConsoleSink previous_;
};

}  // namespace vdr
