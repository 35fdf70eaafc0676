// The window in a prepared state, for scripts/screenshot.sh (SCENE=...). A separate
// program that is never installed: the application itself has no such switches.
//   VDR_SCENE=history    the history page with recorded backups, one of them gone
//   VDR_SCENE=verifying  a verification held part-way through
//   VDR_SCENE=cancelled  a backup cancelled part-way through
//   VDR_SCENE=contents   the restore page showing a backup's content tree, part checked
//   VDR_SCENE=warnings   a backup that left folders out: the warning box, the amber card
//   VDR_SCENE=failed     a backup to a volume that is not mounted: the failure box
//   VDR_SCENE=restored   a finished restore: the box naming its folder
//   VDR_SCENE=plans      the Plans page with three plans: up to date, late, failed
//   VDR_SCENE=planform   the same plans, and the form of a new plan refused with its reason
// It works in the current folder (the script starts it in a scratch folder).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "plans/plan_form.hpp"
#include "plans/plan_store.hpp"
#include "plans/plans_page.hpp"
#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"
#include "veldran/backup_core.hpp"
#include "views/backup_page.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"

namespace {

// One password serves both the containers made here and the fields filled in later, so the restore
// page can open what make_container() wrote.
[[nodiscard]] QString password() {
    return QStringLiteral("correct horse battery");
}

// Parent folders are created first because QFile::open() does not make them. WriteOnly empties a
// file that already exists; a file that cannot be opened is skipped silently.
void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(content);
}

// bounded(256) yields 0 to 255, so each byte value can occur, and the content differs from one run
// to the next.
QByteArray noise(qsizetype n) {
    QByteArray out(n, '\0');
    for (char& c : out) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return out;
}

// Fills data/<folder> with three files, backs it up to backups/<name> and returns the container's
// absolute path. With bytes = 600000, rapport.pdf gets 600000 bytes and ete.jpg 200000. The result
// of create_backup() is dropped, so the path comes back whether or not the backup succeeded.
QString make_container(const QString& folder, const QString& name, qsizetype bytes) {
    const QString source = QDir::current().filePath(QStringLiteral("data/") + folder);
    write(source + QStringLiteral("/rapport.pdf"), noise(bytes));
    write(source + QStringLiteral("/notes.txt"), "notes");
    write(source + QStringLiteral("/photos/ete.jpg"), noise(bytes / 3));
    QString dest = QDir::current().filePath(QStringLiteral("backups/") + name);
    QDir().mkpath(QFileInfo(dest).absolutePath());
    vdr::BackupCore core;
    static_cast<void>(core.create_backup(source.toStdString(), dest.toStdString(),
                                         password().toStdString(), 1000));
    return dest;
}

