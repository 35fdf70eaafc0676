// The window's longest event-loop stall while it handles large inputs (not a test: a
// measure to read). A 5 ms heartbeat timer runs on the user-interface thread; the
// longest gap between two of its beats, minus the period, is the stall. Scenarios:
//   contents  a container of N entries typed into the restore form, until its tree shows
//   check     its top folder unchecked, then checked again (one click each)
//   history   a history file of R records opened on the history page, until shown
//   backup    a backup of the N-file source started, for 3 s, then cancelled
// Usage: window_stalls [N=200000] [R=20000] (offscreen: QT_QPA_PLATFORM=offscreen).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "backup_core/operations/backup_impl.hpp"
#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "views/backup_page.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"

namespace {

using vdr::ui::MainWindow;

// The longest gap between two beats of a 5 ms timer, from start() to stop().
class StallMeter {
  public:
    StallMeter() {
        timer_.setInterval(5);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // The longest stall in milliseconds (the gap beyond the timer's period), the time
    // since start() included as the last gap.
    double stop() {
        timer_.stop();
        longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
        return std::max(0.0, static_cast<double>(longest_) / 1e6 - 5.0);
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// Runs the event loop until `done` holds (checked every 10 ms) or `limit_ms` passed.
bool run_until(const std::function<bool()>& done, int limit_ms) {
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || clock.elapsed() > limit_ms) loop.quit();
    });
    poll.start(10);
    loop.exec();
    return done();
}

void report(const char* scenario, double stall_ms, qint64 elapsed_ms, const std::string& note) {
    std::printf("%-9s longest stall %8.1f ms   elapsed %7lld ms   %s\n", scenario, stall_ms,
                static_cast<long long>(elapsed_ms), note.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The themed boxes, as the program installs them (they answer the recorded answers).
    vdr::ui::_veldran_install_messagebox_override();
    const int files = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int records = argc > 2 ? std::atoi(argv[2]) : 20000;
    QTemporaryDir tmp;
    if (!tmp.isValid()) return 1;
    QDir::setCurrent(tmp.path());
    const QString root = tmp.path();
    const std::string password = "correct horse battery staple";

    // The source: `files` small files in 100 folders under one top folder.
    std::fprintf(stderr, "preparing %d files...\n", files);
    for (int d = 0; d < 100; ++d) QDir().mkpath(root + QStringLiteral("/src/top/d%1").arg(d));
    for (int i = 0; i < files; ++i) {
        QFile f(root + QStringLiteral("/src/top/d%1/f%2.txt").arg(i % 100).arg(i));
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.write("x");
    }
    const QString container = root + QStringLiteral("/big.orxh");
    {
        vdr::BackupImpl core;
        const vdr::Result r = core.create_backup((root + QStringLiteral("/src")).toStdString(),
                                                 container.toStdString(), password, 1000);
        if (!r.ok) {
            std::fprintf(stderr, "container: %s\n", r.reason.c_str());
            return 1;
        }
    }
    // The history: `records` records.
    {
        QFile h(root + QStringLiteral("/h.json"));
        if (!h.open(QIODevice::WriteOnly)) return 1;
        h.write("{");
        for (int i = 0; i < records; ++i) {
            const QString id = QStringLiteral("%1").arg(i, 16, 10, QLatin1Char('0'));
            h.write(QStringLiteral("%1\"%2\": {\"backup_id\": \"%2\", \"name\": \"b%3.orxh\","
                                   " \"source\": \"/data/s%3\", \"size\": %3, \"files_count\": 1,"
                                   " \"timestamp\": \"2024-01-01T00:00:00\","
                                   " \"file_path\": \"/nowhere/b%3.orxh\"}")
                        .arg(i == 0 ? QString() : QStringLiteral(","), id)
                        .arg(i)
                        .toUtf8());
        }
        h.write("}");
    }

    vdr::ui::MessageBoxSeam::setRecording(true);
    MainWindow window;
    window.seams().backup_iterations = 1000;
    window.seams().history_file = root + QStringLiteral("/h.json");
    window.seams().is_external_destination = [](const QString&) { return true; };
    // No desktop notification from a bench.
    window.seams().notifier = [](const QString&, const QString&) {};
    window.resize(1178, 800);
    window.show();
    run_until([] { return false; }, 300);  // the window settles
    StallMeter meter;
    QElapsedTimer clock;

    // contents
    vdr::ui::RestoreController& restore = window.restore();
    window._switch_premium_page(vdr::ui::PAGE_RESTORE);
    meter.start();
    clock.start();
    restore.tab()->backup_edit->setText(container);
    const bool shown = run_until(
        [&] {
            return !restore.restore_contents_pending() &&
                   restore.tab()->content_tree->total_files() > 0;
        },
        120000);
    report("contents", meter.stop(), clock.elapsed(),
           "tree shows its first rows: " + std::string(shown ? "yes" : "NO") + ", " +
               std::to_string(restore.tab()->content_tree->total_files()) + " files");

    // check
    vdr::ui::ContentTree& tree = *restore.tab()->content_tree;
    meter.start();
    clock.start();
    tree.set_check_state("top", Qt::Unchecked);
    run_until([] { return false; }, 50);
    tree.set_check_state("top", Qt::Checked);
    run_until([] { return false; }, 50);
    report("check", meter.stop(), clock.elapsed(),
           "two clicks on a folder of " + std::to_string(tree.total_files()) + " files, " +
               std::to_string(tree.checked_files()) + " checked after");

    // history
    meter.start();
    clock.start();
    window._switch_premium_page(vdr::ui::PAGE_HISTORY);
    const bool read = run_until([&] { return !window.history().busy(); }, 120000);
    report("history", meter.stop(), clock.elapsed(),
           std::to_string(records) + " records shown: " + (read ? "yes" : "NO"));

    // backup
    vdr::ui::BackupController& backup = window.backup();
    window._switch_premium_page(vdr::ui::PAGE_BACKUP);
    backup.tab()->source_edit->setText(root + QStringLiteral("/src"));
    backup.tab()->dest_edit->setText(root + QStringLiteral("/out/b.orxh"));
    backup.tab()->password_edit->setText(QString::fromStdString(password));
    backup.tab()->confirm_edit->setText(QString::fromStdString(password));
    // Boxes answer at once (a backup that ends within the 3 s says so in one).
    for (int i = 0; i < 4; ++i) vdr::ui::MessageBoxSeam::setNextAnswer(QMessageBox::Ok);
    meter.start();
    clock.start();
    backup.tab()->btn_backup->click();
    run_until([&] { return !backup.backup_running(); }, 3000);
    const bool ran = backup.backup_running();
    backup._request_backup_cancel();
    run_until([&] { return !backup.backup_running(); }, 60000);
    report("backup", meter.stop(), clock.elapsed(),
           std::string("started on ") + std::to_string(files) + " files, " +
               (ran ? "cancelled after 3 s" : "ended within 3 s"));
    return 0;
}
