// Destination naming, sizes, status wording and failure wording of the workflows.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <ctime>
#include <vector>

#include "workflows/backup_helpers.hpp"

namespace vdr::ui {
namespace {

// Creates the file, or empties one that is there, and writes the given bytes. The parent folder
// must already exist, since QFile does not make it. A failed ASSERT returns from this helper but
// not from the test that called it, which carries on with the failure recorded.
void touch(const QString& path, const QByteArray& content = {}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
}

// Builds a time point from local calendar fields, so a stamp formatted in local time shows the
// same digits whatever zone the machine is in. std::tm counts years from 1900 and months from 0:
// 2024 and 3 become 124 and 2. The microseconds are added last because time_t is taken here in
// whole seconds.
WallClock::time_point local_time(int year, int month, int day, int h, int m, int sec, int micros) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    // A negative value makes mktime work out for itself whether summer time applies on that date.
    // With 0 a summer date would come back an hour off in zones that have it.
    tm.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// Month, day, minute and second have one digit, so a stamp that drops the leading zeros shows up.
// Hour 14 tells a 24-hour clock from a 12-hour one.
WallClock::time_point sample_time() {
    return local_time(2024, 3, 5, 14, 7, 9, 123456);
}

// The format follows strftime, plus %f for the microseconds, which strftime itself does not have.
// That field is padded to six digits: 7 microseconds must read 000007, or stamps of one second
// would not sort by time.
TEST(BackupHelpers, LocalTimeStamps) {
    EXPECT_EQ(format_local_time(sample_time(), "%Y%m%d_%H%M%S_%f"),
              QStringLiteral("20240305_140709_123456"));
    EXPECT_EQ(format_local_time(sample_time(), "%Y%m%d%H%M%S%f"),
              QStringLiteral("20240305140709123456"));
    EXPECT_EQ(format_local_time(local_time(2024, 1, 1, 0, 0, 0, 7), "%H%M%S_%f"),
              QStringLiteral("000000_000007"));
}

// Settling the extension replaces the last suffix and no more, so a.b.gz gives a.b.orxh. A leading
// dot starts a name rather than a suffix, and a trailing dot counts as no suffix, which is why
// "trailing." ends up with two dots. An .orxh suffix in capitals is accepted and left as typed.
TEST(BackupHelpers, ExtensionIsSettled) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString d = tmp.path() + QLatin1Char('/');
    struct Case {
        const char* typed;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"b.tar", "b.orxh"},
        {"b", "b.orxh"},
        {"B.ORXH", "B.ORXH"},
        {"a.b.gz", "a.b.orxh"},
        {".hidden", ".hidden.orxh"},
        {"x.orxh", "x.orxh"},
        {"trailing.", "trailing..orxh"},
    };
    // The folder stays empty through the loop, so each settled name is free. The journal must then
    // stay empty as well: a changed extension alone is not reported, a name already in use is.
    for (const Case& c : cases) {
        std::vector<QString> journal;
        const QString got =
            _ensure_unique_backup_path(d + QString::fromUtf8(c.typed), sample_time(),
                                       [&](const QString& l) { journal.push_back(l); });
        EXPECT_EQ(got, d + QString::fromUtf8(c.expected)) << c.typed;
        EXPECT_TRUE(journal.empty()) << c.typed;
    }
}

TEST(BackupHelpers, ExistingContainerGetsStampAndCounter) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString d = tmp.path() + QLatin1Char('/');
    touch(d + QStringLiteral("b.orxh"));
    std::vector<QString> journal;
    auto log = [&](const QString& l) { journal.push_back(l); };

    // "b" has no suffix here, and yet it collides with b.orxh: the extension is settled before the
    // check for an existing file. The other order would look for "b", find nothing and hand back
    // the name of the existing container.
    const QString first = _ensure_unique_backup_path(d + QStringLiteral("b"), sample_time(), log);
    EXPECT_EQ(first, d + QStringLiteral("b_20240305_140709_123456.orxh"));
    ASSERT_EQ(journal.size(), 1U);
    EXPECT_EQ(journal[0], QStringLiteral("[BACKUP] destination existante, nouveau nom: ") + first);

    // Takes the stamped name and the one with counter 1, so the next call at the same instant has
    // to try both and stop at 2. It starts from b.tar, which settles to the same b.orxh.
    touch(first);
    QDir().mkdir(d + QStringLiteral("b_20240305_140709_123456_1.orxh"));  // a folder counts too
    const QString third =
        _ensure_unique_backup_path(d + QStringLiteral("b.tar"), sample_time(), log);
    EXPECT_EQ(third, d + QStringLiteral("b_20240305_140709_123456_2.orxh"));

    // The suffix keeps its case in the unique name.
    touch(d + QStringLiteral("C.ORXH"));
    EXPECT_EQ(_ensure_unique_backup_path(d + QStringLiteral("C.ORXH"), sample_time(), log),
              d + QStringLiteral("C_20240305_140709_123456.ORXH"));
}

