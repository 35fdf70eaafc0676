/*
 * Tracks the operation running on the current thread and records in its facts why it failed and
 * which folders were skipped. A scope object makes an operation current for its lifetime; the
 * recording functions write to that operation and do nothing when there is none. The first failure
 * recorded wins, so a precise cause noted deep in the call chain is not replaced by a general one
 * noted later. Exceptions are turned into the same error record by type, and in some cases by
 * their text.
 */
#include "backup_core/operations/operation_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "backup_core/archive/tar_reader.hpp"
#include "backup_core/operations/guard.hpp"
#include "backup_core/platform/errors.hpp"

namespace vdr::internal {

namespace {

// A new thread starts with null here, so what it notes is lost unless it installs a
// ScopedOperation of its own. The pointer does not own the scope.
thread_local OperationScope* t_operation = nullptr;

// "... [errno N]" as throw_errno writes it.
int errno_in(std::string_view text) {
    // The last marker is used because a path quoted earlier in the text could contain the same
    // characters. Parsing stops at the first non-digit: "[errno 28]" gives 28. No digits, or a
    // number too large for int, gives 0.
    const auto at = text.rfind("[errno ");
    if (at == std::string_view::npos) return 0;
    const std::string_view digits = text.substr(at + 7);
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() ? value : 0;
}

// The first absolute path in a system failure's text, up to its description.
std::string path_in(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return {};
    // In a text such as "open: /a/b.orxh: No space left" the result runs from the first slash to
    // the last ": " and is "/a/b.orxh". When no ": " follows the slash, the rest of the text is
    // taken.
    const auto end = text.rfind(": ");
    if (end == std::string_view::npos || end < slash) return std::string(text.substr(slash));
    return std::string(text.substr(slash, end - slash));
}

}  // namespace

OperationScope* current_operation() noexcept {
    return t_operation;
}

// The previous operation and console sink are remembered so that operations can nest. Addresses
// inside the scope are kept, so the scope must outlive this object.
ScopedOperation::ScopedOperation(OperationScope& scope)
    : previous_(t_operation),
      previous_console_(set_thread_console_sink(scope.console ? &scope.console : nullptr)),
      cancellation_(scope.cancel) {
    t_operation = &scope;
}

// Puts back what was current before, which is right only if nested objects end in reverse order of
// creation and on the thread that created them.
ScopedOperation::~ScopedOperation() {
    t_operation = previous_;
    (void)set_thread_console_sink(previous_console_);
}

void note_failure(OperationError error) {
    OperationScope* op = t_operation;
    // Only the code marks the slot as taken: an error noted with the code None would leave it open
    // for the next one.
    if (op == nullptr || op->facts.error.code != ErrorCode::None) return;
    op->facts.error = std::move(error);
}

void set_failure_detail(std::string detail) {
    // Unlike note_failure, this replaces the detail even when a failure is already recorded, and
    // leaves its code and message alone.
    if (t_operation != nullptr) t_operation->facts.error.detail = std::move(detail);
}

void note_failure(ErrorCode code, std::string message, std::string detail) {
    OperationError e;
    e.code = code;
    e.message = std::move(message);
    e.detail = std::move(detail);
    note_failure(std::move(e));
}

// The exception is rethrown twice: first to read its kind as a std::exception, then to choose the
// code by type. A null pointer, or a thrown object that is no std::exception and has no handler of
// its own, keeps the Internal defaults set at the top.
OperationError classify_exception(const std::exception_ptr& ep) {
    OperationError out;
    out.code = ErrorCode::Internal;
    out.message = "Erreur interne";
    if (!ep) return out;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        out.kind = error_kind(e);
    } catch (...) {
    }
    // The first handler that fits wins, so a derived type must stand before its base. Moving a
    // general handler up would hide the specific ones below it.
    try {
        std::rethrow_exception(ep);
    } catch (const CancelledError& e) {
        out.code = ErrorCode::Cancelled;
        out.message = "Opération annulée";
        out.detail = error_kind(e) + " " + e.what();
    } catch (const AuthenticationError& e) {
        out.code = ErrorCode::WrongPassword;
        out.message = "Mot de passe incorrect (ou en-tête modifié)";
        out.detail = error_kind(e) + " " + e.what();
    } catch (const StorageGuardError& e) {
        const std::string_view what = e.what();
        out.code = ErrorCode::DestinationRefused;
        // "Backup blocked: volume not mounted -> USB" gives VolumeNotMounted with the path
        // "/Volumes/USB". Other refusals by the guard stay DestinationRefused and carry no path.
        if (what.starts_with(VOLUME_NOT_MOUNTED_REFUSAL)) {
            out.code = ErrorCode::VolumeNotMounted;
            out.path = "/Volumes/" + std::string(what.substr(VOLUME_NOT_MOUNTED_REFUSAL.size()));
        }
        out.message = e.what();
        out.detail = error_kind(e) + " " + e.what();
    } catch (const TempFileConflictError& e) {
        out.code = ErrorCode::DestinationRefused;
        out.message = e.what();
        out.detail = error_kind(e) + " " + e.what();
    } catch (const DestinationExistsError& e) {
        out.code = ErrorCode::ContainerExists;
        out.message = e.what();
        out.detail = error_kind(e) + " " + e.what();
    } catch (const NotFoundError& e) {
        out.code = ErrorCode::SourceNotFound;
        out.message = e.what();
        out.detail = error_kind(e) + " " + e.what();
    } catch (const IoError& e) {
        const std::string_view what = e.what();
        // The error number and the path are recovered from the message text, so both depend on its
        // wording; a text without them gives 0 and an empty path.
        out.sys_errno = errno_in(what);
        out.path = path_in(what);
        // An exhausted quota is reported like a full disk.
        out.code = (out.sys_errno == ENOSPC || out.sys_errno == EDQUOT) ? ErrorCode::DiskFull
                                                                        : ErrorCode::IoError;
        out.message = std::string(what);
        out.detail = error_kind(e) + " " + e.what();
    } catch (const ArchiveError& e) {
        const std::string_view what = e.what();
        // The whole text must equal the shared constant; a message with anything added is classed
        // as InvalidArchive.
        const bool cut = what == kTruncatedArchive;
        out.code = cut ? ErrorCode::Truncated : ErrorCode::InvalidArchive;
        out.message = cut ? "Conteneur tronqué : la fin de l'archive manque"
                          : "Archive illisible : " + std::string(what);
        out.detail = error_kind(e) + " " + e.what();
    } catch (const ValueError& e) {
        const std::string_view what = e.what();
        out.detail = error_kind(e) + " " + e.what();
        // These errors are told apart by text alone, so rewording them where they are thrown would
        // turn them into InvalidArchive. The order matters too: a text that starts with
        // "invalid_v2_chunk_length:" but also contains ":remaining:" counts as truncated.
        if (what == "truncated_v2_chunk" || what.find(":remaining:") != std::string_view::npos) {
            out.code = ErrorCode::Truncated;
            out.message = "Conteneur tronqué : la dernière trame est incomplète";
        } else if (what.starts_with("invalid_v2_chunk_length:")) {
            out.code = ErrorCode::DamagedFrame;
            out.message = "Conteneur endommagé : longueur de trame invalide";
        } else {
            out.code = ErrorCode::InvalidArchive;
            out.message = "Archive refusée : " + std::string(what);
        }
    } catch (const std::exception& e) {
        // The code is still Internal from the defaults; only the message and detail become more
        // precise.
        out.message = std::string("Erreur interne : ") + e.what();
        out.detail = error_kind(e) + " " + e.what();
    } catch (...) {
    }
    return out;
}

