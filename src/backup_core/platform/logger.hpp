// Optional logging facility of the engine. Without one, the log hooks do nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vdr {

class Logger {
  public:
    virtual ~Logger() = default;
    virtual void info(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
    // message plus the description of the failure being handled.
    virtual void exception(std::string_view message, std::string_view failure) = 0;
};

// Returns the logger of a channel, or null. A front end may install a factory;
// by default there is none and the engine stays silent.
using LoggerFactory = std::shared_ptr<Logger> (*)(std::string_view channel);
void set_logger_factory(LoggerFactory factory) noexcept;
[[nodiscard]] std::shared_ptr<Logger> setup_logging(std::string_view channel);

}  // namespace vdr
