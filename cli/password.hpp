// Where a password comes from: --password-file, then VDR_PASSWORD, then the
// terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/secret.hpp"

namespace vdr::cli {

inline constexpr std::size_t MIN_PASSWORD_CHARACTERS = 12;
inline constexpr std::string_view PASSWORD_TOO_SHORT =
    "Le mot de passe doit contenir au moins 12 caractères";

struct PasswordRequest {
    std::optional<std::string> password_file;
    bool for_new_backup = false;  // confirm at the terminal, and at least 12 characters
};

// Throws UsageError when no source is available (no file, no variable, no
// terminal) and CliFailure for an unreadable file, an entry cut short, a
// confirmation that differs, or a password too short for a new backup.
[[nodiscard]] Secret obtain_password(const PasswordRequest& request);

// First line of a password file, without its line break ("\n" or "\r\n").
// Throws CliFailure when the file cannot be read.
[[nodiscard]] Secret read_password_file(const std::string& path);

// The first line of some text, without "\n" or "\r\n".
[[nodiscard]] Secret first_line_of(std::string_view text);

}  // namespace vdr::cli