void note_exception(const std::exception_ptr& e) {
    // Without a current operation the result would be discarded, so the rethrows are spared.
    if (t_operation == nullptr) return;
    note_failure(classify_exception(e));
}

void note_excluded_folder(const std::string& path) {
    OperationScope* op = t_operation;
    if (op == nullptr) return;
    auto& v = op->facts.excluded_folders;
    // The linear search keeps the folders in the order first met, with no duplicates, when the
    // same one is noted again.
    if (std::find(v.begin(), v.end(), path) == v.end()) v.push_back(path);
}

void note_unreadable_folder(const std::string& path) {
    OperationScope* op = t_operation;
    if (op == nullptr) return;
    auto& v = op->facts.folders_not_read;
    if (std::find(v.begin(), v.end(), path) == v.end()) v.push_back(path);
}

// Tells a wrong password from damage. A second frame that opens shows that the key is right, so
// frame 0 itself is damaged; a failure at a later index is classed the same way. With index 0 and
// no second frame the two cases cannot be separated, and the combined code is used. Otherwise the
// password is blamed.
void note_authentication_failure(std::uint64_t index, SecondFrame second) {
    if (index > 0 || second == SecondFrame::Opens) {
        OperationError e;
        e.code = ErrorCode::DamagedFrame;
        // The index is kept as a field as well as in the message, so that callers need not parse
        // the text.
        e.frame_index = index;
        e.message =
            "Conteneur endommagé : la trame " + std::to_string(index) + " ne s'authentifie pas";
        e.detail = "AuthenticationError InvalidTag";
        note_failure(std::move(e));
        return;
    }
    if (second == SecondFrame::Missing) {
        note_failure(ErrorCode::WrongPasswordOrDamaged,
                     "Mot de passe incorrect ou sauvegarde endommagée",
                     "AuthenticationError InvalidTag");
        return;
    }
    note_failure(ErrorCode::WrongPassword, "Mot de passe incorrect (ou en-tête modifié)",
                 "AuthenticationError InvalidTag");
}

}  // namespace vdr::internal

