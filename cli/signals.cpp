#include "cli/signals.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace vdr::cli {
namespace {

// Everything the handler reads is written before its flag is raised, with a
// signal fence in between, so the handler never sees half a value.
termios g_terminal{};
volatile std::sig_atomic_t g_terminal_fd = -1;

constexpr std::size_t PATH_CAPACITY = 4096;
char g_file[PATH_CAPACITY] = {};
dev_t g_file_dev = 0;
ino_t g_file_ino = 0;
volatile std::sig_atomic_t g_file_set = 0;

volatile std::sig_atomic_t g_line_open = 0;

const vdr::CancellationToken* volatile g_cancel_token = nullptr;
volatile std::sig_atomic_t g_cancel_signal = 0;

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void on_signal(int sig) {
    const int saved_errno = errno;
    if ((sig == SIGINT || sig == SIGTERM) && g_cancel_token != nullptr && g_cancel_signal == 0) {
        // A lock-free flag: the operation sees it at its next check.
        g_cancel_signal = sig;
        g_cancel_token->cancel();
        errno = saved_errno;
        return;
    }
    if (g_terminal_fd >= 0) (void)tcsetattr(g_terminal_fd, TCSANOW, &g_terminal);
    if (g_file_set) {
        struct stat st {};
        if (lstat(g_file, &st) == 0 && st.st_dev == g_file_dev && st.st_ino == g_file_ino)
            (void)unlink(g_file);
    }
    if (g_line_open) (void)!write(STDERR_FILENO, "\n", 1);
    errno = saved_errno;
    // SA_RESETHAND put the default action back; the signal is blocked while
    // this handler runs and is delivered again as soon as it returns.
    (void)raise(sig);
}

}  // namespace

void install_signal_cleanup() noexcept {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : SIGNALS) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESETHAND;
    for (int s : SIGNALS) {
        struct sigaction old {};
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        (void)sigaction(s, &sa, nullptr);
    }
}

void restore_terminal_on_signal(int fd, const termios& settings) noexcept {
    g_terminal_fd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_terminal = settings;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_terminal_fd = fd;
}

void forget_terminal() noexcept {
    g_terminal_fd = -1;
}

void remove_file_on_signal(const std::string& path, dev_t dev, ino_t ino) noexcept {
    g_file_set = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.empty() || path.size() >= PATH_CAPACITY) return;
    std::memcpy(g_file, path.c_str(), path.size() + 1);
    g_file_dev = dev;
    g_file_ino = ino;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_file_set = 1;
}

void forget_file() noexcept {
    g_file_set = 0;
}

CancelOnSignal::CancelOnSignal(const vdr::CancellationToken& token) noexcept {
    g_cancel_signal = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_cancel_token = &token;
}

CancelOnSignal::~CancelOnSignal() {
    g_cancel_token = nullptr;
}

int CancelOnSignal::exit_status() const noexcept {
    return g_cancel_signal != 0 ? 128 + g_cancel_signal : 1;
}

void progress_line_open(bool open) noexcept {
    g_line_open = open ? 1 : 0;
}

}  // namespace vdr::cli
