/*
 * Holds the tool's commands and options as tables and writes from them the general help, the help
 * of one command, the manual page and the bash and zsh completions. The tables are function-local
 * statics, built on first use. Command rows name their options by Opt value, and the writers turn
 * each value back into its row with option_doc(), which throws when there is none. Terminal text
 * goes through the wrapping helpers, roff and zsh text through escaping helpers of their own.
 * Other functions look commands up and suggest a near match for a mistyped word.
 */
#include "cli/usage.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "cli/messages.hpp"
#include "cli/secret.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

constexpr std::size_t HELP_WIDTH = 92;     // columns of --help text
constexpr std::size_t OPTION_COLUMN = 28;  // where option descriptions start

// Built at the first call and kept until the process ends, so references to rows stay valid.
// Nothing run by the initialiser, plan_option_docs() included, may call all_options() or
// option_doc(): re-entering a static's initialisation is undefined behaviour.
const std::vector<OptionDoc>& all_options() {
    static const std::vector<OptionDoc> table = [] {
        // A row gives the long name, short name, Opt value, value name, whether it may repeat,
        // what a shell completes for the value, a brief text for zsh and the full text for help
        // and manual. An empty value name means that the option takes no value.
        std::vector<OptionDoc> t = {
            {"--iterations", "", Opt::Iterations, "N", false, Completion::Nothing,
             "itérations PBKDF2",
             "itérations PBKDF2 de la nouvelle sauvegarde (1 à 2147483647, défaut 300000) ; en "
             "dessous de 100000, un avertissement s'affiche (sans refus)"},
            {"--password-file", "", Opt::PasswordFile, "FICHIER", false, Completion::File,
             "fichier du mot de passe",
             "lit le mot de passe sur la première ligne de FICHIER, fin de ligne (LF ou CR LF) "
             "retirée ; « - » lit l'entrée standard"},
            {"--force", "", Opt::Force, "", false, Completion::Nothing,
             "remplace un conteneur existant",
             "remplace un conteneur existant (sans cette option, une DESTINATION existante est "
             "refusée avant toute saisie du mot de passe)"},
            {"--quiet", "-q", Opt::Quiet, "", false, Completion::Nothing, "ni progression ni bilan",
             "n'affiche ni la progression ni le bilan : seulement les erreurs et avertissements"},
            {"--verbose", "-v", Opt::Verbose, "", false, Completion::Nothing,
             "lignes du moteur et bilan détaillé",
             "ajoute les lignes du moteur (sortie standard) et détaille le bilan (backup : liste "
             "des dossiers exclus)"},
            {"--json", "", Opt::Json, "", false, Completion::Nothing, "sortie JSON",
             "sortie JSON : list et history ; backup, restore et verify écrivent un seul objet "
             "bilan sur la sortie standard (ok, exit_code, reason, error_code, message et les "
             "champs de l'opération), succès ou échec ; les lignes du moteur n'y vont pas (avec "
             "--verbose : sortie d'erreur)"},
            {"--exclude", "", Opt::Exclude, "MOTIF", true, Completion::Nothing,
             "exclut les chemins du motif",
             "exclut aussi ce qui correspond à MOTIF (répétable) : même langage que les sources "
             "(*, ?, [...], **), un chemin relatif à la racine de la source ou un nom seul, à "
             "toute profondeur"},
            {"--exclude-from", "", Opt::ExcludeFrom, "FICHIER", true, Completion::File,
             "motifs d'exclusion d'un fichier",
             "lit des motifs d'exclusion dans FICHIER, un par ligne (répétable)"},
            {"--no-default-excludes", "", Opt::NoDefaultExcludes, "", false, Completion::Nothing,
             "sans les exclusions par défaut",
             "désactive pour cette exécution la règle d'exclusion par défaut (voir « Exclusions "
             "»)"},
            {"--include", "", Opt::Include, "CHEMIN", true, Completion::Nothing,
             "restaure seulement ce membre",
             "restaure seulement ce fichier ou ce dossier (avec son contenu), tel que list le "
             "nomme ; répétable, motifs permis ; mêmes règles de préparation et de sécurité"},
            {"--salvage", "", Opt::Salvage, "", false, Completion::Nothing,
             "récupère ce que les dégâts épargnent",
             "sur des trames endommagées, restaure tout ce qui reste intact et signale ce qui est "
             "perdu ou tronqué"},
            {"--long", "-l", Opt::Long, "", false, Completion::Nothing, "tailles et dates",
             "ajoute la taille et la date de modification de chaque membre"},
            {"--history", "", Opt::History, "FICHIER", false, Completion::File,
             "autre fichier d'historique",
             "utilise FICHIER comme historique des sauvegardes au lieu de l'historique partagé "
             "avec la fenêtre ($XDG_DATA_HOME/veldran/backups.json)"},
            {"--help", "-h", Opt::Help, "", false, Completion::Nothing, "affiche l'aide",
             "affiche l'aide (de la commande, après elle) et s'arrête"},
            {"--version", "", Opt::Version, "", false, Completion::Nothing, "affiche la version",
             "affiche la version et s'arrête"},
        };
        // Inserting before the last two rows keeps --help and --version at the end, so they must
        // stay last in the list above. end() is taken afresh each time because an insertion may
        // reallocate; each new row lands after the previous one, which keeps their order.
        for (OptionDoc& o : plan_option_docs()) t.insert(t.end() - 2, o);
        return t;
    }();
    return table;
}

