// The "Plans" page: the saved backup plans with their state (last success,
// next run, "en retard" in amber, a failed last run in red); "Nouveau plan",
// "Modifier" and "Supprimer" with the plans' own rules; and "Lancer
// maintenant", which runs the plan on the engine off the user-interface
// thread (the same lock, the same history as veldran-cli). Saving a
// scheduled plan installs its systemd user timer; its password goes to the
// desktop's secret store, and where none answers it is asked at each run and
// kept nowhere. A plan's off-site copies (rclone's remotes) are checked off
// the user-interface thread before the plan is saved; the page shows, for the
// selected plan, each remote's last copy or last failure, and the upload's
// progress while a run copies. Also keeps the sidebar's protection card truthful.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plans/clock.hpp"
#include "plans/plan_form.hpp"
#include "plans/plan_runner.hpp"
#include "plans/secret_store.hpp"
#include "plans/status.hpp"
#include "plans/systemd_units.hpp"
#include "veldran/api.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QThreadPool;

namespace vdr::ui {

// What the page asks of a person. The window binds these to its themed
// boxes and its file dialogs; tests to answers of their own. An empty
// function falls back to Qt's own dialogs (and the page's password dialog).
struct PlanPrompts {
    // A folder or a file, empty when cancelled.
    std::function<QString(QWidget* parent, const QString& caption)> choose_folder;
    std::function<QString(QWidget* parent, const QString& caption)> choose_file;
    // A question with "Continuer" and "Annuler"; true to go on.
    std::function<bool(QWidget* parent, const QString& text)> confirm;
    // The password of a plan for one run; absent when the person declines.
    std::function<std::optional<QString>(QWidget* parent, const QString& plan, const QString& why)>
        ask_password;
};

// Where the page finds what surrounds the plans. Empty members take the
// product's defaults.
struct PlanServices {
    std::shared_ptr<vdr::plans::SecretStore> secrets;  // the desktop's store
    std::string history_file;                          // the shared history
    std::string unit_folder;                           // the user's systemd units
    std::string lock_folder;                           // the plans' run locks
    std::string cli;                                   // veldran-cli, for the service unit
    vdr::plans::SystemctlRunner systemctl;             // systemctl --user (or VDR_SYSTEMCTL)
    std::string rclone;  // the rclone program (empty: $VDR_RCLONE, else "rclone")
};

class PlansPage : public QWidget {
    Q_OBJECT

  public:
    // `plans_file`: the plans file; `clock`: the time the states are read at
    // (null: the system's); `on_protection`: told the card's words at each refresh.
    PlansPage(QString plans_file, const vdr::plans::Clock* clock,
              std::function<void(const vdr::plans::Protection&)> on_protection,
              QWidget* parent = nullptr);
    // Cancels a run still going and waits for it.
    ~PlansPage() override;

    void set_prompts(PlanPrompts prompts);
    void set_services(PlanServices services);

    // Reads the plans file again and redraws.
    void refresh();
    // The time of the newest backup the history holds, plans or not (absent: none),
    // which the protection status counts too.
    void set_last_backup(std::optional<std::int64_t> at);

    [[nodiscard]] QTableWidget* table() const { return table_; }
    [[nodiscard]] QPushButton* run_button() const { return run_button_; }
    [[nodiscard]] QLabel* status_label() const { return status_; }
    [[nodiscard]] QTableWidget* copies_table() const { return copies_; }
    [[nodiscard]] PlanForm* form() const { return form_; }
    [[nodiscard]] bool running() const noexcept { return running_; }

  Q_SIGNALS:
    // After each run, with its outcome.
    void run_finished(const QString& plan, bool succeeded);
    // After the remote destinations of a plan being saved were checked (off
    // the user-interface thread), once the plan is saved or refused.
    void remotes_checked();

  private:
    enum class Tone { Plain, Good, Warning, Bad };
    void set_status(const QString& text, Tone tone);
    [[nodiscard]] QString selected_name() const;
    // The plan of that name, read from the plans file; absent (and the page
    // says why) when it is gone or the file cannot be read.
    [[nodiscard]] std::optional<vdr::plans::Plan> load_plan(const QString& name);
    [[nodiscard]] const vdr::plans::Clock& clock() const;
    [[nodiscard]] vdr::plans::SecretStore& secrets();
    [[nodiscard]] std::string unit_folder() const;
    [[nodiscard]] std::string history_file() const;
    [[nodiscard]] std::string cli() const;
    [[nodiscard]] vdr::plans::CommandResult systemctl(const std::vector<std::string>& args) const;

    void open_new();
    void open_edit();
    void close_form();
    void save_form();
    // Saves what the form gave, its remote destinations checked; `warnings`:
    // remotes that do not answer today (French).
    void commit_form(const std::shared_ptr<PlanForm::Result>& taken,
                     const std::vector<std::string>& warnings);
    void start_remote_check(const std::shared_ptr<PlanForm::Result>& kept, std::uint64_t round);
    void abandon_check();
    void show_copies();
    void show_upload(const QString& location, std::uint64_t done, std::uint64_t total);
    void remove_selected();
    void run_selected();
    void start_run(const vdr::plans::Plan& plan, vdr::SecretString password);
    void finish_run(const vdr::plans::RunOutcome& outcome, const QString& plan);
    void browse(bool folder, bool destination);

    QString plans_file_;
    const vdr::plans::Clock* clock_;
    std::function<void(const vdr::plans::Protection&)> on_protection_;
    std::optional<std::int64_t> last_backup_;
    PlanPrompts prompts_;
    PlanServices services_;

    QStackedWidget* stack_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QPushButton* edit_button_ = nullptr;
    QPushButton* remove_button_ = nullptr;
    QPushButton* run_button_ = nullptr;
    QTableWidget* copies_ = nullptr;  // the selected plan's off-site copies
    QProgressBar* progress_ = nullptr;
    QLabel* upload_ = nullptr;  // the upload running to a remote
    QLabel* status_ = nullptr;
    PlanForm* form_ = nullptr;

    QThreadPool* pool_ = nullptr;  // one thread: the plan's run
    vdr::CancellationToken cancel_;
    QThreadPool* check_pool_ = nullptr;  // one thread: the remote checks of the form
    vdr::CancellationToken check_cancel_;
    bool checking_ = false;
    std::uint64_t check_round_ = 0;               // a check's answer counts only in its own round
    std::vector<vdr::plans::PlanEntry> entries_;  // as the last refresh read them
    bool running_ = false;
    QString running_plan_;
    // Set while a handler waits on the secret store or a person (nested event
    // loops): a second click is not taken meanwhile.
    bool busy_ = false;
};

// $XDG_CONFIG_HOME/veldran/plans.json, or empty when no folder is known.
[[nodiscard]] std::string default_plans_file_or_empty();

// Puts the protection's words on the sidebar's card (title, message, colour).
void show_protection(QWidget* sidebar, const vdr::plans::Protection& protection);

}  // namespace vdr::ui
