// What the Plans page's tests share: a scratch folder with a source, a
// destination, a plans file, a history and a unit folder of their own; a
// fixed clock; a secret store in memory; systemctl replaced through
// VDR_SYSTEMCTL by a script that logs its arguments; and the page's prompts
// bound to the window's themed boxes and file dialogs, whose seams answer.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plans/plan_form.hpp"
#include "plans/plan_store.hpp"
#include "plans/plans_page.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/message_box.hpp"
#include "window_test_support.hpp"

namespace vdr::ui::test {

namespace pl = vdr::plans;

// The fixed clock starts here, so tests can compare created_at, the next run shown in the table
// and the date in a set-aside file's name with exact values.
inline constexpr std::int64_t kPlanNow = 1765843200;  // 2025-12-16 00:00:00 UTC, a Tuesday
// Has 21 characters, above the minimum of 12 that the form demands, so a form filled with it
// passes the password rules.
inline const QString kPassword = QStringLiteral("correct horse battery");

// A secret store in memory, which can also play a store that does not answer.
class MemorySecrets final : public pl::SecretStore {
  public:
    pl::SecretStatus answer = pl::SecretStatus::Ok;  // what every call meets
    std::map<std::string, std::string> kept;
    // Counts attempts, refused ones included, so an unchanged count proves that the page did not
    // even try to write.
    int writes = 0;
    // Names in the order of the erase calls, including names for which nothing was kept.
    std::vector<std::string> erased;