const std::string& password_note() {
    static const std::string note =
        "Mot de passe : --password-file FICHIER (« - » : l'entrée standard), sinon la "
        "variable d'environnement VDR_PASSWORD, sinon une saisie masquée sur le terminal. "
        "Sans terminal et sans source : erreur d'usage. Tout ce qui peut être vérifié sans "
        "mot de passe l'est avant de le demander.";
    return note;
}

constexpr std::string_view OUTPUT_NOTE =
    "Sorties : par défaut, seuls le bilan et la ligne de progression (sur un terminal "
    "seulement) s'affichent, sur la sortie d'erreur, avec les erreurs et avertissements. Les "
    "lignes du moteur ([BACKUP_V2] …) ne vont sur la sortie standard qu'avec --verbose.";

constexpr ExitDoc EXIT_OK{0, "succès"};
// For commands that ask for no password; EXIT_USAGE_PASSWORD adds the missing password source.
// backup has its own text, which also covers three refused entries.
constexpr ExitDoc EXIT_USAGE{
    2,
    "erreur d'usage (commande ou option inconnue, argument manquant ou en trop, valeur "
    "d'option invalide)"};
constexpr ExitDoc EXIT_USAGE_PASSWORD{
    2,
    "erreur d'usage (commande ou option inconnue, argument manquant ou en trop, valeur "
    "d'option invalide, aucune source de mot de passe)"};

// Closes the general help and the manual. Command rows word the same codes for their own case, so
// a changed meaning has to be updated in both places.
const std::vector<ExitDoc>& general_exits() {
    static const std::vector<ExitDoc> exits = {
        EXIT_OK,
        {1,
         "échec de l'opération ou refus (mot de passe trop court, espace disque "
         "insuffisant, destination refusée, conteneur existant sans --force, dossier cible "
         "existant…) ; la ligne d'erreur se termine par le mot de la raison entre "
         "parenthèses"},
        {2,
         "erreur d'usage (commande inconnue, argument manquant, option invalide, "
         "--iterations invalide, aucune source de mot de passe, trois saisies du mot de "
         "passe refusées au terminal)"},
        {3,
         "sauvegarde incomplète : le conteneur est écrit, mais des fichiers ou dossiers "
         "illisibles n'y sont pas (ils sont listés) ou l'historique backups.json n'a pas pu "
         "être enregistré (un avertissement s'affiche, même avec --quiet) ; restauration "
         "incomplète : --salvage a écarté des trames endommagées"},
        {130,
         "sauvegarde ou restauration interrompue par Ctrl-C (SIGINT) : rien n'est écrit ni "
         "remplacé, les fichiers temporaires et le dossier de préparation sont supprimés"},
        {143, "de même, interrompue par SIGTERM"},
    };
    return exits;
}

