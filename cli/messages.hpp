// The tool's own texts: help, version, and how failures are worded.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vdr::cli {

inline constexpr std::string_view PROGRAM = "veldran-cli";

// Exit status of an operation that succeeded but left something undone
// (files it could not read, a history it could not save).
inline constexpr int EXIT_INCOMPLETE = 3;

// The help of the whole tool (see usage.hpp for a command's own).
[[nodiscard]] std::string help_text();

// Below this many PBKDF2 iterations, a new backup's key is cheap to guess at.
inline constexpr std::int64_t WEAK_ITERATIONS = 100000;
// The warning for a weak --iterations value, absent when there is nothing to say.
[[nodiscard]] std::optional<std::string> weak_iterations_warning(std::optional<std::int64_t> n);
// Says it on standard error, --quiet or not: a warning is not progress.
void warn_weak_iterations(std::optional<std::int64_t> n);
[[nodiscard]] std::string version_text();

// One line on standard error (a newline is added).
void say(std::string_view line);

// "veldran-cli : {message}" and a hint to the help of `command` (the whole
// tool's when empty); returns exit status 2.
int usage_failure(std::string_view message, std::string_view command = {});

// "Échec de la {operation} : {cause} ({reason})"; returns exit status 1.
int operation_failure(std::string_view operation, std::string_view cause, std::string_view reason);

// An error raised by the engine: its message, its kind as reason; returns 1.
int exception_failure(std::string_view operation, const std::exception& e);

// "{message} ({reason})", for the tool's own refusals; returns 1.
int refusal(std::string_view message, std::string_view reason);

// French wording of a verification reason word.
[[nodiscard]] std::string verify_reason_text(std::string_view reason);

// The message with its first letter in lower case (ASCII letters only), to
// follow a colon.
[[nodiscard]] std::string lower_first(std::string_view message);

}  // namespace vdr::cli