    pl::SecretRead read(std::string_view plan) override {
        pl::SecretRead r;
        r.status = answer;
        if (answer != pl::SecretStatus::Ok) return r;
        const auto it = kept.find(std::string(plan));
        if (it == kept.end()) {
            r.status = pl::SecretStatus::NotFound;
            return r;
        }
        // SecretString is given a copy, so the entry in kept stays whole for later reads whatever
        // the constructor does with its argument.
        std::string copy = it->second;
        r.secret = vdr::SecretString(copy);
        return r;
    }
    pl::SecretStatus write(std::string_view plan, std::string_view password,
                           std::string&) override {
        // Counted before the answer is looked at, so that a write to an unavailable store shows up
        // too.
        ++writes;
        if (answer != pl::SecretStatus::Ok) return answer;
        kept[std::string(plan)] = std::string(password);
        return pl::SecretStatus::Ok;
    }
    pl::SecretStatus erase(std::string_view plan, std::string&) override {
        // The name is logged and the entry dropped whatever answer says; the answer decides just
        // the status handed back.
        erased.emplace_back(plan);
        kept.erase(std::string(plan));
        return answer;
    }
};

// gtest builds a new object for each test, so folder, clock, secrets and page start afresh. What
// is process-wide, namely the environment variable and the seams of the message box and file
// dialog, has to be set in SetUp and cleared in TearDown.
class PlanPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body but still run TearDown, which copes
        // with a page that was not built.
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        source = root + QStringLiteral("/src");
        dest = root + QStringLiteral("/dest");
        write(source + QStringLiteral("/a.txt"), "alpha\n");
        // The sub folder has to exist: a test gives it as a destination inside the source, and
        // that refusal must not be confused with the one for a missing folder.
        write(source + QStringLiteral("/sub/b.txt"), QByteArray(70000, 'b'));
        ASSERT_TRUE(QDir().mkpath(dest));
        plans_file = root + QStringLiteral("/config/veldran/plans.json");
        // Named but not created, so that a test can tell from its absence that no unit was
        // written.
        units = root + QStringLiteral("/units");
        systemctl_log = root + QStringLiteral("/systemctl.log");
        fake_systemctl(0, {});
        qputenv("VDR_SYSTEMCTL", (root + QStringLiteral("/systemctl")).toUtf8());
        // Drops answers and records left in the static seams by an earlier test; recording is then
        // switched on so that shown() can list the boxes.
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        FileDialog::reset();
        // Comes last because the page is given the paths set above.
        build_page();
    }
    void TearDown() override {
        page.reset();
        qunsetenv("VDR_SYSTEMCTL");
        MessageBoxSeam::reset();
        FileDialog::reset();
    }

    // systemctl's stand-in: logs its arguments, one call a line, says `error`
    // on standard error and ends with `status`.
    void fake_systemctl(int status, const QString& error) {
        // "$*" joins the arguments with spaces and >> appends, so each call adds one line to the
        // log. The log path and the error sit inside single quotes in the script, so neither may
        // contain an apostrophe.
        QString script =
            QStringLiteral("#!/bin/sh\necho \"$*\" >> '") + systemctl_log + QStringLiteral("'\n");
        if (!error.isEmpty())
            script += QStringLiteral("echo '") + error + QStringLiteral("' >&2\n");
        script += QStringLiteral("exit %1\n").arg(status);
        // The path is the one VDR_SYSTEMCTL points to, so a test can call this again to change how
        // systemctl behaves while the page is open; the log carries on.
        const QString path = root + QStringLiteral("/systemctl");
        write(path, script.toUtf8());
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Calling it again replaces the page by a new one over the same plans file, clock and secret
    // store.
    void build_page() {
        page = std::make_unique<PlansPage>(plans_file, &clock, nullptr);
        PlanServices services;
        // Shared with the fixture, so a test can change the store's answer or look into it while
        // the page is using it.
        services.secrets = secrets;
        services.history_file = (root + QStringLiteral("/data/backups.json")).toStdString();
        services.unit_folder = units.toStdString();
        services.lock_folder = (root + QStringLiteral("/locks")).toStdString();
        services.cli = "/opt/veldran/bin/veldran-cli";
        page->set_services(services);
        PlanPrompts prompts;
        prompts.choose_folder = [](QWidget* parent, const QString& caption) {
            return FileDialog::getExistingDirectory(parent, caption);
        };
        prompts.choose_file = [](QWidget* parent, const QString& caption) {
            return FileDialog::getOpenFileName(parent, caption, {}, {});
        };
        // Only Yes counts as agreement; closing or cancelling the box refuses.
        prompts.confirm = [](QWidget* parent, const QString& text) {
            return MessageBox::warning(parent, QStringLiteral("VELDRAN"), text,
                                       QMessageBox::Yes | QMessageBox::Cancel) == QMessageBox::Yes;
        };
        prompts.ask_password = [this](QWidget*, const QString& plan, const QString& why) {
            asked.push_back({plan, why});
            // The hook is taken out of the member before it runs, so a prompt opened from within
            // it does not run it again, and a new hook it sets is kept for the next prompt.
            if (auto hook = std::exchange(while_asking, {})) hook();  // once
            // Read after the hook, which may therefore still change it. It is not used up: later
            // prompts get the same answer until a test sets another.
            std::optional<QString> answer = next_password;
            return answer;
        };
        page->set_prompts(prompts);
    }

    template <typename T>
    T* find(const char* name) const {
        T* w = page->findChild<T*>(QString::fromLatin1(name));
        // EXPECT and not ASSERT, because gtest's fatal checks need a function returning void; the
        // missing widget's name is reported before null goes back.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    PlanForm* form() const { return page->form(); }
    QString status() const { return find<QLabel>("PlansStatus")->text(); }
    QString form_error() const { return form()->problem_label->text(); }

    // Opens the form of a new plan and fills it; the caller may change fields before saving.
    void fill_new(const QString& name, const QString& src, const QString& dst,
                  const QString& password = kPassword) {
        // Schedule, exclusions and retention stay as the new form shows them.
        find<QPushButton>("NewPlanButton")->click();
        form()->name_edit->setText(name);
        form()->source_edit->setText(src);
        form()->dest_edit->setText(dst);
        form()->password_edit->setText(password);
        form()->confirm_edit->setText(password);
    }
    void save() { find<QPushButton>("PlanSaveButton")->click(); }

    void select(const QString& name) {
        QTableWidget* t = page->table();
        for (int r = 0; r < t->rowCount(); ++r)
            if (t->item(r, 0)->text() == name) {
                t->selectRow(r);
                return;
            }
        ADD_FAILURE() << "no row " << name.toStdString();
    }

    pl::PlanBook book() const {
        // A separate store reads the file again, so tests check what was saved and not what the
        // page holds in memory.
        return pl::PlanStore(plans_file.toStdString(), &clock).load_if_present();
    }
    QStringList systemctl_calls() const {
        // Each logged line ends with a newline, which would leave an empty last part;
        // SkipEmptyParts drops it, so the size of the list is the number of calls.
        return QString::fromUtf8(read(systemctl_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList containers() const {
        return QDir(dest).entryList({QStringLiteral("*.orxh")}, QDir::Files, QDir::Name);
    }

    // Declared first and so destroyed last: the folder is removed after the page and the clock are
    // gone.
    QTemporaryDir tmp;
    QString root, source, dest, plans_file, units, systemctl_log;
    // The page holds its address, so it must stay declared before the page, which is then
    // destroyed first.
    pl::FixedClock clock{kPlanNow};
    std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
    std::optional<QString> next_password;
    std::function<void()> while_asking;  // runs inside the password prompt
    struct Asked {
        QString plan;
        QString why;
    };
    // One entry for each password prompt, in order, with the plan's name and the reason the page
    // gave.
    std::vector<Asked> asked;
    std::unique_ptr<PlansPage> page;
};

}  // namespace vdr::ui::test