// The order of the rows is the order of the help, the manual and the completions. This runs inside
// the initialiser of the static in command_docs(), so nothing called from here may call
// command_docs() or find_command().
std::vector<CommandDoc> build_commands() {
    const std::vector<Opt> password_and_output = {Opt::PasswordFile, Opt::Quiet, Opt::Verbose,
                                                  Opt::Json};
    std::vector<CommandDoc> table;
    // A row holds the word typed, the Command value, the summary, the operands in order, the
    // accepted options, the notes (one paragraph each) and the exit codes. The summary must have
    // no final full stop, since command_help() adds one.
    table.push_back(
        {"backup",
         Command::Backup,
         "chiffre SOURCE (dossier, fichier ou motif) dans le conteneur DESTINATION (.orxh)",
         {{"SOURCE", Completion::File, "dossier, fichier ou motif (*, ?, [...], **) à sauvegarder"},
          {"DESTINATION", Completion::File, "conteneur à écrire (extension .orxh)"}},
         {Opt::Iterations, Opt::PasswordFile, Opt::Force, Opt::Quiet, Opt::Verbose, Opt::Json,
          Opt::Exclude, Opt::ExcludeFrom, Opt::NoDefaultExcludes, Opt::History},
         {password_note() +
              " Une sauvegarde exige au moins 12 caractères ; au terminal, le mot de passe est "
              "demandé deux fois, et une saisie trop courte ou une confirmation différente est "
              "redemandée (trois essais).",
          "Exclusions : " + default_exclusion_rule() +
              " --no-default-excludes désactive cette règle pour une exécution ; --exclude et "
              "--exclude-from ajoutent vos propres motifs. Le bilan dit combien de dossiers ont "
              "été exclus ; --verbose les liste, --json les donne toujours."},
         {EXIT_OK,
          {1,
           "échec ou refus : source introuvable, destination refusée, conteneur existant "
           "sans --force, espace disque insuffisant, mot de passe trop court"},
          {2,
           "erreur d'usage (commande ou option inconnue, argument manquant ou en trop, "
           "--iterations invalide, aucune source de mot de passe, trois saisies du mot de "
           "passe refusées au terminal)"},
          {3,
           "sauvegarde incomplète : des fichiers ou dossiers illisibles n'y sont pas (ils "
           "sont listés), ou l'historique n'a pas pu être enregistré"},
          {130, "interrompue par Ctrl-C (SIGINT) : aucun conteneur écrit ni remplacé"},
          {143, "interrompue par SIGTERM : aucun conteneur écrit ni remplacé"}}});
    std::vector<Opt> restore_options = password_and_output;
    restore_options.push_back(Opt::Include);
    restore_options.push_back(Opt::Salvage);
    // Opt::Bwlimit has no row in the list written in all_options(), so plan_option_docs() must
    // supply it; otherwise option_doc() throws once the help of restore is written.
    restore_options.push_back(Opt::Bwlimit);
    std::vector<Opt> verify_options = password_and_output;
    verify_options.push_back(Opt::Bwlimit);
    const std::string remote_read_note =
        "Conteneur distant : CONTENEUR peut être DISTANT:chemin/NOM.orxh, un distant de rclone ; "
        "il est d'abord copié dans un fichier temporaire, supprimé ensuite (un chemin local "
        "contenant « : » s'écrit ./a:b).";
    table.push_back(
        {"restore",
         Command::Restore,
         "restaure CONTENEUR dans un nouveau dossier sous DOSSIER (rien n'est écrasé)",
         {{"CONTENEUR", Completion::File, "conteneur .orxh à restaurer"},
          {"DOSSIER", Completion::Folder,
           "dossier où créer le dossier restauré, nommé d'après le conteneur"}},
         restore_options,
         {password_note(),
          "Le contenu est d'abord écrit dans un dossier de préparation caché à côté de la "
          "cible, puis renommé en place ; le dossier cible ne doit pas exister.",
          remote_read_note},
         {EXIT_OK,
          {1,
           "échec ou refus : conteneur introuvable, dossier cible existant, espace disque "
           "insuffisant, mot de passe incorrect, trame endommagée"},
          EXIT_USAGE_PASSWORD,
          {3,
           "restauration incomplète : avec --salvage, des trames endommagées ont été écartées "
           "(les fichiers perdus ou coupés sont listés, aucun fichier restauré n'est partiel) ; "
           "ou un lien dur sélectionné renvoie à un fichier hors de la sélection"},
          {130, "interrompue par Ctrl-C (SIGINT) : le dossier de préparation est supprimé"},
          {143, "interrompue par SIGTERM : le dossier de préparation est supprimé"}}});
    table.push_back({"verify",
                     Command::Verify,
                     "vérifie chaque trame de CONTENEUR sans rien écrire",
                     {{"CONTENEUR", Completion::File, "conteneur .orxh à vérifier"}},
                     verify_options,
                     {password_note(), remote_read_note},
                     {EXIT_OK,
                      {1,
                       "le conteneur ne se vérifie pas (mot de passe incorrect, trame "
                       "endommagée, conteneur tronqué ou illisible) ou est introuvable"},
                      EXIT_USAGE_PASSWORD}});
    table.push_back({"list",
                     Command::List,
                     "affiche le manifeste en clair de CONTENEUR (sans mot de passe)",
                     {{"CONTENEUR", Completion::File, "conteneur .orxh à lire"}},
                     {Opt::Json, Opt::Long, Opt::Bwlimit},
                     {"Conteneur distant : CONTENEUR peut être DISTANT:chemin/NOM.orxh, un "
                      "distant de rclone ; seul son en-tête est lu."},
                     {EXIT_OK,
                      {1, "fichier introuvable, en-tête illisible, ou distant en échec"},
                      EXIT_USAGE}});
    table.push_back({"history",
                     Command::History,
                     "affiche les sauvegardes enregistrées, de la plus récente à la plus ancienne",
                     {},
                     {Opt::Json, Opt::History},
                     {},
                     {EXIT_OK, {1, "l'historique n'a pas pu être lu"}, EXIT_USAGE}});
    // Rows whose word starts with "plan " are treated as subcommands by first_words(),
    // plan_words() and zsh_completion().
    add_plan_commands(table);
    table.push_back({"selftest",
                     Command::Selftest,
                     "autotest cryptographique (vecteurs publiés, aller-retour complet)",
                     {},
                     {},
                     {},
                     {EXIT_OK, {1, "un contrôle a échoué"}, EXIT_USAGE}});
    table.push_back({"help",
                     Command::Help,
                     "affiche l'aide générale, ou celle de COMMANDE",
                     {{"COMMANDE", Completion::Nothing, "commande dont afficher l'aide"}},
                     {},
                     {},
                     {EXIT_OK, EXIT_USAGE}});
    return table;
}

// ---------------------------------------------------------------- text layout

// Text cut into lines of at most `width` columns, the first starting at
// column `first`, the others indented by `indent` spaces.
std::string wrap(std::string_view text, std::size_t first, std::size_t indent, std::size_t width) {
    // `column` follows the width already used. With width 5 and no indent, "aa bb cc" puts "aa" at
    // 2, adds "bb" because 2 + 1 + 2 = 5 still fits, and breaks before "cc" because 5 + 1 + 2 = 8
    // does not. No newline ends the result; callers add it.
    std::string out;
    std::size_t column = first;
    bool line_empty = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find(' ', pos);
        const std::string_view word =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // Runs of spaces, and spaces at either end, give empty words; skipping them leaves one
        // separator.
        if (word.empty()) continue;
        // Code points, not bytes: "é" takes two bytes but one column, and counting bytes would
        // break French lines too early.
        const std::size_t len = utf8_code_points(word);
        // A word wider than the line is not cut; it overruns. Without the line_empty test, such a
        // word at the start of a line would leave a blank line before it.
        if (!line_empty && column + 1 + len > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += len;
        line_empty = false;
    }
    return out;
}

