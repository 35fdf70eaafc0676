// A refusal of the tool itself (exit status 1): a French message and a reason
// word, printed as "{message} ({reason})".
#pragma once

#include <stdexcept>
#include <string>

namespace vdr::cli {

class CliFailure : public std::runtime_error {
  public:
    CliFailure(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}
    [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  private:
    std::string reason_;
};

}  // namespace vdr::cli
