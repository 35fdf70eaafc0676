/*
 * Turns typed paths, byte counts, raw status lines and the engine's typed reports into file names
 * and the French texts of the backup and restore windows. The naming helpers expand the home
 * folder first, then split off the name after the last slash, so a dot in a folder name never
 * counts as an extension. Raw status and error texts are matched by lower-case words in a fixed
 * order, while typed errors are chosen by their code. Nothing is kept between calls, and the disk
 * is only looked at, never written.
 */
#include "workflows/backup_helpers.hpp"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>

#include "veldran/front_end.hpp"
#include "views/content_tree.hpp"

namespace vdr::ui {
namespace {

namespace fs = std::filesystem;

// A plain case-sensitive substring test: callers lower the text first, so each word listed must be
// lower case too.
bool contains_any(const QString& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.contains(QString::fromUtf8(w))) return true;
    return false;
}

// True when anything, even a dangling link, is at the path.
bool something_at(const QString& path) {
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &st) == 0;
}

}  // namespace

QString format_local_time(WallClock::time_point t, const char* fmt) {
    const auto since = t.time_since_epoch();
    // floor, not a cast that rounds toward zero, keeps the microseconds in 0..999999 for times
    // before 1970: -0.25 s becomes second -1 plus 750000.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::localtime_r(&tt, &tm);

    // Replace "%f" first, strftime knows nothing of it.
    std::string pattern(fmt);
    char micro_text[24];
    std::snprintf(micro_text, sizeof micro_text, "%06lld", static_cast<long long>(micros));
    // The search resumes past the six digits just written. They contain no "%", so strftime later
    // copies them as they are.
    for (std::size_t pos = pattern.find("%f"); pos != std::string::npos;
         pos = pattern.find("%f", pos + 6))
        pattern.replace(pos, 2, micro_text);

    std::array<char, 128> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
    return QString::fromUtf8(buf.data(), static_cast<qsizetype>(n));
}

// Only the user's own home is expanded: "~/a" keeps its slash through mid(1) and becomes home +
// "/a", while "~other/a" comes back as typed.
QString expand_home(const QString& path) {
    if (path == QStringLiteral("~")) return QDir::homePath();
    if (path.startsWith(QStringLiteral("~/"))) return QDir::homePath() + path.mid(1);
    return path;
}

QString container_name_for(const QString& dest) {
    QString path = expand_home(dest);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = slash >= 0 ? path.mid(slash + 1) : path;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot counts only inside the name: "a.zip" has the suffix ".zip", which the extension
    // replaces, but ".profile" and "a." have none and get the extension appended to the whole
    // name.
    const bool has_suffix = dot > 0 && dot < name.size() - 1;
    const QString extension = QString::fromLatin1(
        vdr::CONTAINER_EXTENSION.data(), static_cast<qsizetype>(vdr::CONTAINER_EXTENSION.size()));
    if (has_suffix && name.mid(dot).compare(extension, Qt::CaseInsensitive) == 0) return path;
    return path.left(path.size() - name.size()) + (has_suffix ? name.left(dot) : name) + extension;
}

// Nothing is reserved on disk: the name is free at the moment of the check only, so the later
// writer must still refuse to replace a file.
QString _ensure_unique_backup_path(const QString& dest, WallClock::time_point now,
                                   const JournalFn& log) {
    try {
        QString path = expand_home(dest);
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash >= 0 ? path.left(slash + 1) : QString();
        const QString name = slash >= 0 ? path.mid(slash + 1) : path;
        // An empty name, "." or ".." denotes a folder, not a file to write. The throw is caught
        // below, so the caller gets a journal line and its own text back, not an exception.
        if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
            throw std::invalid_argument("'" + path.toStdString() + "' has an empty name");

        // The last extension: a dot that neither opens nor ends the name.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const bool has_suffix = dot > 0 && dot < name.size() - 1;
        QString stem = has_suffix ? name.left(dot) : name;
        QString suffix = has_suffix ? name.mid(dot) : QString();
        const QString extension =
            QString::fromLatin1(vdr::CONTAINER_EXTENSION.data(),
                                static_cast<qsizetype>(vdr::CONTAINER_EXTENSION.size()));
        if (suffix.compare(extension, Qt::CaseInsensitive) != 0) suffix = extension;
        QString candidate = folder + stem + suffix;
        if (!something_at(candidate)) return candidate;

        const QString stamp = format_local_time(now, "%Y%m%d_%H%M%S_%f");
        QString unique = folder + stem + QLatin1Char('_') + stamp + suffix;
        // Each try is rebuilt from the stem, so numbers don't pile up: with "a" and its stamped
        // form taken, the next are a_STAMP_1, then a_STAMP_2.
        for (int counter = 1; something_at(unique); ++counter)
            unique = folder + stem + QLatin1Char('_') + stamp + QLatin1Char('_') +
                     QString::number(counter) + suffix;
        if (log) log(QStringLiteral("[BACKUP] destination existante, nouveau nom: ") + unique);
        return unique;
    } catch (const std::exception& e) {
        if (log)
            log(QStringLiteral("[BACKUP] génération nom unique impossible: ") +
                QString::fromUtf8(e.what()));
        return dest;
    }
}