std::string option_label(const OptionDoc& o) {
    std::string label = o.short_name.empty() ? std::string() : std::string(o.short_name) + ", ";
    label += o.name;
    if (!o.value.empty()) label += " " + std::string(o.value);
    return label;
}

// "  label      description" with the description wrapped at its own column.
std::string described_line(std::string_view label, std::string_view text, std::size_t column) {
    std::string out = "  " + std::string(label);
    // At least two columns stay free between label and text. With column 28, a label of 24 gives
    // used = 26 and 2 spaces of padding; a label of 25 gives 27, and 27 + 2 exceeds 28, so the
    // text moves to the next line at the same column. The test also keeps the unsigned column -
    // used from wrapping round.
    const std::size_t used = 2 + utf8_code_points(label);
    if (used + 2 > column) {
        out += "\n" + std::string(column, ' ');
    } else {
        out += std::string(column - used, ' ');
    }
    return out + wrap(text, column, column, HELP_WIDTH) + "\n";
}

std::string options_block(const std::vector<Opt>& options) {
    std::string out;
    for (Opt opt : options) {
        const OptionDoc& o = option_doc(opt);
        out += described_line(option_label(o), o.help, OPTION_COLUMN);
    }
    return out;
}

std::string exits_block(const std::vector<ExitDoc>& exits) {
    std::string out = "Codes de sortie :\n";
    // Column 7 just fits three digits: 2 spaces, "130", 2 spaces.
    for (const ExitDoc& e : exits) out += described_line(std::to_string(e.code), e.meaning, 7);
    return out;
}

std::string paragraph(std::string_view text) {
    return wrap(text, 0, 0, HELP_WIDTH) + "\n";
}

// ---------------------------------------------------------------- roff

// Text safe in a roff line: backslashes escaped, no line read as a request.
std::string roff(std::string_view text) {
    // Only the first character is tested for a dot or an apostrophe, so the text must be a single
    // line. The zero-width "\&" makes roff take that character as text. It is inserted after the
    // loop, or its own backslash would be escaped too.
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Dashes of an option name as roff minus signs, so that they can be searched and copied.
std::string roff_option(std::string_view name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

std::string roff_option_label(const OptionDoc& o) {
    // A .TP item: the bold label on one line, the indented text on the next. --iterations gives
    // ".B \-\-iterations \fIN\fR", with the value in italics and then back to roman.
    std::string out = ".TP\n.B ";
    if (!o.short_name.empty()) out += roff_option(o.short_name) + ", ";
    out += roff_option(o.name);
    if (!o.value.empty()) out += " \\fI" + roff(o.value) + "\\fR";
    return out + "\n" + roff(o.help) + "\n";
}

std::string roff_exits(const std::vector<ExitDoc>& exits) {
    std::string out;
    for (const ExitDoc& e : exits)
        out += ".TP\n.B " + std::to_string(e.code) + "\n" + roff(e.meaning) + "\n";
    return out;
}

// ---------------------------------------------------------------- completion

std::string joined_words(const std::vector<std::string_view>& words) {
    // The result is pasted between double quotes as a compgen -W list, which the shell splits
    // again, so a word must hold neither spaces nor characters special to the shell.
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::vector<std::string_view> option_words(const std::vector<Opt>& options) {
    std::vector<std::string_view> out;
    for (Opt opt : options) {
        const OptionDoc& o = option_doc(opt);
        out.push_back(o.name);
        if (!o.short_name.empty()) out.push_back(o.short_name);
    }
    // The option lists written in build_commands() leave --help out, so it is added here;
    // command_help() and zsh_completion() add it through Opt::Help.
    out.push_back("--help");
    out.push_back("-h");
    return out;
}

// Text inside a zsh single-quoted _arguments spec: no quote, bracket or colon.
std::string zsh_text(std::string_view text) {
    // A quote closes the string, adds an escaped quote and opens the string again: "l'aide"
    // becomes "l'\''aide". Brackets and colons delimit the parts of a spec, so they become spaces.
    std::string out;
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '[' || c == ']' || c == ':')
            out += ' ';
        else
            out += c;
    }
    return out;
}

// Gives the action part of an _arguments spec. The lone space for Completion::Nothing tells zsh
// that a value is expected but that there are no matches to offer.
std::string zsh_action(Completion c) {
    switch (c) {
        case Completion::File:
            return "_files";
        case Completion::Folder:
            return "_files -/";
        case Completion::Nothing:
            break;
    }
    return " ";
}

// Without a short name the spec is one quoted string, such as '*--exclude[exclut les chemins du
// motif]:MOTIF: ', where the star allows repetition. With one, the braces stand outside the quotes
// so that the shell expands {-q,--quiet} into two specs, and the parenthesised list stops one form
// from being offered after the other. Only the first form writes the star, so a repeatable option
// must have no short name to get it.
std::string zsh_option_spec(const OptionDoc& o) {
    const std::string brief = "[" + zsh_text(o.brief) + "]";
    const std::string value =
        o.value.empty() ? std::string() : ":" + zsh_text(o.value) + ":" + zsh_action(o.completion);
    std::string out = "      ";
    if (o.short_name.empty()) {
        out +=
            "'" + std::string(o.repeatable ? "*" : "") + std::string(o.name) + brief + value + "'";
    } else {
        out += "'(" + std::string(o.short_name) + " " + std::string(o.name) + ")'{" +
               std::string(o.short_name) + "," + std::string(o.name) + "}'" + brief + value + "'";
    }
    // The backslash continues the _arguments command, so the caller must write something after the
    // last spec.
    return out + " \\\n";
}

}  // namespace