// A path that ends in a slash has no file name to build on. The function reports this with one
// journal line and returns the typed text, so the caller still gets a path and not an empty
// string. The reason after the prefix is left open.
TEST(BackupHelpers, UnusableDestinationComesBackUnchangedWithJournalLine) {
    std::vector<QString> journal;
    const QString typed = QStringLiteral("/tmp/folder/");
    EXPECT_EQ(_ensure_unique_backup_path(typed, sample_time(),
                                         [&](const QString& l) { journal.push_back(l); }),
              typed);
    ASSERT_EQ(journal.size(), 1U);
    EXPECT_TRUE(
        journal[0].startsWith(QStringLiteral("[BACKUP] génération nom unique impossible: ")));
}

// A tilde before a slash stands for the home folder, while "~other/x" stays as it is. The folder
// below home is assumed not to exist, so the name is free and the function runs with an empty
// journal callback.
TEST(BackupHelpers, HomeIsExpanded) {
    const QString got =
        _ensure_unique_backup_path(QStringLiteral("~/veldran-no-such-dir/x"), sample_time(), {});
    EXPECT_EQ(got, QDir::homePath() + QStringLiteral("/veldran-no-such-dir/x.orxh"));
    EXPECT_EQ(expand_home(QStringLiteral("~other/x")), QStringLiteral("~other/x"));
}

// The sizes are 10, 100 and 1000 bytes, so the digits of the sum tell which depth was missed: 1010
// would mean that src/sub/b was skipped. A path to a single file gives that file's size. A missing
// path and an empty folder both give 0, so a caller cannot tell them apart by this figure.
TEST(BackupHelpers, SourceSize) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString d = tmp.path();
    QDir().mkpath(d + QStringLiteral("/src/sub/deeper"));
    touch(d + QStringLiteral("/src/a"), QByteArray(10, 'a'));
    touch(d + QStringLiteral("/src/sub/b"), QByteArray(100, 'b'));
    touch(d + QStringLiteral("/src/sub/deeper/c"), QByteArray(1000, 'c'));
    EXPECT_EQ(_compute_source_size(d + QStringLiteral("/src")), 1110);
    EXPECT_EQ(_compute_source_size(d + QStringLiteral("/src/sub/b")), 100);
    EXPECT_EQ(_compute_source_size(d + QStringLiteral("/missing")), 0);
    QDir().mkpath(d + QStringLiteral("/empty"));
    EXPECT_EQ(_compute_source_size(d + QStringLiteral("/empty")), 0);
}

// Units step by 1024 and the figure keeps two decimals: 1536 / 1024 reads 1.50 KB, while 1023 is
// still below the first step and stays in B. PB is the last unit, so 3 * 1024^6 is not scaled
// further and reads 3072.00 PB. The LL suffixes keep the larger products in 64 bits.
TEST(BackupHelpers, FormatSize) {
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "0.00 B"},
        {512, "512.00 B"},
        {1023, "1023.00 B"},
        {2 * 1024, "2.00 KB"},
        {1536, "1.50 KB"},
        {5LL * 1024 * 1024, "5.00 MB"},
        {3LL * 1024 * 1024 * 1024, "3.00 GB"},
        {1024LL * 1024 * 1024 * 1024, "1.00 TB"},
        {1024LL * 1024 * 1024 * 1024 * 1024, "1.00 PB"},
        {3LL * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, "3072.00 PB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(_format_size(n), QString::fromUtf8(text)) << n;
}