std::int64_t _compute_source_size(const QString& path) {
    std::error_code ec;
    const fs::path p(QFile::encodeName(path).toStdString());
    // status follows links, so a link to a file or folder is measured by its target. The walk
    // below enters no linked folder, which also keeps link loops out.
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return 0;
    if (fs::is_regular_file(st)) {
        const auto size = fs::file_size(p, ec);
        return ec ? 0 : static_cast<std::int64_t>(size);
    }
    if (!fs::is_directory(st)) return 0;

    std::int64_t total = 0;
    fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        // A code of its own for each entry: a file that vanishes or can't be measured drops out of
        // the total without disturbing the walk's `ec`.
        std::error_code fec;
        if (it->is_regular_file(fec) && !fec) {
            const auto size = it->file_size(fec);
            if (!fec) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

// Each unit is worth 1024 of the one before: 1536 is not below 1024, is divided once to 1.5 and
// gives "1.50 KB". The test comes before rounding, so 1048575 bytes read "1024.00 KB". A negative
// count passes the first test and is shown in B.
QString _format_size(std::int64_t n) {
    static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    auto value = static_cast<double>(n);
    for (const char* unit : units) {
        if (value < 1024.0)
            return QString::number(value, 'f', 2) + QLatin1Char(' ') + QLatin1String(unit);
        value /= 1024.0;
    }
    return QString::number(value, 'f', 2) + QStringLiteral(" PB");
}

// The order of the tests decides for a line that matches several lists: "[BACKUP] Destination
// demandee: /d/chiffrement" stops at the first and reads as preparation. Lines that fit no list
// count as a backup under way; only an empty one gives no text.
QString _translate_backup_status(const QString& raw) {
    if (raw.isEmpty()) return {};
    const QString t = raw.toLower();
    if (contains_any(t, {"destination demand", "préparation", "retour create_backup"}))
        return QStringLiteral("Préparation");
    if (contains_any(t, {"chiffrement"})) return QStringLiteral("Sauvegarde en cours");
    if (contains_any(t, {"erreur"})) return QStringLiteral("Échec");
    // Both spellings are needed, for the workers write "Fichier cree" in the journal and "fichier
    // créé" in the status line.
    if (contains_any(t, {"fichier cree", "fichier créé", "vérification"}))
        return QStringLiteral("Vérification");
    if (contains_any(t, {"sauvegarde terminée"})) return QStringLiteral("Sauvegarde terminée");
    return QStringLiteral("Sauvegarde en cours");
}

// A missing text is treated as an empty one. Whatever matches no list, that included, is taken as
// ENCRYPTING, so COMPLETED and FAILED need their word in the line.
Phase _map_backup_status_to_phase(const std::optional<QString>& text) {
    const QString t = text.value_or(QString()).toLower();
    if (contains_any(t, {"préparation"})) return Phase::PREPARING;
    if (contains_any(t, {"vérification"})) return Phase::VERIFYING;
    if (contains_any(t, {"erreur"})) return Phase::FAILED;
    if (contains_any(t, {"terminée"})) return Phase::COMPLETED;
    return Phase::ENCRYPTING;
}

// The first list that matches wins, and the order matters: "InvalidTag" must meet the password
// list before "invalid" can send it to the damaged-file text. "Permission denied" matches nothing
// in the first two lists and reaches the third.
QString _humanize_error(const std::optional<QString>& raw_error, const QString& context) {
    const QString t = raw_error.value_or(QString()).toLower();
    if (contains_any(t, {"password", "decrypt", "auth", "tag", "invalidtag"}))
        return QStringLiteral(
            "Mot de passe incorrect. Vérifiez le mot de passe utilisé lors de la sauvegarde.");
    if (contains_any(t, {"invalid", "corrupt", "header", "magic", "format", "unexpected eof"}))
        return QStringLiteral("Fichier de sauvegarde invalide ou corrompu.");
    if (contains_any(t, {"permission", "denied", "access", "readonly", "read-only"}))
        return QStringLiteral("Accès au dossier impossible. Vérifiez les permissions.");
    if (contains_any(t, {"no such file", "not found", "introuvable"}))
        return QStringLiteral("Fichier de sauvegarde introuvable. Vérifiez le chemin.");
    if (context == QStringLiteral("backup"))
        return QStringLiteral(
            "La sauvegarde a échoué.\n\nCauses possibles :\n- destination inaccessible ;\n"
            "- droits d'écriture insuffisants.");
    return QStringLiteral(
        "La restauration a échoué.\n\nCauses possibles :\n- mot de passe incorrect ;\n"
        "- fichier de sauvegarde invalide ;\n- dossier de destination inaccessible.");
}

vdr::SecretString utf8_secret(const QString& password) {
    QByteArray utf8 = password.toUtf8();
    std::string copy(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // The array is not shared, so data() gives the very buffer that was read above and not a fresh
    // copy. The caller's QString is untouched and remains its owner's to wipe.
    vdr::wipe_secret(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return vdr::SecretString(copy);
}

// Both values go in by one arg() call, so a "%1" or "%2" inside the reason is left as it is;
// chained calls could replace it.
QString format_result_pair(bool ok, const QString& reason) {
    return QStringLiteral("(%1, '%2')")
        .arg(ok ? QStringLiteral("True") : QStringLiteral("False"), reason);
}

namespace {

QString from_native(const std::string& path) {
    return safe_display_name(path);
}

// The rule that left a folder out: its own name, for the default rules match whole
// folder names.
QString rule_of(const std::string& folder) {
    const auto slash = folder.find_last_of('/');
    return safe_display_name(slash == std::string::npos ? folder : folder.substr(slash + 1));
}

}  // namespace

QString counted(std::uint64_t n, const char* one, const char* many) {
    return QString::fromUtf8(n <= 1 ? one : many).arg(n);
}

QString diagnosis_line(const vdr::OperationError& error) {
    return QStringLiteral("Diagnostic : ") + safe_display_name(vdr::describe(error)) +
           QLatin1Char('.');
}

QString failure_box_text(const vdr::OperationError& error, const QString& context) {
    using vdr::ErrorCode;
    QString head;
    const bool backup = context == QStringLiteral("backup");
    switch (error.code) {
        case ErrorCode::WrongPassword:
            head = QStringLiteral(
                "Mot de passe incorrect. Vérifiez le mot de passe utilisé lors de la "
                "sauvegarde.");
            break;
        case ErrorCode::DamagedFrame:
        case ErrorCode::Truncated:
        case ErrorCode::InvalidArchive:
        case ErrorCode::NotAContainer:
        case ErrorCode::UnsupportedLegacy:
            head = QStringLiteral("Fichier de sauvegarde invalide ou corrompu.");
            break;
        case ErrorCode::ContainerNotFound:
            head = QStringLiteral("Fichier de sauvegarde introuvable. Vérifiez le chemin.");
            break;
        case ErrorCode::TargetExists:
            head = QStringLiteral(
                "Le dossier de destination existe déjà. Choisissez un autre emplacement.");
            break;
        case ErrorCode::IoError:
        case ErrorCode::DiskFull:
            // Only a refusal by the system earns the permission text. Another errno, such as
            // ENOSPC, falls through to the general wording of the context.
            if (error.sys_errno == EACCES || error.sys_errno == EPERM || error.sys_errno == EROFS) {
                head = QStringLiteral("Accès au dossier impossible. Vérifiez les permissions.");
                break;
            }
            [[fallthrough]];
        default:
            // The longer text names destination causes, which would mislead when the source is at
            // fault, so source errors get the bare sentence. In the other contexts these codes
            // take the wording of the context.
            if (backup &&
                (error.code == ErrorCode::SourceNotFound || error.code == ErrorCode::SourceEmpty ||
                 error.code == ErrorCode::SourceUnreadable)) {
                head = QStringLiteral("La sauvegarde a échoué.");
            } else if (backup) {
                head = QStringLiteral(
                    "La sauvegarde a échoué.\n\nCauses possibles :\n- destination "
                    "inaccessible ;\n- droits d'écriture insuffisants.");
            } else if (context == QStringLiteral("verify")) {
                head = QStringLiteral("La vérification a échoué.");
            } else {
                head = QStringLiteral(
                    "La restauration a échoué.\n\nCauses possibles :\n- mot de passe "
                    "incorrect ;\n- fichier de sauvegarde invalide ;\n- dossier de destination "
                    "inaccessible.");
            }
    }
    // The first line of an existing target says it all.
    if (error.code == ErrorCode::None || error.code == ErrorCode::TargetExists) return head;
    return head + QStringLiteral("\n\n") + diagnosis_line(error);
}

// Exclusions count only for a report that succeeded, while incomplete() decides by itself.
// backup_success_text uses this both for its heading and to decide whether details follow, so the
// two can't disagree.
bool backup_left_out(const vdr::BackupReport& report) {
    return report.incomplete() || (report.ok() && !report.excluded_folders.empty());
}

QStringList left_out_journal(const vdr::BackupReport& report) {
    QStringList lines;
    for (const std::string& f : report.files_not_archived)
        lines << QStringLiteral("[BACKUP] Fichier non sauvegardé: ") + from_native(f);
    for (const std::string& d : report.folders_not_read)
        lines << QStringLiteral("[BACKUP] Dossier non lu (contenu non sauvegardé): ") +
                     from_native(d);
    for (const std::string& d : report.excluded_folders)
        lines << QStringLiteral("[BACKUP] Dossier exclu (règle « %1 »): ").arg(rule_of(d)) +
                     from_native(d);
    return lines;
}

QString backup_success_text(const vdr::BackupReport& report, const QString& typed_container) {
    const QString container = from_native(report.container_path);
    QString text = backup_left_out(report)
                       ? QStringLiteral("Sauvegarde terminée avec avertissements")
                       : QStringLiteral("Sauvegarde terminée avec succès");
    text += QStringLiteral("\n\nConteneur : ") + container;
    // Any difference prints the sentence, so the typed path must already be expanded and carry its
    // extension, as container_name_for returns it: a bare "~/a" would be reported as an existing
    // file. An empty one leaves the sentence out.
    if (!typed_container.isEmpty() && typed_container != container)
        text += QStringLiteral(
                    "\nUn fichier existait déjà sous le nom choisi (%1) : il n'a "
                    "pas été modifié.")
                    .arg(typed_container);
    if (!backup_left_out(report)) return text;

    text += QLatin1Char('\n');
    if (!report.files_not_archived.empty())
        text += QLatin1Char('\n') + counted(report.files_not_archived.size(),
                                            "%1 fichier non lu : non sauvegardé",
                                            "%1 fichiers non lus : non sauvegardés");
    if (!report.folders_not_read.empty())
        text +=
            QLatin1Char('\n') + counted(report.folders_not_read.size(),
                                        "%1 dossier non lu : son contenu n'est pas sauvegardé",
                                        "%1 dossiers non lus : leur contenu n'est pas sauvegardé");
    if (!report.excluded_folders.empty()) {
        QStringList rules;
        for (const std::string& d : report.excluded_folders) {
            const QString rule = QStringLiteral("« %1 »").arg(rule_of(d));
            // Each rule is named once though every folder is counted: three ".cache" folders give
            // a count of 3 and one name.
            if (!rules.contains(rule)) rules << rule;
        }
        text += QLatin1Char('\n') +
                counted(report.excluded_folders.size(),
                        "%1 dossier laissé de côté par les règles d'exclusion",
                        "%1 dossiers laissés de côté par les règles d'exclusion") +
                QStringLiteral(" (") + rules.join(QStringLiteral(", ")) + QLatin1Char(')');
    }

    QStringList paths;
    // Unread items come before excluded ones, so when the list is cut the exclusions are the first
    // to go. Pointers avoid copying the three vectors.
    for (const auto* list :
         {&report.files_not_archived, &report.folders_not_read, &report.excluded_folders})
        for (const std::string& p : *list) paths << from_native(p);
    text += QStringLiteral("\n\n");
    // The full number of paths picks the heading: 20 paths are all listed under the second one, 21
    // give "Les 20 premiers", 20 lines and an ellipsis.
    text +=
        paths.size() > MAX_LISTED_PATHS
            ? QStringLiteral("Les %1 premiers (tous sont dans le journal) :").arg(MAX_LISTED_PATHS)
            : QStringLiteral("Éléments concernés (aussi dans le journal) :");
    for (qsizetype i = 0; i < paths.size() && i < MAX_LISTED_PATHS; ++i)
        text += QLatin1Char('\n') + paths.at(i);
    if (paths.size() > MAX_LISTED_PATHS) text += QStringLiteral("\n…");
    return text;
}

}  // namespace vdr::ui
