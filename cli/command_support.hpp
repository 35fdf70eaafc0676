// Pieces the commands share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vdr {
class BackupCore;
}

namespace vdr::cli {

// Whether the progress line may be drawn: not --quiet, standard error a terminal.
[[nodiscard]] bool progress_wanted(bool quiet) noexcept;

// Text safe to show on a terminal: control characters become "?".
[[nodiscard]] std::string printable(std::string_view text);

// A JSON value as text: strings as they are, other values in JSON form.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value);

// Local "YYYY-MM-DD HH:MM:SS" of seconds since 1970.
[[nodiscard]] std::string local_date_time(std::int64_t epoch_seconds);

// Removes one trailing "." from an engine message.
[[nodiscard]] std::string without_final_period(std::string text);

// Writes text to standard output as it is.
void print_out(std::string_view text);

}  // namespace vdr::cli