// Holds an operation's thread from its `from`-th report on until released.
struct Hold {
    // Guards the three fields below: the operation's thread changes them in arrive() while the
    // window's thread reads or sets them through is_reached() and release().
    std::mutex mutex;
    std::condition_variable cv;
    int reports = 0;
    bool reached = false;
    bool released = false;
    // Called on the operation's thread through engine_report_hook. With from = 3, the first two
    // calls return at once and the third sets reached and blocks. After release() the wait
    // condition already holds, so later calls pass straight through.
    void arrive(int from) {
        std::unique_lock lock(mutex);
        if (++reports < from) return;
        reached = true;
        // The condition covers spurious wake-ups and a release() that came before the wait.
        // Waiting gives up the mutex, which is what lets is_reached() and release() take it while
        // the thread is held.
        cv.wait(lock, [this] { return released; });
    }
    bool is_reached() {
        std::lock_guard lock(mutex);
        return reached;
    }
    void release() {
        {
            // Changing the flag under the mutex keeps a thread from testing it and then missing
            // the notification. The scope ends before notify_all(), so the woken thread does not
            // run straight into a locked mutex.
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

// Three plans in the scratch folder's plans file: up to date, late, failed.
void write_plans() {
    namespace pl = vdr::plans;
    const pl::SystemClock clock;
    // Read once, so that the ages of all three plans count back from the same instant.
    const std::int64_t now = clock.now();
    const QString folder = QDir::current().filePath(QStringLiteral("backups"));
    pl::PlanStore(pl::default_plans_file(), &clock).update([&](pl::PlanBook& book) {
        // Appends one plan whose last success lies success_ago seconds in the past. A failure_ago
        // of 0 leaves last_failure unset, so the plan has no failure on record.
        auto add = [&](const char* name, pl::Frequency f, std::int64_t success_ago,
                       std::int64_t failure_ago) {
            pl::PlanEntry e;
            e.plan.name = name;
            e.plan.source = QDir::current().filePath(QStringLiteral("data")).toStdString();
            e.plan.destination = folder.toStdString();
            e.plan.schedule.frequency = f;
            e.plan.schedule.hour = 21;
            e.plan.schedule.weekday = 4;
            // Sixty days, or 5184000 seconds, ago: earlier than the oldest success below, which is
            // 20 days old, so no plan ran before it was created.
            e.plan.created_at = now - std::int64_t{60} * 86400;
            e.state.last_success = pl::RunSuccess{now - success_ago, "", 1, 1, true};
            if (failure_ago > 0)
                e.state.last_failure = pl::RunFailure{now - failure_ago, "destination_missing",
                                                      "Le support n'est peut-être pas monté"};
            book.entries.push_back(e);
        };
        // The last success is 3 hours (10800 s) old, well within a daily rhythm: the plan that is
        // up to date.
        add("documents", pl::Frequency::Daily, std::int64_t{3} * 3600, 0);
        // Twenty days without a success is more than two weekly turns: the late plan.
        add("photos", pl::Frequency::Weekly, std::int64_t{20} * 86400, 0);
        // The failure is 30 minutes old and the success 5 hours, so the failure is the more recent
        // of the two: the failed plan.
        add("projets", pl::Frequency::Hourly, std::int64_t{5} * 3600, 1800);
        return true;
    });
}

}  // namespace

// The environment is prepared first, then the window is built, the scene set up, the window shown
// and the event loop run. Clicks that start an operation are queued or come from a timer, so they
// happen inside the loop, with the window already on screen.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vdr::ui::_veldran_install_messagebox_override();
    QFont font(QStringLiteral("Segoe UI"), 10);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);

