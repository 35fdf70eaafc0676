/*
 * Obtains a password from a file, standard input, the environment or the terminal, and hands it on
 * as a Secret. obtain_password picks the source: the requested file first, then VDR_PASSWORD, then
 * the prompt. Files and standard input go through read_first_line, which limits the length and
 * wipes its buffers before it returns or reports a failure. A new backup's password must reach the
 * minimum length whatever its source.
 */
#include "cli/password.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "cli/args.hpp"
#include "cli/failure.hpp"
#include "cli/terminal_write.hpp"
#include "cli/tty_prompt.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

// A password line longer than this is not a password file.
constexpr std::size_t MAX_LINE = std::size_t{64} * 1024;

// err is taken at the call, before building the message can change errno.
[[noreturn]] void unreadable(const std::string& path, int err) {
    throw CliFailure(
        vdr::system_failure_message("Impossible de lire le fichier de mot de passe " + path, err),
        "password_file_unreadable");
}

// "abc\r\n" gives "abc", but "abc\r" with no newline keeps its \r as part of the password.
// Anything after the first newline is ignored.
std::string_view strip_line(std::string_view text) noexcept {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// One entry at the terminal, and for a new backup its length and a matching
// confirmation, asked again until PASSWORD_ATTEMPTS entries were refused.
// Absent without a terminal.
std::optional<Secret> ask_at_terminal(bool for_new_backup) {
    for (int attempt = 1;; ++attempt) {
        auto entered = prompt_on_terminal("Mot de passe : ");
        // Opening an existing container takes one entry with no length test; an absent entry goes
        // back to the caller, which reports the missing terminal.
        if (!entered || !for_new_backup) return entered;
        std::string_view refusal;
        if (entered->characters() < MIN_PASSWORD_CHARACTERS) {
            refusal = PASSWORD_TOO_SHORT;
        } else {
            auto confirmation = prompt_on_terminal("Confirmez le mot de passe : ");
            // The terminal has already answered once, so an absent confirmation means the entry
            // was cut short, not that there is no terminal.
            if (!confirmation)
                throw CliFailure("Saisie du mot de passe interrompue", "password_input_closed");
            if (entered->equals(*confirmation)) return entered;
            refusal = PASSWORD_MISMATCH;
        }
        // Tested before the notice, so attempt + 1 never goes past PASSWORD_ATTEMPTS; the first
        // refusal announces attempt 2.
        if (attempt >= PASSWORD_ATTEMPTS) throw PasswordAttemptsExhausted(refusal);
        tell_terminal(std::string(refusal) + " ; nouvel essai (" + std::to_string(attempt + 1) +
                      " sur " + std::to_string(PASSWORD_ATTEMPTS) + ").\n");
    }
}

}  // namespace

Secret first_line_of(std::string_view text) {
    std::string line(strip_line(text));
    return Secret(line);
}

Secret read_password_file(const std::string& path) {
    if (path == "-") return read_first_line(STDIN_FILENO, "(entrée standard)");
    // Only a descriptor opened here is owned and closed; standard input, used for "-", is left
    // open.
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) unreadable(path, errno);
    return read_first_line(fd.get(), path);
}

Secret read_first_line(int fd, const std::string& path) {
    std::string buffer;
    buffer.reserve(MAX_LINE + 1);  // never reallocated: no copy left in freed memory
    std::array<char, 4096> chunk{};
    bool have_line = false;
    int error = 0;
    while (!have_line && buffer.size() < MAX_LINE) {
        // Reading no more than the room left keeps buffer within its reserved capacity, on which
        // the promise of no reallocation rests.
        const std::size_t want = std::min(chunk.size(), MAX_LINE - buffer.size());
        const ssize_t n = ::read(fd, chunk.data(), want);
        // A read interrupted by a signal is tried again, not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            // Leaves the loop instead of throwing here, so that chunk and buffer are wiped first.
            break;
        }
        if (n == 0) break;
        const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        // Searching the new chunk is enough: a newline in an earlier one would have ended the
        // loop.
        have_line = got.find('\n') != std::string_view::npos;
        buffer.append(got);
    }
    vdr::wipe_secret(chunk.data(), chunk.size());
    if (error != 0) {
        vdr::wipe_secret(buffer);
        unreadable(path, error);
    }
    // 65536 bytes without a newline are refused, even if the input ends right there. A shorter
    // last line without a newline is accepted.
    if (!have_line && buffer.size() >= MAX_LINE) {
        vdr::wipe_secret(buffer);
        throw CliFailure("Fichier de mot de passe " + path + " : première ligne trop longue",
                         "password_file_unreadable");
    }
    Secret out = first_line_of(buffer);
    vdr::wipe_secret(buffer);
    return out;
}

Secret obtain_password(const PasswordRequest& request) {
    Secret password;
    // "-" on a terminal is a person typing: the masked entry, not an echoed line.
    const bool typed = request.password_file == "-" && isatty(STDIN_FILENO) == 1;
    if (request.password_file && !typed) {
        password = read_password_file(*request.password_file);
    } else if (const char* env = typed ? nullptr : std::getenv("VDR_PASSWORD"); env != nullptr) {
        std::string copy(env);
        password = Secret(copy);
    } else {
        auto entered = ask_at_terminal(request.for_new_backup);
        if (!entered) {
            throw UsageError(
                "aucun mot de passe : utilisez --password-file FICHIER ou la variable "
                "VDR_PASSWORD (pas de terminal pour le demander)");
        }
        password = std::move(*entered);
    }
    // The prompt has already checked this; passwords from a file or the environment are checked
    // only here.
    if (request.for_new_backup && password.characters() < MIN_PASSWORD_CHARACTERS)
        throw CliFailure(std::string(PASSWORD_TOO_SHORT), "password_too_short");
    return password;
}

}  // namespace vdr::cli
