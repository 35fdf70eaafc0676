// Runs the built veldran-cli as a child process: its own session (so no
// controlling terminal), standard input from /dev/null, a controlled
// environment, standard output and error captured.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vdr::test {

// Closes `fd` when open and marks it closed (-1).
void close_fd(int& fd);

struct CliRun {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;      // the signal that ended it, else 0
    std::string out;
    std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The working folder of children started without one: a private folder that
// lives as long as the test program, so that no run leaves a history file in
// the folder the tests were started from.
[[nodiscard]] const std::string& scratch_folder();

// A terminal for the child: `slave` becomes its controlling terminal, and its
// standard error and standard input too when asked.
struct ChildTerminal {
    int slave = -1;
    bool stderr_on_terminal = false;
    bool stdin_on_terminal = false;
};

class CliProcess {
  public:
    // Starts the tool with args; env is added to a minimal environment
    // (PATH, LANG, TMPDIR); cwd empty means scratch_folder(). Without a
    // terminal the child has none (its own session). Standard input is
    // /dev/null, or `input` (at most a pipe's capacity) when given.
    CliProcess(const std::vector<std::string>& args, const EnvList& env = {},
               const std::string& cwd = {}, std::optional<ChildTerminal> terminal = {},
               const std::optional<std::string>& input = {});
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    [[nodiscard]] int pid() const noexcept { return pid_; }
    // Whether the child has ended (it stays unreaped until wait()).
    [[nodiscard]] bool ended() const;
    // Reads both outputs to their end and reaps the child. `also`, when
    // given, is called whenever `also_fd` has something to read meanwhile.
    CliRun wait(int also_fd = -1, const std::function<void()>& also = {});

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
};

// Starts and waits.
[[nodiscard]] CliRun run_cli(const std::vector<std::string>& args, const EnvList& env = {},
                             const std::string& cwd = {});

// Starts with `input` on standard input, and waits.
[[nodiscard]] CliRun run_cli_with_input(const std::vector<std::string>& args,
                                        const std::string& input, const EnvList& env = {},
                                        const std::string& cwd = {});

// Both outputs, for failure messages.
[[nodiscard]] std::string describe(const CliRun& r);

}  // namespace vdr::test