namespace vdr {

// The names are string literals, so the returned view stays valid for the whole run.
std::string_view error_code_name(ErrorCode code) noexcept {
    // There is no default case, which lets compilers warn when an enumerator is not handled.
    switch (code) {
        case ErrorCode::None:
            return "none";
        case ErrorCode::WrongPassword:
            return "wrong_password";
        case ErrorCode::WrongPasswordOrDamaged:
            return "wrong_password_or_damaged";
        case ErrorCode::DamagedFrame:
            return "damaged_frame";
        case ErrorCode::Truncated:
            return "truncated";
        case ErrorCode::InvalidArchive:
            return "invalid_archive";
        case ErrorCode::NotAContainer:
            return "not_a_container";
        case ErrorCode::UnsupportedLegacy:
            return "unsupported_legacy";
        case ErrorCode::ContainerNotFound:
            return "container_not_found";
        case ErrorCode::EmptyPassword:
            return "empty_password";
        case ErrorCode::TargetExists:
            return "target_exists";
        case ErrorCode::SourceNotFound:
            return "source_not_found";
        case ErrorCode::SourceUnreadable:
            return "source_unreadable";
        case ErrorCode::SourceEmpty:
            return "source_empty";
        case ErrorCode::DestinationRefused:
            return "destination_refused";
        case ErrorCode::VolumeNotMounted:
            return "volume_not_mounted";
        case ErrorCode::ContainerExists:
            return "container_exists";
        case ErrorCode::DiskFull:
            return "disk_full";
        case ErrorCode::IoError:
            return "io_error";
        case ErrorCode::Cancelled:
            return "cancelled";
        case ErrorCode::IncludeNotFound:
            return "include_not_found";
        case ErrorCode::Salvaged:
            return "salvaged";
        case ErrorCode::Internal:
            return "internal";
    }
    // Reached only for a value that matches none of the cases, such as an integer cast to the
    // enum.
    return "internal";
}

}  // namespace vdr
