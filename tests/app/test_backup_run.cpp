// A backup on an OperationRunner: its journal sequence on the real engine, its
// failures arriving typed, and the password copy wiped after the call.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/progress_model.hpp"
#include "veldran/backup_core.hpp"
#include "workflows/backup_run.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {
namespace {

void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
}

// Everything a backup on a runner sends, received on this (the test's) thread:
// the journal lines (in order, from the runner's thread), the engine's progress
// reports and the outcome.
struct Recorder : QObject {
    std::mutex mutex;
    std::vector<QString> statuses;  // guarded by mutex
    std::vector<OperationProgress> snapshots;
    std::optional<vdr::BackupReport> finished;
    OperationRunner runner;

    Recorder() {
        connect_runner<vdr::BackupReport>(
            runner, *this, [this](const OperationProgress& s) { snapshots.push_back(s); },
            [this](const vdr::BackupReport& r) { finished = r; },
            [] { return vdr::BackupReport{}; });
    }

    [[nodiscard]] BackupRequest request(const QString& source, const QString& dest,
                                        const QString& password) {
        BackupRequest r;
        r.source = source;
        r.dest = dest;
        r.password = std::make_shared<vdr::SecretString>(utf8_secret(password));
        r.iterations = 1000;
        r.journal = [this](const QString& line) {
            std::lock_guard lock(mutex);
            statuses.push_back(line);
        };
        return r;
    }

    // Processes events until `finished` has arrived, for at most a minute.
    [[nodiscard]] bool wait_finished() {
        QDeadlineTimer deadline(60000);
        while (!finished && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        return finished.has_value();
    }
};

class BackupRunTest : public ::testing::Test {
  protected:
    // The engine keeps its history in the working directory: a private one here.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        previous_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    }
    void TearDown() override { QDir::setCurrent(previous_cwd); }
    QString path(const char* rel) const { return tmp.path() + QLatin1Char('/') + rel; }

    QTemporaryDir tmp;
    QString previous_cwd;
    const QString password = QStringLiteral("correct horse battery");
};

TEST_F(BackupRunTest, SuccessfulRunEmitsTheStatusSequenceAndAContainerThatVerifies) {
    write(path("src/a.txt"), QByteArray("alpha"));
    write(path("src/sub/b.bin"), QByteArray(300000, 'b'));
    write(path("src/node_modules/lib/x.js"), QByteArray("left out"));
    const QString dest = path("out/deeper/b.orxh");  // missing folders are created

    Recorder rec;
    BackupRequest request = rec.request(path("src"), dest, password);
    const std::shared_ptr<vdr::SecretString> secret = request.password;
    ASSERT_TRUE(rec.runner.start(backup_body(std::move(request))));
    ASSERT_TRUE(rec.wait_finished());
    EXPECT_FALSE(rec.runner.running());
    // The password copy is wiped once the call has ended.
    EXPECT_TRUE(secret->empty());

    ASSERT_TRUE(rec.finished->ok()) << rec.finished->error.message;
    EXPECT_EQ(QString::fromStdString(rec.finished->container_path), dest);
    const qint64 size = QFileInfo(dest).size();
    ASSERT_GT(size, 0);
    const QString size_text = QString::number(size);
    const std::vector<QString> expected = {
        QStringLiteral("Préparation de la sauvegarde..."),
        QStringLiteral("Chiffrement et écriture de la sauvegarde..."),
        QStringLiteral("[BACKUP] Destination demandee: ") + dest,
        QStringLiteral("[BACKUP] Retour create_backup: (True, 'ok')"),
        QStringLiteral("Vérification du fichier créé..."),
        QStringLiteral("[BACKUP] Fichier cree: %1 (%2 octets)").arg(dest, size_text),
        QStringLiteral("Sauvegarde terminée (%1 octets)").arg(size_text),
    };
    EXPECT_EQ(rec.statuses, expected);
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral(".tmp")));

    // The engine's reports: bytes never go back and end on the source's size, which
    // the engine measured while listing the source, once.
    ASSERT_FALSE(rec.snapshots.empty());
    for (std::size_t i = 1; i < rec.snapshots.size(); ++i)
        EXPECT_LE(rec.snapshots[i - 1].processed_bytes, rec.snapshots[i].processed_bytes) << i;
    // node_modules is left out by the rules.
    EXPECT_EQ(rec.snapshots.back().processed_bytes, 300000 + 5);
    EXPECT_EQ(rec.snapshots.back().total_bytes, 300000 + 5);

    EXPECT_TRUE(rec.finished->files_not_archived.empty());
    EXPECT_EQ(rec.finished->excluded_folders,
              std::vector<std::string>{path("src/node_modules").toStdString()});

    vdr::BackupCore core;
    EXPECT_TRUE(core.verify_backup_ex(dest.toStdString(), password.toStdString()).ok());
}

// A failure before or inside the engine call reaches the window as the engine's typed
// error, never as a text to be searched for words.
TEST_F(BackupRunTest, FailuresArriveTyped) {
    write(path("src/a.txt"), QByteArray("alpha"));
    QDir().mkpath(path("empty"));
    write(path("only-excluded/build/x.o"), QByteArray("left out"));
    struct Case {
        const char* name;
        QString source;
        QString dest;
        vdr::ErrorCode code;
        std::string error_path;
    };
    const std::vector<Case> cases = {
        {"guard refuses the extension", path("src"), path("refused/b.tar"),
         vdr::ErrorCode::DestinationRefused, ""},
        {"missing source", path("no-such-source"), path("out/b.orxh"),
         vdr::ErrorCode::SourceNotFound, path("no-such-source").toStdString()},
        {"empty source", path("empty"), path("out/c.orxh"), vdr::ErrorCode::SourceEmpty,
         path("empty").toStdString()},
        {"only excluded folders", path("only-excluded"), path("out/d.orxh"),
         vdr::ErrorCode::SourceEmpty, path("only-excluded").toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        BackupRequest request = rec.request(c.source, c.dest, password);
        const std::shared_ptr<vdr::SecretString> secret = request.password;
        ASSERT_TRUE(rec.runner.start(backup_body(std::move(request))));
        ASSERT_TRUE(rec.wait_finished());
        EXPECT_FALSE(rec.finished->ok());
        EXPECT_EQ(rec.finished->error.code, c.code) << rec.finished->error.message;
        EXPECT_EQ(rec.finished->error.path, c.error_path);
        EXPECT_TRUE(secret->empty());
        EXPECT_FALSE(QFileInfo::exists(c.dest));
        EXPECT_FALSE(QFileInfo::exists(c.dest + QStringLiteral(".tmp")));
    }
    EXPECT_FALSE(QFileInfo::exists(path("refused")));
}

}  // namespace
}  // namespace vdr::ui
