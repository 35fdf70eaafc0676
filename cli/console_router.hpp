// Where the engine's console lines go while a command runs: standard output,
// or nowhere with --quiet.
#pragma once

#include <memory>

#include "veldran/api.hpp"
#include "veldran/backup_core.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {

class ProgressLine;

// The console of one engine operation. forward: its lines on standard output
// (standard error with to_stderr, when standard output carries JSON);
// progress: erased around each printed line so the two do not mix on a shared
// terminal (may be null; must outlive the operation).
[[nodiscard]] vdr::ConsoleLineSink operation_console(bool forward, ProgressLine* progress,
                                                     bool to_stderr = false);

// Silences the process-wide console for its lifetime (calls outside an
// operation: the guard asked ahead, the history store's loading line).
class ConsoleMute {
  public:
    ConsoleMute();
    ~ConsoleMute();
    ConsoleMute(const ConsoleMute&) = delete;
    ConsoleMute& operator=(const ConsoleMute&) = delete;

  private:
    vdr::ConsoleLineSink previous_;
};

// An engine whose history store prints its loading line on standard output,
// or nowhere when quiet.
[[nodiscard]] std::unique_ptr<vdr::BackupCore> make_engine(bool quiet);

}  // namespace vdr::cli
