// The backup worker: its status sequence on the real engine, its failures, and the
// temporary-file monitor driven pass by pass with a fake file size.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backup_core/operations/backup_core.hpp"
#include "model/progress_model.hpp"
#include "workflows/backup_worker.hpp"

namespace vdr::ui {
namespace {

// The parent folders are made first because QFile::open does not create them; mkpath also succeeds
// when they are already there. This lets the tests name nested files directly.
void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
}

// Everything a worker sends, received on this (the test's) thread through queued
// connections, in arrival order.
struct Recorder : QObject {
    std::vector<QString> statuses;
    std::vector<int> progress;
    std::vector<OperationProgress> snapshots;
    // Holds status, progress and finished; snapshots and phases are kept in their own lists
    // without an entry here. A check on the last element therefore speaks about those three
    // signals.
    std::vector<std::string> order;  // signal names in arrival order
    std::vector<Phase> phases;
    // Empty until the worker reports its end, which makes it both the result and the stop
    // condition of wait_finished().
    std::optional<vdr::BackupReport> finished;

    // Passing this object as context ties the slots to the thread it was made on, so signals sent
    // from the worker's thread are queued and the vectors need no lock. Build the recorder before
    // start(), or the first signals go out with nobody connected.
    explicit Recorder(BackupWorker& w) {
        connect(&w, &BackupWorker::status, this, [this](const QString& s) {
            statuses.push_back(s);
            order.emplace_back("status");
        });
        connect(&w, &BackupWorker::progress, this, [this](int v) {
            progress.push_back(v);
            order.emplace_back("progress");
        });
        connect(&w, &BackupWorker::progress_snapshot, this,
                [this](const OperationProgress& s) { snapshots.push_back(s); });
        connect(&w, &BackupWorker::phase_changed, this,
                [this](Phase p, const QString&) { phases.push_back(p); });
        connect(&w, &BackupWorker::finished, this, [this](const vdr::BackupReport& r) {
            finished = r;
            order.emplace_back("finished");
        });
    }

    // Processes events until `finished` has arrived, for at most a minute.
    [[nodiscard]] bool wait_finished() {
        // Queued signals are delivered while this thread processes events, so blocking on the
        // worker alone would leave `finished` empty. After the deadline the loop gives up and
        // returns false, which the tests turn into a failure.
        QDeadlineTimer deadline(60000);
        while (!finished && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        return finished.has_value();
    }
};

class BackupWorkerTest : public ::testing::Test {
  protected:
    // The engine keeps its history in the working directory: a private one here.
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no backup starts in the
        // directory the tests were launched from.
        ASSERT_TRUE(tmp.isValid());
        previous_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time QTemporaryDir removes it.
    void TearDown() override { QDir::setCurrent(previous_cwd); }
    QString path(const char* rel) const { return tmp.path() + QLatin1Char('/') + rel; }

    QTemporaryDir tmp;
    QString previous_cwd;
    const QString password = QStringLiteral("correct horse battery");
};

TEST_F(BackupWorkerTest, SuccessfulRunEmitsTheStatusSequenceAndAContainerThatVerifies) {
    write(path("src/a.txt"), QByteArray("alpha"));
    write(path("src/sub/b.bin"), QByteArray(300000, 'b'));
    write(path("src/node_modules/lib/x.js"), QByteArray("left out"));
    const QString dest = path("out/deeper/b.orxh");  // missing folders are created

    BackupWorker worker(path("src"), dest, password);
    // Set before start(), while no second thread is using the worker yet.
    worker.iterations = 1000;
    Recorder rec(worker);
    worker.start();
    ASSERT_TRUE(rec.wait_finished());
    // `finished` can arrive while the thread is still winding down. The thread has to have ended
    // before the worker leaves scope, as a running QThread must not be destroyed.
    ASSERT_TRUE(worker.wait(10000));

    ASSERT_TRUE(rec.finished->ok()) << rec.finished->error.message;
    EXPECT_EQ(QString::fromStdString(rec.finished->container_path), dest);
    // Even a successful run does not send COMPLETED as a phase: the last one is VERIFYING, and the
    // end is told by `finished`.
    EXPECT_EQ(rec.phases,
              (std::vector<Phase>{Phase::PREPARING, Phase::ENCRYPTING, Phase::VERIFYING}));
    // The size is read from the container on disk, so the two byte counts in the expected journal
    // are checked against the real file and not against a figure the worker supplied.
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
    EXPECT_EQ(rec.order.back(), "finished");
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral(".tmp")));

    // The worker's own percent: 0 at the start, 100 at the end; the figures between come
    // from the engine's reports, whose bytes never go back and end on the source's size.
    EXPECT_EQ(rec.progress, (std::vector<int>{0, 100}));
    ASSERT_FALSE(rec.snapshots.empty());
    // Neighbouring reports may be equal, since a report can come without new bytes, but a drop
    // would make a progress bar jump back.
    for (std::size_t i = 1; i < rec.snapshots.size(); ++i)
        EXPECT_LE(rec.snapshots[i - 1].processed_bytes, rec.snapshots[i].processed_bytes) << i;
    // node_modules is left out by the rules.
    EXPECT_EQ(rec.snapshots.back().processed_bytes, 300000 + 5);
    // 300000 bytes of b.bin plus the 5 of "alpha". The 8 bytes below node_modules must be missing
    // from the total too, or the progress would stop short of 100 percent.
    EXPECT_EQ(rec.snapshots.back().total_bytes, 300000 + 5);