// Each raw line goes through two separate functions, one for the wording shown and one for the
// phase, and they need not agree. "[BACKUP] Fichier cree" is shown as Vérification but maps to
// ENCRYPTING. Case is ignored, accented letters included, and an unknown text falls back to the
// running backup in both.
TEST(BackupHelpers, WorkerStatusesTranslateAndMap) {
    struct Case {
        const char* raw;
        const char* shown;
        Phase phase;
    };
    const std::vector<Case> cases = {
        {"Préparation de la sauvegarde...", "Préparation", Phase::PREPARING},
        {"Chiffrement et écriture de la sauvegarde...", "Sauvegarde en cours", Phase::ENCRYPTING},
        {"[BACKUP] Destination demandee: /d/b.orxh", "Préparation", Phase::ENCRYPTING},
        {"[BACKUP] Retour create_backup: (True, 'ok')", "Préparation", Phase::ENCRYPTING},
        {"Vérification du fichier créé...", "Vérification", Phase::VERIFYING},
        {"[BACKUP] Fichier cree: /d/b.orxh (123 octets)", "Vérification", Phase::ENCRYPTING},
        {"Sauvegarde terminée (123 octets)", "Sauvegarde terminée", Phase::COMPLETED},
        {"[BACKUP] ERREUR: boom", "Échec", Phase::FAILED},
        {"Erreur: boom", "Échec", Phase::FAILED},
        {"PRÉPARATION", "Préparation", Phase::PREPARING},
        {"quelque chose", "Sauvegarde en cours", Phase::ENCRYPTING},
        // A path can change the phase of a journal line.
        {"[BACKUP] Destination demandee: /erreur/b.orxh", "Préparation", Phase::FAILED},
        {"[BACKUP] Destination demandee: /Vérification/b.orxh", "Préparation", Phase::VERIFYING},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_translate_backup_status(QString::fromUtf8(c.raw)), QString::fromUtf8(c.shown))
            << c.raw;
        EXPECT_EQ(_map_backup_status_to_phase(QString::fromUtf8(c.raw)), c.phase) << c.raw;
    }
    // An empty status stays empty instead of taking the fallback wording. An absent one still
    // needs a phase and gets the same ENCRYPTING as an unknown text.
    EXPECT_EQ(_translate_backup_status(QString()), QString());
    EXPECT_EQ(_map_backup_status_to_phase(std::nullopt), Phase::ENCRYPTING);
}

// Raw error texts are sorted by the words they contain, and the order of the groups matters.
// "invalid header and tag" fits both the password and the invalid-file group, and the password
// group wins. The context chooses the sentence just for texts that match no group, where backup
// and restore list different causes.
TEST(BackupHelpers, HumanizeError) {
    const QString password = QStringLiteral(
        "Mot de passe incorrect. Vérifiez le mot de passe utilisé lors de la sauvegarde.");
    const QString invalid = QStringLiteral("Fichier de sauvegarde invalide ou corrompu.");
    const QString access = QStringLiteral("Accès au dossier impossible. Vérifiez les permissions.");
    const QString missing =
        QStringLiteral("Fichier de sauvegarde introuvable. Vérifiez le chemin.");
    const QString backup_fallback = QStringLiteral(
        "La sauvegarde a échoué.\n\nCauses possibles :\n- destination inaccessible ;\n"
        "- droits d'écriture insuffisants.");
    const QString restore_fallback = QStringLiteral(
        "La restauration a échoué.\n\nCauses possibles :\n- mot de passe incorrect ;\n"
        "- fichier de sauvegarde invalide ;\n- dossier de destination inaccessible.");
    struct Case {
        std::optional<const char*> raw;
        const char* context;
        // Points at one of the strings declared above, which outlive the loop over the table.
        const QString* expected;
    };
    const std::vector<Case> cases = {
        {"Wrong PASSWORD", "restore", &password},
        {"cannot decrypt frame", "restore", &password},
        {"AuthenticationError", "backup", &password},
        {"InvalidTag", "restore", &password},
        {"vintage", "restore", &password},  // "tag" inside a longer word
        {"invalid header and tag", "restore", &password},
        {"Backup blocked: invalid extension, expected .orxh -> /x/B.ORXH", "backup", &invalid},
        {"corrupt", "restore", &invalid},
        {"bad MAGIC", "restore", &invalid},
        {"unexpected EOF", "restore", &invalid},
        {"Permission denied", "backup", &access},
        {"read-only file system", "backup", &access},
        {"No such file or directory", "backup", &missing},
        {"Fichier introuvable", "restore", &missing},
        {"error", "backup", &backup_fallback},
        {"error", "restore", &restore_fallback},
        {"", "backup", &backup_fallback},
        {std::nullopt, "restore", &restore_fallback},
    };
    for (const Case& c : cases) {
        // Keeps an absent error apart from an empty one up to the call. Both must end on the
        // fallback of their context.
        const std::optional<QString> raw =
            c.raw ? std::optional(QString::fromUtf8(*c.raw)) : std::nullopt;
        EXPECT_EQ(_humanize_error(raw, QString::fromUtf8(c.context)), *c.expected)
            << c.raw.value_or("(absent)") << " / " << c.context;
    }
}

