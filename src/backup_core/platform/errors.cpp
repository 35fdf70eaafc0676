/*
 * Turns exceptions and errno codes into text for the user: error_kind picks a name by type, and
 * throw_errno wraps the text of errno_message in an IoError.
 */
#include "backup_core/platform/errors.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>

namespace vdr {

std::string error_kind(const std::exception& e) {
    // The engine's own ValueError matches here, since it derives from VdrError and not from
    // std::invalid_argument.
    if (const auto* v = dynamic_cast<const VdrError*>(&e)) return v->kind();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
    return "Error";
}

// Works from `err` rather than errno, so a caller can pass a code of its own, as write_loop does
// with EIO. On Linux, "creation de x" with ENOSPC gives "creation de x: espace disque insuffisant
// (disque plein) [errno 28]".
std::string errno_message(const std::string& what, int err) {
    std::string desc;
    switch (err) {
        case ENOSPC:
        case EDQUOT:
            desc = "espace disque insuffisant (disque plein)";
            break;
        case EROFS:
            desc = "support en lecture seule";
            break;
        case EACCES:
        case EPERM:
            desc = "permission refusee";
            break;
        case ENOENT:
            desc = "fichier ou dossier introuvable";
            break;
        case EIO:
            desc = "erreur d'entree/sortie (support retire ?)";
            break;
        default:
            desc = std::strerror(err);
    }
    return what + ": " + desc + " [errno " + std::to_string(err) + "]";
}

void throw_errno(const std::string& what, int err) {
    throw IoError(errno_message(what, err));
}

}  // namespace vdr
