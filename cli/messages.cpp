/*
 * Words the tool's messages and ties each kind of failure to an exit status: 2 for wrong usage, 1
 * for a failed operation or a refusal. The failure functions write through say and return the
 * status, so a caller can report and return in one statement. The remaining functions build
 * strings, except warn_weak_iterations, which prints its text when there is one.
 */
#include "cli/messages.hpp"

#include <cstdio>

#include "cli/usage.hpp"
#include "veldran/front_end.hpp"

#ifndef VDR_CLI_VERSION
// Used only when the build does not define the macro itself.
#define VDR_CLI_VERSION "0.1.0"
#endif

namespace vdr::cli {

std::string help_text() {
    return general_help();
}

std::optional<std::string> weak_iterations_warning(std::optional<std::int64_t> n) {
    // The limit itself passes: 99999 gives the warning, 100000 does not. Without the option there
    // is nothing to warn about.
    if (!n || *n >= WEAK_ITERATIONS) return std::nullopt;
    return "Avertissement : --iterations " + std::to_string(*n) + " est inférieur à " +
           std::to_string(WEAK_ITERATIONS) +
           " ; la clé de cette sauvegarde se devine plus vite par force brute (défaut " +
           std::to_string(vdr::DEFAULT_KDF_ITERATIONS) + ")";
}

void warn_weak_iterations(std::optional<std::int64_t> n) {
    if (auto warning = weak_iterations_warning(n)) say(*warning);
}

std::string version_text() {
    return std::string(PROGRAM) + " " + VDR_CLI_VERSION;
}

void say(std::string_view line) {
    // Written by length, because a string_view need not end in a null byte.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

int usage_failure(std::string_view message, std::string_view command) {
    say(std::string(PROGRAM) + " : " + std::string(message));
    // "help" is treated like no command, else the hint would read "veldran-cli help --help".
    const std::string help = command.empty() || command == "help"
                                 ? std::string(PROGRAM) + " --help"
                                 : std::string(PROGRAM) + " " + std::string(command) + " --help";
    say("Essayez « " + help + " » pour l'aide.");
    return 2;
}

int operation_failure(std::string_view operation, std::string_view cause, std::string_view reason) {
    say("Échec de la " + std::string(operation) + " : " + std::string(cause) + " (" +
        std::string(reason) + ")");
    return 1;
}

int exception_failure(std::string_view operation, const std::exception& e) {
    return operation_failure(operation, e.what(), vdr::failure_kind(e));
}

int refusal(std::string_view message, std::string_view reason) {
    say(std::string(message) + " (" + std::string(reason) + ")");
    return 1;
}

std::string verify_reason_text(std::string_view reason) {
    if (reason == "file_not_found") return "fichier introuvable";
    if (reason == "empty_password") return "mot de passe vide";
    if (reason == "unrecognized_format_or_bad_header")
        return "format non reconnu ou en-tête illisible";
    if (reason == "header_missing_crypto_params")
        return "paramètres de chiffrement absents ou illisibles dans l'en-tête";
    if (reason == "auth_failed") return "mot de passe incorrect (ou en-tête modifié)";
    if (reason == "exception") return "erreur pendant la lecture du conteneur";
    if (reason == "error") return "conteneur sans données chiffrées";
    // An unlisted word still gets a sentence; conclude prints the word itself after it.
    return "le conteneur ne se vérifie pas";
}

std::string lower_first(std::string_view message) {
    std::string out(message);
    // A message that starts with "É" stays as it is: its first byte is part of a UTF-8 sequence
    // and lies outside A to Z.
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

}  // namespace vdr::cli
