// Clean-up on SIGINT, SIGTERM, SIGHUP and SIGQUIT: the terminal gets its echo
// back, a half-written container's ".tmp" file is removed, a progress line is
// ended; then the signal takes its default course.
#pragma once

#include <sys/types.h>

#include <string>

#include "veldran/api.hpp"

struct termios;

namespace vdr::cli {

void install_signal_cleanup() noexcept;

// Terminal settings to put back on fd if a signal ends the process.
void restore_terminal_on_signal(int fd, const termios& settings) noexcept;
void forget_terminal() noexcept;

// File to delete if a signal ends the process, provided its name still leads
// to that file (device and inode), so that another writer's file that took
// the name is left alone. Longer paths are not registered.
void remove_file_on_signal(const std::string& path, dev_t dev, ino_t ino) noexcept;
void forget_file() noexcept;

// While it lives, SIGINT and SIGTERM cancel `token` (the operation then
// cleans up and ends) instead of ending the process at once; a second signal
// takes its default course.
class CancelOnSignal {
  public:
    explicit CancelOnSignal(const vdr::CancellationToken& token) noexcept;
    ~CancelOnSignal();
    CancelOnSignal(const CancelOnSignal&) = delete;
    CancelOnSignal& operator=(const CancelOnSignal&) = delete;
    // 128 plus the signal that cancelled, as a shell reports it; 1 without one.
    [[nodiscard]] int exit_status() const noexcept;
};

// Whether standard error holds an unfinished line.
void progress_line_open(bool open) noexcept;

}  // namespace vdr::cli
