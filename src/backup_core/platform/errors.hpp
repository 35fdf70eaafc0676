// Error types of the engine. Each class carries a short kind name that the
// console lines print ("ERROR ERREUR BACKUP: {kind}: {message}").
#pragma once

#include <stdexcept>
#include <string>

namespace vdr {

class VdrError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    [[nodiscard]] virtual const char* kind() const noexcept = 0;
};

// The macro's argument is a class name, which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VDR_DECLARE_ERROR(Name)                                                    \
    class Name : public VdrError {                                                 \
      public:                                                                      \
        using VdrError::VdrError;                                                  \
        [[nodiscard]] const char* kind() const noexcept override { return #Name; } \
    }
// NOLINTEND(bugprone-macro-parentheses)

// A value is malformed: frame lengths, unsafe archive members, bad paths.
VDR_DECLARE_ERROR(ValueError);
// An AES-GCM tag did not match: wrong password or altered data.
VDR_DECLARE_ERROR(AuthenticationError);
// A source path, pattern or file does not exist.
VDR_DECLARE_ERROR(NotFoundError);
// The destination guard refused a destination.
VDR_DECLARE_ERROR(StorageGuardError);
// A file-system or device failure (message already in French where it matters).
VDR_DECLARE_ERROR(IoError);
// The tar layer failed (libarchive message).
VDR_DECLARE_ERROR(ArchiveError);
// The crypto library refused an operation.
VDR_DECLARE_ERROR(CryptoError);
// The header would exceed what a reader accepts, or another hard limit.
VDR_DECLARE_ERROR(LimitError);
// A temporary file cannot be taken: another writer holds it, or what stands
// at its name is not a plain file of this user (message in French).
VDR_DECLARE_ERROR(TempFileConflictError);
// A file that must not replace anything found its name taken (message in French).
VDR_DECLARE_ERROR(DestinationExistsError);
// The operation was cancelled through its token.
VDR_DECLARE_ERROR(CancelledError);

#undef VDR_DECLARE_ERROR

// Kind name of any exception: ours carry one; standard ones map to a generic name.
[[nodiscard]] std::string error_kind(const std::exception& e);

// "{what}: {description} [errno N]", the description in French for the cases
// a user must understand (disk full, read-only, permission).
[[nodiscard]] std::string errno_message(const std::string& what, int err);

// Builds an IoError from errno with a French description for the cases a user
// must understand (disk full, read-only, permission).
[[noreturn]] void throw_errno(const std::string& what, int err);

}  // namespace vdr
