// The French cause of a failure, as both front ends word it.
#include <cstdio>
#include <string>

#include "veldran/api.hpp"

namespace vdr {

namespace {

// The message with its first letter in lower case (ASCII letters only), to follow a
// colon.
std::string lowered(std::string text) {
    // Every trailing full stop goes as well, so "Read failed..." becomes "read failed". An
    // accented capital takes more than one byte in UTF-8, falls outside A to Z and stays as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// "512 octets", "1,5 Ko", "2,0 Go": one decimal, French comma.
std::string french_size(std::uint64_t bytes) {
    // Only 1 takes the singular; 0 gives "0 octets".
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " octet" : " octets");
    static constexpr const char* units[] = {"Ko", "Mo", "Go", "To", "Po"};
    // Below 1024 bytes the function has already returned, so value starts at 1.0 or more: 1536
    // bytes give 1.5, hence "1,5 Ko".
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The bound on unit stops the division at the last entry, so a very large size stays in "Po"
    // instead of indexing past the table.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // The largest 64-bit size is about 16384 Po, so 32 bytes leave ample room for the text.
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%.1f", value);
    // snprintf writes the decimal mark of the C locale; a point is turned into a comma, and a
    // comma already there is left alone.
    std::string text(buf);
    for (char& c : text)
        if (c == '.') c = ',';
    return text + " " + units[unit];
}

// The fallback is returned untouched; only a message that came with the error goes through
// lowered().
std::string or_default(const std::string& message, const char* fallback) {
    return message.empty() ? std::string(fallback) : lowered(message);
}

}  // namespace

// Builds one line of text from the error's code. Some codes prefer the error's own message and
// keep a fixed wording for when it is empty; others ignore the message and add the path when there
// is one. None gives an empty string, so a caller can tell that there is nothing to report.
std::string describe(const OperationError& e) {
    switch (e.code) {
        case ErrorCode::None:
            return {};
        case ErrorCode::WrongPassword:
            return or_default(e.message, "mot de passe incorrect (ou en-tête modifié)");
        case ErrorCode::WrongPasswordOrDamaged:
            return or_default(e.message, "mot de passe incorrect ou sauvegarde endommagée");
        case ErrorCode::DamagedFrame:
            // The message wins when present. Otherwise the text is built from the frame index,
            // where value_or makes an absent index read as 0 rather than dereferencing an empty
            // optional.
            if (!e.message.empty()) return lowered(e.message);
            return "conteneur endommagé : la trame " + std::to_string(e.frame_index.value_or(0)) +
                   " ne s'authentifie pas";
        case ErrorCode::Truncated:
            return or_default(e.message, "conteneur tronqué");
        case ErrorCode::InvalidArchive:
            return or_default(e.message, "archive illisible ou élément refusé");
        case ErrorCode::NotAContainer:
            return "le fichier n'est pas une sauvegarde lisible (en-tête non reconnu)";
        case ErrorCode::UnsupportedLegacy:
            return "ancien format de sauvegarde : vérifiable mais non restaurable";
        case ErrorCode::ContainerNotFound:
            // The path comes first, then the message, then the fixed text: a message is not used
            // once a path is known.
            return e.path.empty() ? or_default(e.message, "fichier de sauvegarde introuvable")
                                  : "fichier de sauvegarde introuvable : " + e.path;
        case ErrorCode::EmptyPassword:
            return "mot de passe vide";
        case ErrorCode::TargetExists:
            return "le dossier de destination existe déjà";
        case ErrorCode::SourceNotFound:
            return e.path.empty() ? std::string("la source est introuvable")
                                  : "la source est introuvable : " + e.path;
        case ErrorCode::SourceUnreadable:
            return e.path.empty()
                       ? std::string("aucun fichier de la source n'a pu être lu (droits d'accès)")
                       : "aucun fichier de la source n'a pu être lu (droits d'accès) : " + e.path;
        case ErrorCode::SourceEmpty: {
            std::string text = "la source ne contient aucun fichier à sauvegarder";
            // With 3 folders excluded and a path, the result is "la source ne contient aucun
            // fichier à sauvegarder une fois les règles d'exclusion appliquées (3 dossiers exclus)
            // : " and the path.
            if (e.excluded_folders > 0)
                text += " une fois les règles d'exclusion appliquées (" +
                        std::to_string(e.excluded_folders) +
                        (e.excluded_folders == 1 ? " dossier exclu)" : " dossiers exclus)");
            if (!e.path.empty()) text += " : " + e.path;
            return text;
        }
        case ErrorCode::DestinationRefused:
            return or_default("Destination refusée : " + e.message, "destination refusée");
        case ErrorCode::ContainerExists:
            return e.path.empty() ? std::string("le conteneur existe déjà")
                                  : "le conteneur existe déjà : " + e.path;
        case ErrorCode::VolumeNotMounted:
            return e.path.empty() ? std::string("le volume de destination n'est pas monté")
                                  : "le volume de destination n'est pas monté : " + e.path;
        case ErrorCode::DiskFull: {
            std::string text = "disque plein";
            if (!e.path.empty()) text += " (" + e.path + ")";
            // What is tested is whether the figures are present, not their value, so a disk with 0
            // bytes free still reports "0 octets libres". A needed size without a free size is
            // left out. Needing 2147483648 with 1536 free gives "2,0 Go à écrire, 1,5 Ko libres".
            if (e.needed_bytes && e.free_bytes)
                text += " : " + french_size(*e.needed_bytes) + " à écrire, " +
                        french_size(*e.free_bytes) + " libres";
            else if (e.free_bytes)
                text += " : " + french_size(*e.free_bytes) + " libres";
            return text;
        }
        case ErrorCode::IoError: {
            // The system's message names the file already.
            if (!e.message.empty()) return lowered("erreur d'entrée-sortie : " + e.message);
            return e.path.empty() ? std::string("erreur d'entrée-sortie")
                                  : "erreur d'entrée-sortie sur " + e.path;
        }
        case ErrorCode::Cancelled:
            return "opération annulée";
        case ErrorCode::IncludeNotFound:
            return or_default(e.message, "la sélection nomme un élément absent de la sauvegarde");
        case ErrorCode::Salvaged:
            return or_default(e.message, "récupération partielle");
        case ErrorCode::Internal:
            return or_default(e.message, "erreur interne");
    }
    // Reached only by a code that matches no case above, such as a number cast to ErrorCode.
    return or_default(e.message, "erreur interne");
}

}  // namespace vdr
