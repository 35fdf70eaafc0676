// Runs the built veldran-cli with a pseudo-terminal as its controlling
// terminal, so that a test can answer its password prompts. Standard output
// goes to a pipe; standard error to a pipe or to the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_runner.hpp"

namespace vdr::test {

class TerminalCliProcess {
  public:
    TerminalCliProcess(const std::vector<std::string>& args, const EnvList& env,
                       bool stderr_on_terminal = false, bool stdin_on_terminal = false);
    ~TerminalCliProcess();
    TerminalCliProcess(const TerminalCliProcess&) = delete;
    TerminalCliProcess& operator=(const TerminalCliProcess&) = delete;

    [[nodiscard]] int pid() const noexcept { return process_.pid(); }
    // Reads the terminal until marker has appeared after what was already
    // consumed; false when the child went away first (30 s safety limit).
    bool wait_for(std::string_view marker);
    // Types text on the terminal's keyboard side.
    void type(std::string_view text);
    // Whether the terminal echoes input right now.
    [[nodiscard]] bool echo_on() const;
    // Everything the child wrote on the terminal so far.
    [[nodiscard]] const std::string& transcript() const noexcept { return transcript_; }
    CliRun wait();

  private:
    // The pseudo-terminal, opened before the child starts and closed after it is gone.
    struct Terminal {
        Terminal();
        ~Terminal();
        Terminal(const Terminal&) = delete;
        Terminal& operator=(const Terminal&) = delete;
        int master = -1;
        int slave = -1;  // kept open to read the terminal's settings
    };
    void drain_terminal(int timeout_ms);
    Terminal terminal_;
    CliProcess process_;
    std::string transcript_;
    std::size_t consumed_ = 0;
};

}  // namespace vdr::test
