// Where a password comes from: --password-file, then VDR_PASSWORD, then the
// terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/failure.hpp"
#include "cli/secret.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {

inline constexpr std::string_view PASSWORD_TOO_SHORT =
    "Le mot de passe doit contenir au moins 12 caractères";
inline constexpr std::string_view PASSWORD_MISMATCH = "Les mots de passe ne correspondent pas";

// Entries a person gets at the terminal before the tool gives up.
inline constexpr int PASSWORD_ATTEMPTS = 3;

// Every entry at the terminal was refused (exit status 2).
class PasswordAttemptsExhausted : public CliFailure {
  public:
    explicit PasswordAttemptsExhausted(std::string_view last_refusal)
        : CliFailure(std::string(last_refusal) + " : trois saisies refusées, rien n'a été modifié",
                     "password_attempts_exhausted") {}
};

struct PasswordRequest {
    std::optional<std::string> password_file;
    bool for_new_backup = false;  // confirm at the terminal, and at least 12 characters
};

// "--password-file -" with standard input on a terminal is the masked entry
// at the terminal, never a line read with echo on.
// Throws UsageError when no source is available (no file, no variable, no
// terminal) and CliFailure for an unreadable file, an entry cut short, or a
// password too short for a new backup. At the terminal, an entry too short or
// a confirmation that differs is asked again; after PASSWORD_ATTEMPTS refused
// entries, PasswordAttemptsExhausted.
[[nodiscard]] Secret obtain_password(const PasswordRequest& request);

// First line of a password file, without its line break ("\n" or "\r\n");
// "-" reads standard input. Throws CliFailure when the file cannot be read.
[[nodiscard]] Secret read_password_file(const std::string& path);

// The first line read from fd, as read_password_file does; shown_name names
// the source in error messages.
[[nodiscard]] Secret read_first_line(int fd, const std::string& shown_name);

// The first line of some text, without "\n" or "\r\n".
[[nodiscard]] Secret first_line_of(std::string_view text);

}  // namespace vdr::cli