const std::vector<OptionDoc>& option_docs() {
    return all_options();
}

const OptionDoc& option_doc(Opt opt) {
    for (const OptionDoc& o : all_options())
        if (o.opt == opt) return o;
    // Reached when an Opt has no row. A command row can hold such a value unnoticed until its
    // help, manual or completion is written.
    throw std::logic_error("option absente de la table");
}

const std::vector<CommandDoc>& command_docs() {
    // The rows do not move once built, so the pointers and references handed out by the lookups
    // below last as long as the process.
    static const std::vector<CommandDoc> table = build_commands();
    return table;
}

const CommandDoc* find_command(std::string_view word) {
    // Compares the whole word, case included, so a two-word command must arrive with its parts
    // joined by one space.
    for (const CommandDoc& c : command_docs())
        if (c.word == word) return &c;
    return nullptr;
}

const CommandDoc& command_doc(Command command) {
    for (const CommandDoc& c : command_docs())
        if (c.command == command) return c;
    throw std::logic_error("commande absente de la table");
}

std::string default_exclusion_rule() {
    std::string names;
    for (std::size_t i = 0; i < vdr::DEFAULT_EXCLUDED_FOLDERS.size(); ++i) {
        // The separator goes before each name but the first: three names give "a, b ou c", two
        // give "a ou b", and one stands alone.
        if (i > 0) names += i + 1 == vdr::DEFAULT_EXCLUDED_FOLDERS.size() ? " ou " : ", ";
        names += vdr::DEFAULT_EXCLUDED_FOLDERS[i];
    }
    return "dans une source, les dossiers nommés " + names +
           " (nom exact, majuscules comprises, à toute profondeur sous la source ; un lien vers "
           "un dossier compte comme un dossier) ne sont pas sauvegardés, ni leur contenu ; un "
           "fichier de ce nom est sauvegardé.";
}

// Counts the insertions, deletions, replacements and swaps of neighbours between the two words. It
// compares bytes, so an accented letter in UTF-8 can count for more than one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: two letters swapped ("lsit") count as one slip.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
    // Row 0: building the first j letters of b from nothing takes j insertions. With an empty a
    // the loop does not run and this row gives the answer.
    std::iota(previous.begin(), previous.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1,
                               previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // For "lsit" against "list", at i = 3 and j = 3, the pair is swapped and costs
            // before[1] + 1 = 0 + 1 = 1, where two replacements would cost 2. The tests on i and j
            // keep the indexes in range, and at i = 1 `before` holds no computed row yet.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the rows without copying; the oldest one becomes scratch space for the next.
        // With the two swaps reversed, `before` would receive the new row.
        std::swap(before, previous);
        std::swap(previous, row);
    }
    return previous[b.size()];
}

