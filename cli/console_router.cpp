/*
 * Builds the sinks that print or drop the engine's console lines, and swaps the process-wide sink
 * while a quiet engine is being constructed.
 */
#include "cli/console_router.hpp"

#include <cstdio>

#include "cli/progress_line.hpp"

namespace vdr::cli {

vdr::ConsoleLineSink operation_console(bool forward, ProgressLine* progress, bool to_stderr) {
    if (!forward) return [](std::string_view) {};
    return [progress, to_stderr](std::string_view line) {
        std::FILE* const out = to_stderr ? stderr : stdout;
        if (progress) progress->suspend();
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
        if (progress) progress->resume();
    };
}

// Setting the empty sink hands back the one it replaces, which the destructor restores; nested
// guards must therefore end in reverse order.
ConsoleMute::ConsoleMute() : previous_(vdr::set_default_console([](std::string_view) {})) {}

ConsoleMute::~ConsoleMute() {
    (void)vdr::set_default_console(std::move(previous_));
}

std::unique_ptr<vdr::BackupCore> make_engine(bool quiet) {
    if (!quiet) return std::make_unique<vdr::BackupCore>();
    // Lives until the engine is built, so only its construction is silenced.
    ConsoleMute mute;
    return std::make_unique<vdr::BackupCore>();
}

}  // namespace vdr::cli
