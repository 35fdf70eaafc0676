// The plan commands and their options, in the one command table.
#include "cli/usage.hpp"

namespace vdr::cli {

// Rows are filled by position in OptionDoc's field order, so a value in the wrong slot can still
// compile: the two texts at the end are the short menu wording, then the full help. An empty
// second slot means no short form, which holds for every row here. An empty value slot makes a
// flag, as for --dry-run; --remote alone sets repeatable. The views point at string literals,
// which live for the whole program, so the returned vector can be copied or moved freely. Split
// literals are joined as they stand, so each piece must carry its own space at the break.
std::vector<OptionDoc> plan_option_docs() {
    return {
        {"--source", "", Opt::Source, "SOURCE", false, Completion::File, "source du plan",
         "dossier, fichier ou motif que le plan sauvegarde"},
        {"--dest", "", Opt::Dest, "DOSSIER", false, Completion::Folder, "dossier des conteneurs",
         "dossier où le plan écrit ses conteneurs {plan}_{AAAAMMJJ_HHMMSS}.orxh ; il doit "
         "exister (support monté) et ne pas être dans la source"},
        {"--every", "", Opt::Every, "FRÉQUENCE", false, Completion::Nothing, "hour, day ou week",
         "exécute le plan toutes les heures (hour), tous les jours (day) ou chaque semaine "
         "(week) par un minuteur systemd de l'utilisateur ; sans cette option, le plan est "
         "manuel"},
        {"--at", "", Opt::At, "HH:MM", false, Completion::Nothing, "heure d'exécution",
         "heure de l'exécution (day, week ; défaut 02:00) ; pour hour, seules les minutes "
         "comptent"},
        {"--day", "", Opt::Day, "JOUR", false, Completion::Nothing, "lun … dim",
         "jour de l'exécution hebdomadaire : lun, mar, mer, jeu, ven, sam ou dim (défaut lun)"},
        {"--keep-last", "", Opt::KeepLast, "N", false, Completion::Nothing, "garde les N derniers",
         "garde les N derniers conteneurs"},
        {"--keep-daily", "", Opt::KeepDaily, "N", false, Completion::Nothing,
         "le plus récent de N jours", "garde le plus récent de chacun des N derniers jours"},
        {"--keep-weekly", "", Opt::KeepWeekly, "N", false, Completion::Nothing,
         "le plus récent de N semaines",
         "garde le plus récent de chacune des N dernières semaines (lundi à dimanche)"},
        {"--keep-monthly", "", Opt::KeepMonthly, "N", false, Completion::Nothing,
         "le plus récent de N mois", "garde le plus récent de chacun des N derniers mois"},
        {"--dry-run", "", Opt::DryRun, "", false, Completion::Nothing, "ne supprime rien",
         "dit ce qui serait supprimé, et pourquoi chaque conteneur reste, sans rien supprimer"},
        {"--remote", "", Opt::Remote, "DISTANT:CHEMIN", true, Completion::Nothing,
         "copie hors site par rclone",
         "garde aussi une copie de chaque conteneur dans DISTANT:CHEMIN, un distant de rclone "
         "(sa configuration ou ses variables RCLONE_CONFIG_…) ; répétable"},
        {"--bwlimit", "", Opt::Bwlimit, "DÉBIT", false, Completion::Nothing,
         "débit maximal de rclone",
         "limite le débit des transferts de rclone (sa syntaxe : 10M, 512k, ou un horaire "
         "« 08:00,512k 19:00,off »)"},
    };
}

// Appends to the caller's table without touching the rows already there; the order of the
// push_back calls becomes the order of the plan commands in it. A second call on the same table
// would add every command again. Growth may reallocate the vector, so pointers or references to
// rows taken before this call must not be used after it.
void add_plan_commands(std::vector<CommandDoc>& table) {
    // Shared by every plan command except "plan list", which takes no operand. Each operand list
    // gets its own copy, and the views inside refer to literals, so nothing dangles when this
    // local goes away.
    const OperandDoc name{"NOM", Completion::Nothing,
                          "nom du plan : lettres sans accent, chiffres, « - », « _ » et « . »"};
    // Goes to "plan add", where the policy is set, and "plan prune", where it is applied. Notes
    // are std::string, so each command owns its copy; rewording here changes both helps at once.
    const std::string retention_note =
        "Conservation : après une exécution réussie (et vérifiée), les conteneurs du plan que "
        "la politique ne garde pas sont supprimés. Jamais supprimés : le dernier conteneur "
        "vérifié, le plus récent, tout fichier que l'historique ne connaît pas comme conteneur "
        "du plan, rien hors du dossier du plan. Sans option --keep-*, tout est gardé.";
    // For the two commands that accept --password-file, "plan add" and "plan run".
    const std::string secret_note =
        "Mot de passe : conservé dans le trousseau du bureau (Secret Service), jamais dans un "
        "fichier. Sans trousseau, une exécution planifiée est refusée ; « plan run » lancé à la "
        "main le demande (--password-file, VDR_PASSWORD ou le terminal). Il est vérifié sur le "
        "dernier conteneur du plan avant toute écriture.";
    // For "plan add" and "plan run". The code 3 quoted in this text must stay in step with the
    // exit list of "plan run" below.
    const std::string remote_note =
        "Copies hors site (--remote) : après chaque exécution réussie (et vérifiée), chaque "
        "conteneur du plan que le distant n'a pas encore y est copié par rclone sous le nom "
        "NOM.orxh.part, renommé NOM.orxh, puis contrôlé (empreinte du distant comparée au "
        "fichier local, ou relecture complète si le distant n'en calcule pas). Un distant en "
        "échec n'empêche ni les autres ni le conteneur local : l'exécution se termine "
        "incomplète (code 3) en nommant le distant et la cause, et l'exécution suivante "
        "copie ce qui manque. La politique de conservation s'applique aussi sur chaque "
        "distant, aux seules copies contrôlées. VELDRAN ne garde aucun identifiant : les "
        "distants sont ceux de rclone.";
    // Opens the exit list of all six commands, so code 0 reads the same everywhere.
    const ExitDoc ok{0, "succès"};
    // Also common to all six. It follows each command's own code 1 entry, which keeps the lists in
    // ascending order.
    const ExitDoc usage{2, "erreur d'usage (option inconnue ou invalide, argument manquant)"};
    // The word holds both parts, and its first must stay equal to PLAN_WORD. The option list mixes
    // rows from plan_option_docs() with ones described elsewhere, such as --exclude and --json;
    // its order is the display order, here what and where, then when, retention, exclusions and
    // remote copies.
    table.push_back(
        {"plan add",
         Command::PlanAdd,
         "enregistre un plan de sauvegarde et, s'il est planifié, son minuteur systemd",
         {name},
         {Opt::Source, Opt::Dest, Opt::Every, Opt::At, Opt::Day, Opt::KeepLast, Opt::KeepDaily,
          Opt::KeepWeekly, Opt::KeepMonthly, Opt::Exclude, Opt::NoDefaultExcludes, Opt::Remote,
          Opt::Bwlimit, Opt::PasswordFile, Opt::Json},
         {"Planification : un minuteur systemd de l'utilisateur veldran-plan@NOM.timer "
          "(Persistent=true : une exécution manquée pendant la veille ou l'arrêt a lieu au "
          "démarrage suivant) lance « veldran-cli plan run NOM ».",
          retention_note, remote_note, secret_note},
         {ok,
          {1,
           "refus : nom invalide ou déjà pris, source introuvable, destination absente ou dans "
           "la source, fichier des plans illisible ; rclone absent, distant inconnu ou chemin "
           "distant qui est un fichier (un distant injoignable est gardé avec un "
           "avertissement)"},
          usage}});
    // The two bare {} stand for no operands and no notes. They have to stay, since the fields are
    // matched by position and dropping one would shift the lists after it.
    table.push_back({"plan list",
                     Command::PlanList,
                     "affiche les plans, leur dernière réussite et leur état",
                     {},
                     {Opt::Json},
                     {},
                     {ok, {1, "le fichier des plans n'a pas pu être lu"}, usage}});
    table.push_back({"plan show",
                     Command::PlanShow,
                     "affiche un plan : réglages, dernière réussite, dernier échec, prochaine "
                     "exécution",
                     {name},
                     {Opt::Json},
                     {},
                     {ok, {1, "plan inconnu, ou fichier des plans illisible"}, usage}});
    // The only plan command with codes beyond 2. Code 3 is kept apart from 1 so that a script can
    // tell an incomplete backup from a run that failed or was refused. 130 and 143 follow the
    // shell convention of 128 plus the signal number: SIGINT is 2, SIGTERM is 15. The reserve in
    // the note is the smaller of two amounts: 5 % of 20 Gio is 1 Gio, so 1 Gio applies, while 5 %
    // of 100 Gio is 5 Gio, so 2 Gio applies.
    table.push_back(
        {"plan run",
         Command::PlanRun,
         "exécute un plan maintenant : sauvegarde, vérification, conservation",
         {name},
         {Opt::PasswordFile, Opt::History, Opt::Bwlimit, Opt::Quiet, Opt::Verbose, Opt::Json},
         {"Deux exécutions d'un même plan ne se chevauchent jamais : la seconde le dit et "
          "s'arrête (code 0). Avant d'écrire, la place libre est comparée à la taille de la "
          "source (réserve de 2 Gio ou 5 %, la plus petite) ; si elle manque, la politique de "
          "conservation est appliquée d'abord, puis l'exécution est refusée en donnant les "
          "octets nécessaires et libres.",
          remote_note, secret_note},
         {ok,
          {1,
           "échec ou refus : source introuvable, destination absente (support non monté), "
           "mot de passe absent ou différent de celui du dernier conteneur, espace "
           "insuffisant, sauvegarde ou vérification en échec"},
          usage,
          {3,
           "sauvegarde incomplète : des fichiers illisibles n'y sont pas, l'historique n'a "
           "pas pu être enregistré, ou une copie hors site a échoué"},
          {130, "interrompue par Ctrl-C (SIGINT) : aucun conteneur écrit"},
          {143, "interrompue par SIGTERM : aucun conteneur écrit"}}});
    // The only plan command that lists --dry-run. The --keep-* options are absent because the
    // policy comes from the plan, as set by "plan add".
    table.push_back({"plan prune",
                     Command::PlanPrune,
                     "applique la politique de conservation d'un plan",
                     {name},
                     {Opt::DryRun, Opt::History, Opt::Json},
                     {retention_note},
                     {ok, {1, "plan inconnu, ou un conteneur n'a pas pu être supprimé"}, usage}});
    // The summary says that the containers stay, since a reader could otherwise expect removal to
    // delete the backups too.
    table.push_back({"plan remove",
                     Command::PlanRemove,
                     "supprime un plan, son minuteur et son mot de passe (ses conteneurs restent)",
                     {name},
                     {Opt::Json},
                     {},
                     {ok, {1, "plan inconnu, ou fichier des plans illisible"}, usage}});
}

}  // namespace vdr::cli