std::optional<std::string_view> nearest_word(std::string_view word,
                                             const std::vector<std::string_view>& candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (auto c : candidates) {
        const std::size_t d = edit_distance(word, c);
        // Strictly less, so the earlier candidate wins a tie.
        if (!best || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    // Close enough to be a slip of the finger, not a different word.
    const std::size_t limit = std::min<std::size_t>(2, std::max<std::size_t>(1, word.size() / 3));
    // The limit is 1 up to 5 bytes and 2 from 6 on: "lsit" is 1 away from "list" and passes,
    // "rstor" is 2 away from "restore" and does not. An exact match gives no suggestion either,
    // and `best` is still empty when there are no candidates.
    if (!best || best_distance == 0 || best_distance > limit) return std::nullopt;
    return best;
}

std::string synopsis(const CommandDoc& command) {
    std::string out = std::string(PROGRAM) + " " + std::string(command.word);
    if (!command.options.empty()) out += " [OPTIONS]";
    for (const OperandDoc& o : command.operands) {
        if (command.command == Command::Help)
            out += " [" + std::string(o.name) + "]";
        else
            out += " " + std::string(o.name);
    }
    return out;
}

std::string general_help() {
    std::string out = "Usage :\n";
    for (const CommandDoc& c : command_docs()) out += "  " + synopsis(c) + "\n";
    out += "  " + std::string(PROGRAM) + " COMMANDE --help | --version\n";
    out += "\n" + paragraph(
                      "Les options vont avant ou après la commande ; chaque commande a "
                      "son aide (« veldran-cli help backup » ou « veldran-cli backup "
                      "--help »).");
    out += "\nCommandes :\n";
    // With column 12, a word of up to 8 columns, such as "selftest", shares the line with its
    // summary; a longer one pushes the summary to the next line.
    for (const CommandDoc& c : command_docs()) out += described_line(c.word, c.summary, 12);
    out += "\nOptions (entre crochets, les commandes qui les acceptent) :\n";
    for (const OptionDoc& o : option_docs()) {
        std::string takers;
        // Reads the command rows the other way round, collecting the commands that accept this
        // option; they go in brackets before its help, separated by commas. An option found in no
        // row gets its help text alone.
        for (const CommandDoc& c : command_docs()) {
            if (std::find(c.options.begin(), c.options.end(), o.opt) == c.options.end()) continue;
            takers += (takers.empty() ? "" : ", ") + std::string(c.word);
        }
        const std::string text =
            takers.empty() ? std::string(o.help) : "[" + takers + "] " + std::string(o.help);
        out += described_line(option_label(o), text, OPTION_COLUMN);
    }
    out += "\n" + paragraph(password_note() +
                            " Une sauvegarde exige au moins 12 caractères, quelle que soit la "
                            "source.");
    out += "\n" + paragraph("Exclusions : " + default_exclusion_rule() +
                            " Le bilan de backup dit combien de dossiers ont été exclus ; "
                            "--verbose les liste ; --no-default-excludes désactive la règle.");
    out += "\n" + paragraph(OUTPUT_NOTE);
    out += "\n" + exits_block(general_exits());
    return out;
}

std::string command_help(Command command) {
    const CommandDoc& c = command_doc(command);
    std::string summary(c.summary);
    // Raises an ASCII letter only: 'v' - 'a' + 'A' is 'V'. An accented first letter starts with a
    // byte outside a to z and stays as it is.
    if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z')
        summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
    std::string out = "Usage : " + synopsis(c) + "\n\n" + paragraph(summary + ".");
    if (!c.operands.empty()) {
        out += "\nArguments :\n";
        for (const OperandDoc& o : c.operands) out += described_line(o.name, o.help, 16);
    }
    // A copy, so the shared row is not changed. With Opt::Help added, the block has an entry even
    // for a command without options, such as selftest.
    std::vector<Opt> options = c.options;
    options.push_back(Opt::Help);
    out += "\nOptions :\n" + options_block(options);
    for (const std::string& note : c.notes) out += "\n" + paragraph(note);
    out += "\n" + exits_block(c.exits);
    return out;
}

std::string manual_page() {
    // roff reads a request only at the start of a line, so each piece must end with a newline
    // before the next begins with a dot. Strings that carry font changes hold their escapes
    // already and must not go through roff(), which would print the backslashes.
    std::string out = ".\\\" -*- coding: UTF-8 -*-\n";
    out += ".\\\" Generated from the command table of veldran-cli; edit cli/usage.cpp instead.\n";
    out += ".TH VELDRAN-CLI 1 \"\" \"" + roff(version_text()) + "\" \"Commandes utilisateur\"\n";
    out += ".nh\n";  // French text: no English hyphenation
    out += ".SH NOM\nveldran-cli \\- sauvegardes chiffrées, vérifiées et restaurables\n";
    // Filling is off from .nf to .fi, so each synopsis keeps a line of its own.
    out += ".SH SYNOPSIS\n.nf\n";
    for (const CommandDoc& c : command_docs()) out += roff(synopsis(c)) + "\n";
    out += "veldran\\-cli \\fICOMMANDE\\fR \\-\\-help | \\-\\-version\n.fi\n";
    out += ".SH DESCRIPTION\n";
    out += roff(
               "veldran-cli chiffre un dossier, un fichier ou un motif dans un conteneur .orxh "
               "(AES-256-GCM par trames de 4 Mio, clé dérivée du mot de passe par "
               "PBKDF2-HMAC-SHA256), le vérifie, le liste et le restaure dans un nouveau "
               "dossier, sans jamais rien écraser. Les options vont avant ou après la "
               "commande.") +
           "\n";
    out += ".PP\n" + roff(OUTPUT_NOTE) + "\n";
    out += ".SH COMMANDES\n";
    for (const CommandDoc& c : command_docs()) {
        out += ".SS " + std::string(c.word) + "\n";
        out += ".B " + roff(synopsis(c)) + "\n.PP\n" + roff(c.summary) + "\n";
        for (const OperandDoc& o : c.operands)
            out += ".TP\n.I " + roff(o.name) + "\n" + roff(o.help) + "\n";
        if (!c.options.empty()) {
            out += ".PP\nOptions :";
            bool first = true;
            for (Opt opt : c.options) {
                out += std::string(first ? " " : ", ") + "\\fB" +
                       roff_option(option_doc(opt).name) + "\\fR";
                first = false;
            }
            out += ".\n";
        }
        for (const std::string& note : c.notes) out += ".PP\n" + roff(note) + "\n";
        out += ".PP\nCodes de sortie :\n.RS\n" + roff_exits(c.exits) + ".RE\n";
    }
    out += ".SH OPTIONS\n";
    for (const OptionDoc& o : option_docs()) out += roff_option_label(o);
    out += ".SH ENVIRONNEMENT\n";
    out += ".TP\n.B VDR_PASSWORD\n" +
           roff(
               "mot de passe, quand --password-file n'est pas donné (avant la saisie au "
               "terminal)") +
           "\n";
    out += ".TP\n.B VDR_USE_STREAM_V2\n" +
           roff("« 0 » fait écrire l'ancien format de conteneur (vérifiable, non restaurable)") +
           "\n";
    out += ".SH FICHIERS\n.TP\n.I $XDG_DATA_HOME/veldran/backups.json\n" +
           roff(
               "historique des sauvegardes partagé avec la fenêtre (~/.local/share/veldran/ "
               "par défaut ; --history FICHIER en choisit un autre)") +
           "\n";
    out += ".TP\n.I $XDG_CONFIG_HOME/veldran/plans.json\n" +
           roff(
               "plans de sauvegarde (~/.config/veldran/ par défaut) ; un fichier illisible est "
               "mis de côté sous plans.json.damaged-DATE") +
           "\n";
    out += ".SH CODES DE SORTIE\n" + roff_exits(general_exits());
    return out;
}

// The words a shell offers first: every command's first word, once.
std::vector<std::string_view> first_words() {
    std::vector<std::string_view> words;
    for (const CommandDoc& c : command_docs()) {
        // Without a space, find() gives npos and the word stays whole; the "plan " rows all give
        // "plan", which is added once.
        const std::string_view w = c.word.substr(0, c.word.find(' '));
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    }
    return words;
}

// The second words of the commands named "plan …".
std::vector<std::string_view> plan_words() {
    std::vector<std::string_view> words;
    for (const CommandDoc& c : command_docs())
        if (c.word.starts_with("plan ")) words.push_back(c.word.substr(5));
    return words;
}

std::string bash_completion() {
    // The generated script finds the command among the words before the cursor, completes an
    // option's value if the previous word expects one, picks options and operand kind by command,
    // and fills COMPREPLY last.
    const std::vector<std::string_view> words = first_words();
    std::vector<Opt> every;
    for (const OptionDoc& o : option_docs()) every.push_back(o.opt);

    std::string out = "# bash completion for veldran-cli (generated from its command table)\n";
    out += "_veldran_cli() {\n";
    out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    out += "    local commands=\"" + joined_words(words) + "\"\n";
    out += "    local cmd=\"\" i\n";
    out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    out += "        case \"${COMP_WORDS[i]}\" in\n";
    std::string values_file, values_free;
    for (const OptionDoc& o : option_docs()) {
        // Only options with a value enter the two lists, under their long names; the short names
        // in all_options() belong to options without one. Joined with | the lists form case
        // patterns that are pasted without a test, so neither may be empty.
        if (o.value.empty()) continue;
        std::string& list = o.completion == Completion::Nothing ? values_free : values_file;
        if (!list.empty()) list += "|";
        list += o.name;
    }
    // Must precede the -* case, which would match too. The extra i++ skips the option's value: in
    // "--history f list", f is not taken for the command.
    out += "            " + values_file + "|" + values_free + ") ((i++)) ;;\n";
    out += "            -*) ;;\n";
    // The first plain word ends the search, except plan, which waits for a second: "plan run"
    // gives cmd="plan run". While the second word is being typed, cmd is still "plan" and the plan
    // case offers the subcommands.
    out +=
        "            *) if [[ -z $cmd ]]; then cmd=\"${COMP_WORDS[i]}\"; [[ $cmd == plan ]] || "
        "break; else cmd=\"$cmd ${COMP_WORDS[i]}\"; break; fi ;;\n";
    out += "        esac\n";
    out += "    done\n";
    out += "    case \"$prev\" in\n";
    out += "        " + values_file + ")\n";
    out +=
        "            COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null;"
        " return ;;\n";
    out += "        " + values_free + ") COMPREPLY=(); return ;;\n";
    out += "    esac\n";
    out += "    local opts=\"\" operands=\"\"\n";
    out += "    case \"$cmd\" in\n";
    out += "        \"\") opts=\"" + joined_words(option_words(every)) + "\"\n";
    out +=
        "            if [[ $cur != -* ]]; then COMPREPLY=($(compgen -W \"$commands\" -- "
        "\"$cur\")); return; fi ;;\n";
    out += "        plan) COMPREPLY=($(compgen -W \"" + joined_words(plan_words()) +
           "\" -- \"$cur\")); return ;;\n";
    for (const CommandDoc& c : command_docs()) {
        out += "        \"" + std::string(c.word) + "\") opts=\"" +
               joined_words(option_words(c.options)) + "\"";
        // The operand of help is a command name, which no Completion value used here expresses. A
        // word starting with a dash goes on to the shared option code at the end.
        if (c.command == Command::Help) {
            out +=
                "\n            if [[ $cur != -* ]]; then COMPREPLY=($(compgen -W \"$commands\" "
                "-- \"$cur\")); return; fi ;;\n";
            continue;
        }
        // False without operands, where no_operand stays true and the script completes nothing but
        // options. restore mixes a file and a folder, so it gets "files": the script does not
        // track which operand is being typed, and compgen -f lists directories too.
        bool folders_only = !c.operands.empty();
        bool no_operand = true;
        for (const OperandDoc& o : c.operands) {
            folders_only = folders_only && o.completion == Completion::Folder;
            no_operand = no_operand && o.completion == Completion::Nothing;
        }
        out += no_operand
                   ? std::string(" ;;\n")
                   : std::string("; operands=") + (folders_only ? "dirs" : "files") + " ;;\n";
    }
    out += "    esac\n";
    out += "    if [[ $cur == -* ]]; then\n";
    out += "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
    out += "    elif [[ $operands == dirs ]]; then\n";
    out += "        COMPREPLY=($(compgen -d -- \"$cur\")); compopt -o filenames 2>/dev/null\n";
    out += "    elif [[ -n $operands ]]; then\n";
    out += "        COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null\n";
    out += "    fi\n";
    out += "}\n";
    out += "complete -F _veldran_cli veldran-cli\n";
    return out;
}

std::string zsh_completion() {
    // The generated script works in two steps: a first _arguments call completes the command word
    // and sets a state, then the case on that state lists the commands or calls _arguments with
    // the specs of the chosen one. plan adds a further step for its subcommands.
    std::string out = "#compdef veldran-cli\n";
    out += "# zsh completion for veldran-cli (generated from its command table)\n\n";
    out += "_veldran-cli() {\n";
    out += "  local curcontext=\"$curcontext\" state line\n";
    out += "  local -a commands\n";
    out += "  commands=(\n";
    for (const CommandDoc& c : command_docs()) {
        // One entry after the loop stands for the plan rows; its list of subcommands is fixed text
        // and has to be kept in step with the table by hand.
        if (c.word.starts_with("plan ")) continue;
        out += "    '" + std::string(c.word) + ":" + zsh_text(c.summary) + "'\n";
    }
    out += "    'plan:plans de sauvegarde (add, list, show, run, prune, remove)'\n";
    out += "  )\n";
    out += "  local -a plan_commands\n";
    out += "  plan_commands=(\n";
    for (const CommandDoc& c : command_docs()) {
        if (!c.word.starts_with("plan ")) continue;
        out += "    '" + std::string(c.word.substr(5)) + ":" + zsh_text(c.summary) + "'\n";
    }
    out += "  )\n";
    out += "  _arguments -C \\\n";
    // The exclusion (- *) stops other options and arguments from being offered once --help or
    // --version is present.
    out += "    '(- *)'{-h,--help}'[affiche l'\\''aide]' \\\n";
    out += "    '(- *)--version[affiche la version]' \\\n";
    out += "    '1: :->command' \\\n";
    // With two colons after the star, words and CURRENT cover only the normal arguments, so
    // $words[1] is the command and not the program.
    out += "    '*:: :->args'\n";
    out += "  case $state in\n";
    out += "    command) _describe -t commands 'commande' commands ;;\n";
    out += "    args)\n";
    out += "      case $words[1] in\n";
    out += "        plan)\n";
    out += "          if (( CURRENT == 2 )); then\n";
    out += "            _describe -t commands 'sous-commande' plan_commands\n";
    out += "            return\n";
    out += "          fi\n";
    // Drops plan from words and moves CURRENT with it, so the subcommand comes first and the next
    // _arguments call counts positions as for a one-word command. Doing one without the other
    // would misplace the cursor.
    out += "          shift words; (( CURRENT-- ))\n";
    out += "          case $words[1] in\n";
    for (const CommandDoc& c : command_docs()) {
        if (!c.word.starts_with("plan ")) continue;
        out += "        " + std::string(c.word.substr(5)) + ")\n";
        out += "          _arguments \\\n";
        for (Opt opt : c.options) out += "      " + zsh_option_spec(option_doc(opt));
        out += "      " + zsh_option_spec(option_doc(Opt::Help));
        for (const OperandDoc& o : c.operands)
            out += "            ':" + zsh_text(o.name) + ":" + zsh_action(o.completion) + "' \\\n";
        // The last spec ended with a backslash, so this ;; continues that line, ends the
        // _arguments command and closes the branch.
        out += "            ;;\n";
    }
    out += "          esac ;;\n";
    for (const CommandDoc& c : command_docs()) {
        if (c.word.starts_with("plan ")) continue;
        out += "        " + std::string(c.word) + ")\n";
        // Offers the first-level command names again. This string closes its own branch, so the
        // loop goes on without writing specs or another ;;.
        if (c.command == Command::Help) {
            out += "          _describe -t commands 'commande' commands ;;\n";
            continue;
        }
        out += "          _arguments \\\n";
        for (Opt opt : c.options) out += "      " + zsh_option_spec(option_doc(opt));
        out += "      " + zsh_option_spec(option_doc(Opt::Help));
        for (const OperandDoc& o : c.operands)
            out += "            ':" + zsh_text(o.name) + ":" + zsh_action(o.completion) + "' \\\n";
        out += "            ;;\n";
    }
    out += "      esac ;;\n";
    out += "  esac\n";
    out += "}\n\n";
    // zsh autoloads a #compdef file as the function's body, so on first use the file must call the
    // function it has just defined, with the same arguments.
    out += "_veldran-cli \"$@\"\n";
    return out;
}

}  // namespace vdr::cli
