/*
 * Small stateless helpers that turn raw text, JSON values and timestamps into displayable strings,
 * decide whether progress may be drawn, and write finished text without adding a newline or
 * flushing.
 */
#include "cli/command_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cli/messages.hpp"
#include "veldran/backup_core.hpp"

namespace vdr::cli {

bool progress_wanted(bool quiet) noexcept {
    return !quiet && isatty(STDERR_FILENO) == 1;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // accented letters would become "?".
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    // -1 keeps the dump on one line; replace substitutes invalid UTF-8, where the default handler
    // would throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string local_date_time(std::int64_t epoch_seconds) {
    const auto t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string without_final_period(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace vdr::cli