    EXPECT_TRUE(rec.finished->files_not_archived.empty());
    // The excluded folder is reported once by its own path, not by the file inside it.
    EXPECT_EQ(rec.finished->excluded_folders,
              std::vector<std::string>{path("src/node_modules").toStdString()});

    vdr::BackupCore core;
    EXPECT_TRUE(core.verify_backup(dest.toStdString(), password.toStdString()));
}

// A failure before or inside the engine call reaches the window as the engine's typed
// error, never as a text to be searched for words.
TEST_F(BackupWorkerTest, FailuresArriveTyped) {
    write(path("src/a.txt"), QByteArray("alpha"));
    QDir().mkpath(path("empty"));
    // This source is not empty on disk, but its one file lies under an excluded folder. It must
    // fail with the same SourceEmpty as a folder that holds nothing.
    write(path("only-excluded/build/x.o"), QByteArray("left out"));
    struct Case {
        const char* name;
        QString source;
        QString dest;
        vdr::ErrorCode code;
        // The path carried by the error: the source for the three source failures, empty for a
        // refused destination.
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
    // Each case gets its own worker and recorder, so neither signals nor the percent reached carry
    // over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackupWorker worker(c.source, c.dest, password);
        worker.iterations = 1000;
        Recorder rec(worker);
        worker.start();
        ASSERT_TRUE(rec.wait_finished());
        ASSERT_TRUE(worker.wait(10000));
        EXPECT_FALSE(rec.finished->ok());
        EXPECT_EQ(rec.finished->error.code, c.code) << rec.finished->error.message;
        EXPECT_EQ(rec.finished->error.path, c.error_path);
        EXPECT_EQ(rec.order.back(), "finished");
        EXPECT_TRUE(std::find(rec.phases.begin(), rec.phases.end(), Phase::COMPLETED) ==
                    rec.phases.end());
        EXPECT_FALSE(QFileInfo::exists(c.dest));
        EXPECT_FALSE(QFileInfo::exists(c.dest + QStringLiteral(".tmp")));
    }
    // The refusal comes before the destination's missing folders are created, so a refused path
    // leaves nothing behind, not even an empty folder.
    EXPECT_FALSE(QFileInfo::exists(path("refused")));
}

// The emoji lies outside the basic plane and takes two UTF-16 units in a QString. A cut at two
// units would keep half of it; two characters here means three units. A limit beyond the end
// returns the whole text.
TEST(BackupWorkerCut, FirstCharactersCountsCodePoints) {
    const QString text =
        QStringLiteral("é") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("abc");
    EXPECT_EQ(first_characters(text, 2), QStringLiteral("é") + QString::fromUcs4(U"\U0001F600"));
    EXPECT_EQ(first_characters(text, 100), text);
    EXPECT_EQ(first_characters(QString(), 3), QString());
}

// The percent the worker emits, recorded synchronously on this thread.
class MonitorTest : public ::testing::Test {
  protected:
    // The worker is never started: the tests call emit_progress themselves. With a direct
    // connection the slot runs inside that call, so `emitted` is up to date on return without an
    // event loop.
    MonitorTest()
        : worker(QStringLiteral("/src"), QStringLiteral("/d/b.orxh"), QStringLiteral("pw")) {
        QObject::connect(
            &worker, &BackupWorker::progress, &worker, [this](int v) { emitted.push_back(v); },
            Qt::DirectConnection);
    }

    BackupWorker worker;
    std::vector<int> emitted;
};

// The second figure of a pair is the value expected to be sent, with 0 standing for no signal at
// all. -5 is clamped to 0, which is no rise from the start; 30 is sent, 29 and a second 30 are
// not; 250 is clamped to 100, after which 100 is no longer a rise.
TEST_F(MonitorTest, EmitProgressClampsAndOnlyRises) {
    const std::vector<std::pair<int, int>> steps = {
        {-5, 0}, {0, 0}, {30, 30}, {29, 0}, {30, 0}, {250, 100}, {100, 0},
    };
    for (const auto& [in, out] : steps) {
        const std::size_t before = emitted.size();
        worker.emit_progress(in);
        if (out == 0) {
            EXPECT_EQ(emitted.size(), before) << in;
        } else {
            ASSERT_EQ(emitted.size(), before + 1) << in;
            EXPECT_EQ(emitted.back(), out) << in;
        }
    }
}

// Two threads offer the even and the odd figures up to 100. Which of them get through depends on
// timing, but the sequence must rise. For that, comparing with the last value and sending the new
// one have to be a single step: otherwise 40 could be accepted first and still arrive after 41.
TEST_F(MonitorTest, ConcurrentCallersEmitAStrictlyRisingSequence) {
    std::vector<int> seen;
    std::mutex m;
    QObject::connect(
        &worker, &BackupWorker::progress, &worker,
        [&](int v) {
            // Guards the vector while both threads append to it. It does not put the values in
            // order, which stays the job of emit_progress.
            std::lock_guard lock(m);
            seen.push_back(v);
        },
        Qt::DirectConnection);
    std::thread a([&] {
        for (int v = 0; v <= 100; v += 2) worker.emit_progress(v);
    });
    std::thread b([&] {
        for (int v = 1; v <= 100; v += 2) worker.emit_progress(v);
    });
    // Once both threads have been joined, `seen` can be read without the lock. 100 must be its
    // last value, because no other figure can overtake it.
    a.join();
    b.join();
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), 100);
}

}  // namespace
}  // namespace vdr::ui
