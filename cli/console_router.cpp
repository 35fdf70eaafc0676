#include "cli/console_router.hpp"

#include <cstdio>

#include "cli/progress_line.hpp"

namespace vdr::cli {

vdr::ConsoleLineSink operation_console(bool forward, ProgressLine* progress) {
    if (!forward) return [](std::string_view) {};
    return [progress](std::string_view line) {
        if (progress) progress->suspend();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (progress) progress->resume();
    };
}

ConsoleMute::ConsoleMute() : previous_(vdr::set_console_sink([](std::string_view) {})) {}

ConsoleMute::~ConsoleMute() {
    vdr::set_console_sink(std::move(previous_));
}

std::unique_ptr<vdr::BackupCore> make_engine(bool quiet) {
    if (!quiet) return std::make_unique<vdr::BackupCore>();
    ConsoleMute mute;
    return std::make_unique<vdr::BackupCore>();
}

}  // namespace vdr::cli