    using vdr::ui::MainWindow;
    using vdr::ui::OperationType;
    Hold hold;  // outlives the window, whose threads it may be holding
    // Empty when the variable is unset. An empty or unknown name matches no branch below, and the
    // window simply opens in its initial state.
    const QString scene = qEnvironmentVariable("VDR_SCENE");
    // The prefix matches both "plans" and "planform", which share the same prepared plans.
    if (scene.startsWith(QStringLiteral("plan"))) {
        // The plans file and the history of the scratch folder, never the user's.
        qputenv("XDG_CONFIG_HOME", QDir::current().filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", QDir::current().filePath(QStringLiteral("share")).toUtf8());
        // Comes after the two qputenv() calls, because the path from default_plans_file() has to
        // lie in the scratch folder, and before the window is built, so the plans are there when
        // it starts.
        write_plans();
    }
    MainWindow window;
    // Set before any scene starts an operation in the window.
    window.seams().backup_iterations = 1000;
    // Used by the cancelled scene alone, but declared here so that it is still alive, and ticking,
    // while exec() runs.
    QTimer poll;

    if (scene == QStringLiteral("history")) {
        make_container(QStringLiteral("Documents"), QStringLiteral("documents_2026.orxh"), 600000);
        make_container(QStringLiteral("Photos"), QStringLiteral("photos_ete.orxh"), 2400000);
        const QString gone =
            make_container(QStringLiteral("Projets"), QStringLiteral("projets.orxh"), 90000);
        // Deleted only after the backup was made, which leaves a recorded backup whose file is
        // gone.
        QFile::remove(gone);
        window._switch_premium_page(vdr::ui::PAGE_HISTORY);
    } else if (scene == QStringLiteral("verifying")) {
        const QString container =
            make_container(QStringLiteral("Archives"), QStringLiteral("archives.orxh"), 9000000);
        // The verification runs up to its second report and then stays there, its progress frozen
        // on screen, until release() is called after the event loop has ended.
        window.seams().engine_report_hook = [&hold](OperationType) { hold.arrive(2); };
        window.restore().tab()->backup_edit->setText(container);
        window.restore().tab()->restore_edit->setText(
            QDir::current().filePath(QStringLiteral("out")));
        window.restore().tab()->restore_password->setText(password());
        window._switch_premium_page(vdr::ui::PAGE_RESTORE);
        // A zero timer fires only once the event loop runs, so the click comes after window.show()
        // below.
        QTimer::singleShot(0, &window, [&window] { window.restore().tab()->btn_verify->click(); });
    } else if (scene == QStringLiteral("contents")) {
        const QString source = QDir::current().filePath(QStringLiteral("data/Documents"));
        write(source + QStringLiteral("/thèse/chapitre_1.odt"), noise(240000));
        write(source + QStringLiteral("/thèse/chapitre_2.odt"), noise(310000));
        write(source + QStringLiteral("/thèse/figures/courbe.png"), noise(90000));
        write(source + QStringLiteral("/factures/2026-01.pdf"), noise(52000));
        write(source + QStringLiteral("/factures/2026-02.pdf"), noise(48000));
        write(source + QStringLiteral("/notes.txt"), "notes");
        const QString dest = QDir::current().filePath(QStringLiteral("backups/documents.orxh"));
        QDir().mkpath(QFileInfo(dest).absolutePath());
        vdr::BackupCore core;
        static_cast<void>(core.create_backup(source.toStdString(), dest.toStdString(),
                                             password().toStdString(), 1000));
        window.restore().tab()->backup_edit->setText(dest);
        window.restore().tab()->restore_edit->setText(
            QDir::current().filePath(QStringLiteral("out")));
        window.restore().tab()->restore_password->setText(password());
        {
            // The contents are read on a runner: wait for the tree.
            QEventLoop loop;
            // Connected before the loading starts, so that the signal cannot be missed.
            QObject::connect(&window.restore(), &vdr::ui::RestoreController::contents_loaded, &loop,
                             &QEventLoop::quit);
            window.restore()._load_restore_contents();
            // If nothing is pending any more, contents_loaded has already been emitted or will not
            // come, and entering the loop would then wait for ever.
            if (window.restore().restore_contents_pending()) loop.exec();
        }
        auto* tree = window.restore().tab()->content_tree;
        tree->expandAll();
        // Needs the loaded tree, hence the wait above. Unchecking one folder out of several is
        // what makes the tree part checked.
        tree->set_check_state("factures", Qt::Unchecked);
        window._switch_premium_page(vdr::ui::PAGE_RESTORE);
    } else if (scene == QStringLiteral("cancelled")) {
        const QString source = QDir::current().filePath(QStringLiteral("data/Documents"));
        for (int i = 0; i < 6; ++i)
            write(source + QStringLiteral("/fichier_%1.bin").arg(i), noise(400000));
        // The backup is stopped at its third report, which gives the timer below a fixed point at
        // which to cancel.
        window.seams().engine_report_hook = [&hold](OperationType) { hold.arrive(3); };
        window.backup().tab()->source_edit->setText(source);
        window.backup().tab()->dest_edit->setText(
            QDir::current().filePath(QStringLiteral("backups/documents.orxh")));
        window.backup().tab()->password_edit->setText(password());
        window.backup().tab()->confirm_edit->setText(password());
        // The internal-disk question, then the cancel confirmation, answered here.
        vdr::ui::MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
        QTimer::singleShot(0, &window, [&window] { window.backup().tab()->btn_backup->click(); });
        poll.setInterval(50);
        // The hook runs on the operation's thread, where widgets must not be touched. The window's
        // thread therefore looks every 50 ms whether the hold has been reached and does the
        // clicking itself.
        QObject::connect(&poll, &QTimer::timeout, &window, [&] {
            if (!hold.is_reached()) return;
            // Stopped first, so that a tick arriving while the confirmation is handled cannot
            // click a second time.
            poll.stop();
            // The answer set earlier was for the internal-disk question; the cancel confirmation
            // needs one of its own.
            vdr::ui::MessageBoxSeam::setNextAnswer(QMessageBox::Yes);
            window.backup().tab()->btn_cancel_backup->click();
            // Released only after the cancel click. Let go earlier, the backup could run to its
            // end before the request reached it.
            hold.release();
        });
        poll.start();
    }
    // Starts a second chain of scenes. The names handled above match nothing here and go on to
    // window.show().
    if (scene == QStringLiteral("warnings") || scene == QStringLiteral("failed")) {
        const QString source = QDir::current().filePath(QStringLiteral("data/Projet"));
        write(source + QStringLiteral("/main.cpp"), "int main() {}");
        write(source + QStringLiteral("/build/main.o"), noise(30000));
        write(source + QStringLiteral("/.git/HEAD"), "ref: refs/heads/main");
        write(source + QStringLiteral("/node_modules/lib/index.js"), "module.exports = 1;");
        window.backup().tab()->source_edit->setText(source);
        window.backup().tab()->dest_edit->setText(
            scene == QStringLiteral("failed")
                ? QStringLiteral("/Volumes/Partage/projet.orxh")
                : QDir::current().filePath(QStringLiteral("backups/projet.orxh")));
        window.backup().tab()->password_edit->setText(password());
        window.backup().tab()->confirm_edit->setText(password());
        // The failed scene prepares no answer, since the box it opens is the very thing to be
        // shown.
        if (scene == QStringLiteral("warnings"))
            vdr::ui::MessageBoxSeam::setNextAnswer(QMessageBox::Yes);  // internal disk
        QTimer::singleShot(0, &window, [&window] { window.backup().tab()->btn_backup->click(); });
    } else if (scene.startsWith(QStringLiteral("plan"))) {
        auto* page = window.findChild<vdr::ui::PlansPage*>();
        window._switch_premium_page(5);
        // Rows count from 0, so this selects the second one.
        page->table()->selectRow(1);
        if (scene == QStringLiteral("planform")) {
            page->findChild<QPushButton*>(QStringLiteral("NewPlanButton"))->click();
            // Fetched after the click above, which opens the form.
            vdr::ui::PlanForm* form = page->form();
            const QString home = QDir::current().filePath(QStringLiteral("data/Documents"));
            // The destination folder really exists, but it lies inside data/Documents, the folder
            // chosen as source. The name entered below also repeats that of an existing plan.
            QDir().mkpath(home + QStringLiteral("/Sauvegardes"));
            form->name_edit->setText(QStringLiteral("documents"));
            form->source_edit->setText(home);
            form->dest_edit->setText(home + QStringLiteral("/Sauvegardes"));
            form->excludes_edit->setPlainText(QStringLiteral("*.tmp\n.cache/"));
            form->frequency->setCurrentIndex(3);
            form->weekday->setCurrentIndex(4);
            form->time_edit->setText(QStringLiteral("20:30"));
            form->keep_last->setValue(3);
            form->keep_weekly->setValue(8);
            form->password_edit->setText(password());
            form->confirm_edit->setText(password());
            // Pressed last, with the fields filled in, so that the form is left standing with the
            // reason for its refusal.
            form->btn_save->click();
        }
    } else if (scene == QStringLiteral("restored")) {
        // The container has to be on disk before its path is entered and the restore is started.
        const QString container =
            make_container(QStringLiteral("Documents"), QStringLiteral("documents.orxh"), 200000);
        window.restore().tab()->backup_edit->setText(container);
        window.restore().tab()->restore_edit->setText(
            QDir::current().filePath(QStringLiteral("out")));
        window.restore().tab()->restore_password->setText(password());
        window._switch_premium_page(vdr::ui::PAGE_RESTORE);
        QTimer::singleShot(0, &window, [&window] { window.restore().tab()->btn_restore->click(); });
    }
    window.show();
    const int code = QApplication::exec();
    // Without this, a thread still held by the verifying scene would sleep on in arrive() and the
    // join would never end. In the other scenes it changes nothing.
    hold.release();  // before the window joins its threads
    return code;
}
