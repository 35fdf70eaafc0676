#include "cli/messages.hpp"

#include <cstdio>

#include "backup_core/format/constants.hpp"
#include "backup_core/platform/errors.hpp"

#ifndef VDR_CLI_VERSION
#define VDR_CLI_VERSION "0.1.0"
#endif

namespace vdr::cli {

namespace {

// "a, b, c ou d": the folder names the exclusion rules leave out.
std::string excluded_names() {
    std::string out;
    for (std::size_t i = 0; i < vdr::EXCLUDED_DIRS.size(); ++i) {
        if (i > 0) out += i + 1 == vdr::EXCLUDED_DIRS.size() ? " ou " : ", ";
        out += vdr::EXCLUDED_DIRS[i];
    }
    return out;
}

}  // namespace

std::string help_text() {
    return std::string(R"(Usage :
  veldran-cli backup SOURCE DESTINATION [--iterations N] [--password-file FICHIER] [--force]
                     [--quiet | --verbose] [--json]
  veldran-cli restore CONTENEUR DOSSIER [--password-file FICHIER] [--quiet | --verbose] [--json]
  veldran-cli verify CONTENEUR [--password-file FICHIER] [--quiet | --verbose] [--json]
  veldran-cli list CONTENEUR [--json]
  veldran-cli history [--json]
  veldran-cli selftest
  veldran-cli --help | --version

Commandes :
  backup    chiffre SOURCE (dossier, fichier ou motif) dans le conteneur DESTINATION (.orxh)
  restore   restaure CONTENEUR dans un nouveau dossier sous DOSSIER (rien n'est écrasé)
  verify    vérifie chaque trame de CONTENEUR sans rien écrire
  list      affiche le manifeste en clair de CONTENEUR (sans mot de passe)
  history   affiche les sauvegardes enregistrées dans backups.json (dossier courant)
  selftest  autotest cryptographique (vecteurs publiés, aller-retour complet)

Options :
  --iterations N          itérations PBKDF2 de la nouvelle sauvegarde (1 à 2147483647, défaut 300000)
  --password-file FICHIER lit le mot de passe sur la première ligne de FICHIER
  --force                 backup : remplace un conteneur existant (sans cette option, une
                          DESTINATION existante est refusée avant toute saisie du mot de passe)
  -q, --quiet             n'affiche ni la progression ni le bilan : seulement les erreurs et
                          avertissements
  -v, --verbose           ajoute les lignes du moteur (sortie standard) et détaille le bilan
                          (backup : liste des dossiers exclus)
  --json                  sortie JSON : list et history ; backup, restore et verify écrivent un
                          seul objet bilan sur la sortie standard (ok, exit_code, reason,
                          error_code, message et les champs de l'opération), succès ou échec ;
                          les lignes du moteur n'y vont pas (avec --verbose : sortie d'erreur)
  --help, --version

Mot de passe : --password-file FICHIER, sinon la variable d'environnement VDR_PASSWORD,
sinon une saisie masquée sur le terminal (deux fois pour backup). Une sauvegarde exige
au moins 12 caractères, quelle que soit la source. Sans terminal et sans source : erreur d'usage.

Exclusions : dans une source, les dossiers nommés )" +
                       excluded_names() + R"(
(nom exact, majuscules comprises, à toute profondeur) ne sont jamais sauvegardés, ni leur
contenu. Le bilan de backup dit combien de dossiers ont été exclus ; --verbose les liste.

Sorties : par défaut, seuls le bilan et la ligne de progression (sur un terminal
seulement) s'affichent, sur la sortie d'erreur, avec les erreurs et avertissements. Les
lignes du moteur ([BACKUP_V2] …) ne vont sur la sortie standard qu'avec --verbose.

Codes de sortie :
  0  succès
  1  échec de l'opération ou refus (mot de passe trop court ou différent, espace disque
     insuffisant, destination refusée, conteneur existant sans --force, dossier cible
     existant…) ; la ligne d'erreur se
     termine par le mot de la raison entre parenthèses
  2  erreur d'usage (commande inconnue, argument manquant, option invalide, --iterations
     invalide, aucune source de mot de passe)
  3  sauvegarde incomplète : le conteneur est écrit, mais des fichiers illisibles n'y sont
     pas (ils sont listés) ou l'historique backups.json n'a pas pu être enregistré (un
     avertissement s'affiche, même avec --quiet)
)");
}

std::string version_text() {
    return std::string(PROGRAM) + " " + VDR_CLI_VERSION;
}

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

int usage_failure(std::string_view message) {
    say(std::string(PROGRAM) + " : " + std::string(message));
    say("Essayez « veldran-cli --help » pour l'aide.");
    return 2;
}

int operation_failure(std::string_view operation, std::string_view cause, std::string_view reason) {
    say("Échec de la " + std::string(operation) + " : " + std::string(cause) + " (" +
        std::string(reason) + ")");
    return 1;
}

int exception_failure(std::string_view operation, const std::exception& e) {
    return operation_failure(operation, e.what(), vdr::error_kind(e));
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
    return "le conteneur ne se vérifie pas";
}

std::string lower_first(std::string_view message) {
    std::string out(message);
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

}  // namespace vdr::cli
