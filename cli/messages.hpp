// The tool's own texts: help, version, and how failures are worded.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vdr::cli {

inline constexpr std::string_view PROGRAM = "veldran-cli";

// Exit status of an operation that succeeded but left something undone
// (files it could not read, a history it could not save).
inline constexpr int EXIT_INCOMPLETE = 3;

[[nodiscard]] std::string help_text();
[[nodiscard]] std::string version_text();

// One line on standard error (a newline is added).
void say(std::string_view line);

// "veldran-cli : {message}" and a hint; returns exit status 2.
int usage_failure(std::string_view message);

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