// The pair is written with a capitalised boolean and a single-quoted message, the same shape as in
// the "Retour create_backup" journal line that the status wording has to recognise.
TEST(BackupHelpers, ResultPair) {
    EXPECT_EQ(format_result_pair(true, QStringLiteral("ok")), QStringLiteral("(True, 'ok')"));
    EXPECT_EQ(format_result_pair(false, QStringLiteral("error")),
              QStringLiteral("(False, 'error')"));
}

}  // namespace
}  // namespace vdr::ui

namespace vdr::ui {
namespace {

// The first lines of a failure box follow the error's code; the words of its message or
// of a path ("tag", "invalid", "permission") choose nothing.
TEST(BackupHelpers, FailureBoxFollowsTheCode) {
    const QString backup_generic = QStringLiteral(
        "La sauvegarde a échoué.\n\nCauses possibles :\n- destination inaccessible ;\n"
        "- droits d'écriture insuffisants.");
    const QString restore_generic = QStringLiteral(
        "La restauration a échoué.\n\nCauses possibles :\n- mot de passe incorrect ;\n"
        "- fichier de sauvegarde invalide ;\n- dossier de destination inaccessible.");
    struct Case {
        vdr::ErrorCode code;
        int sys_errno;
        std::string path;
        const char* context;
        QString head;
    };
    // The paths carry words such as "tag", "auth" and "permission denied" that would steer a
    // search through the text. IoError is split further by errno: EACCES gives the access
    // sentence, EIO the general one. WrongPasswordOrDamaged also gets the general text, as that
    // code leaves both causes open.
    const std::vector<Case> cases = {
        {vdr::ErrorCode::VolumeNotMounted, 0, "/Volumes/Partage", "backup", backup_generic},
        {vdr::ErrorCode::DestinationRefused, 0, "/x/invalid-tag", "backup", backup_generic},
        {vdr::ErrorCode::SourceNotFound, 0, "/home/tag/permission denied", "backup",
         QStringLiteral("La sauvegarde a échoué.")},
        {vdr::ErrorCode::IoError, EACCES, "/x", "backup",
         QStringLiteral("Accès au dossier impossible. Vérifiez les permissions.")},
        {vdr::ErrorCode::IoError, EIO, "/x/auth", "backup", backup_generic},
        {vdr::ErrorCode::WrongPassword, 0, "", "restore",
         QStringLiteral("Mot de passe incorrect. Vérifiez le mot de passe utilisé lors de la "
                        "sauvegarde.")},
        {vdr::ErrorCode::WrongPasswordOrDamaged, 0, "", "restore", restore_generic},
        {vdr::ErrorCode::Truncated, 0, "", "restore",
         QStringLiteral("Fichier de sauvegarde invalide ou corrompu.")},
        {vdr::ErrorCode::IoError, EIO, "/mnt/Partage/x", "restore", restore_generic},
    };
    for (const Case& c : cases) {
        vdr::OperationError e;
        e.code = c.code;
        e.sys_errno = c.sys_errno;
        e.path = c.path;
        const QString text = failure_box_text(e, QString::fromLatin1(c.context));
        SCOPED_TRACE(vdr::error_code_name(c.code));
        // The box is the chosen head, a blank line, then the diagnosis line of the same error.
        // Since the expected text calls diagnosis_line too, its opening word is checked separately
        // below.
        EXPECT_EQ(text, c.head + QStringLiteral("\n\n") + diagnosis_line(e));
        EXPECT_TRUE(diagnosis_line(e).startsWith(QStringLiteral("Diagnostic : ")));
    }
}

// French uses the singular for zero as well as for one, so the plural form starts at 2.
TEST(BackupHelpers, CountsAgreeWithTheirNumber) {
    EXPECT_EQ(counted(1, "%1 fichier", "%1 fichiers"), QStringLiteral("1 fichier"));
    EXPECT_EQ(counted(0, "%1 fichier", "%1 fichiers"), QStringLiteral("0 fichier"));
    EXPECT_EQ(counted(2, "%1 fichier", "%1 fichiers"), QStringLiteral("2 fichiers"));
}

// A path with a bidi override or an invisible character is shown escaped in a box.
TEST(BackupHelpers, PathsInBoxesAreEscaped) {
    vdr::BackupReport r;
    r.result = {true, "ok"};
    r.container_path = "/d/b.orxh";
    r.files_not_archived = {"/src/\xE2\x80\xAEtxt.exe"};
    EXPECT_TRUE(backup_success_text(r, {}).endsWith(QStringLiteral("/src/\\u202etxt.exe")));
}

}  // namespace
}  // namespace vdr::ui
