#include "cli/command_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "backup_core/backup_core.hpp"
#include "backup_core/container_header.hpp"
#include "backup_core/paths.hpp"
#include "cli/messages.hpp"

namespace vdr::cli {

bool progress_wanted(bool quiet) noexcept {
    return !quiet && isatty(STDERR_FILENO) == 1;
}

std::optional<std::string> explain_authentication_failure(vdr::BackupCore& core,
                                                          const std::string& container,
                                                          std::string_view password) {
    try {
        auto header = vdr::read_container_header(vdr::abs_normalize(container));
        if (!header || !header->is_stream()) return std::nullopt;
        const vdr::AuthDiagnosis d = core.diagnose_authentication(container, password);
        const bool telling = d.kind == vdr::AuthDiagnosis::Kind::WrongPassword ||
                             d.kind == vdr::AuthDiagnosis::Kind::DamagedFrames;
        if (!telling || d.message.empty()) return std::nullopt;
        return lower_first(d.message);
    } catch (...) {
        return std::nullopt;
    }
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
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
