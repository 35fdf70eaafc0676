// The form of one backup plan: name, source, destination folder, off-site
// copies (rclone's "REMOTE:path") and their bandwidth limit, exclusions,
// schedule, retention, verification and password (twice). Passive: it reads
// its fields into a plan and says in French why they cannot be one; the page
// saves what it gives.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "plans/plan.hpp"
#include "veldran/front_end.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace vdr::ui {

// The looks of the Plans page's buttons: the main action, and the others.
[[nodiscard]] QString primary_button_style();
[[nodiscard]] QString secondary_button_style();

class PlanForm : public QWidget {
    Q_OBJECT

  public:
    explicit PlanForm(QWidget* parent = nullptr);

    // Empty fields for a new plan (verification on, default exclusions on, manual).
    void start_new();
    // The fields of a saved plan; its name cannot change (its containers carry
    // it) and the password fields, left empty, keep the stored password.
    void start_edit(const vdr::plans::Plan& plan);
    [[nodiscard]] bool editing() const noexcept { return editing_; }

    struct Result {
        vdr::plans::Plan plan;
        vdr::SecretString password;  // empty: keep the stored one (editing only)
    };
    // The plan the fields describe, or absent with the reason in `problem`
    // (French) and shown in the form. The password fields are wiped either way.
    [[nodiscard]] std::optional<Result> take(std::string& problem);

    // Shows a refusal under the fields (empty: none).
    void show_problem(const QString& text);
    // Shows what the page is doing with the fields (empty: nothing).
    void show_note(const QString& text);

    QLabel* title_label = nullptr;
    QLineEdit* name_edit = nullptr;
    QLineEdit* source_edit = nullptr;
    QPushButton* btn_source_folder = nullptr;
    QPushButton* btn_source_file = nullptr;
    QLineEdit* dest_edit = nullptr;
    QPushButton* btn_dest = nullptr;
    QListWidget* remotes_list = nullptr;  // one "REMOTE:path" an item
    QLineEdit* remote_edit = nullptr;
    QPushButton* btn_add_remote = nullptr;
    QPushButton* btn_remove_remote = nullptr;
    QLineEdit* bwlimit_edit = nullptr;
    QCheckBox* default_excludes = nullptr;
    QPlainTextEdit* excludes_edit = nullptr;
    QComboBox* frequency = nullptr;
    QComboBox* weekday = nullptr;
    QLineEdit* time_edit = nullptr;
    QSpinBox* keep_last = nullptr;
    QSpinBox* keep_daily = nullptr;
    QSpinBox* keep_weekly = nullptr;
    QSpinBox* keep_monthly = nullptr;
    QCheckBox* verify_after = nullptr;
    QLineEdit* password_edit = nullptr;
    QLineEdit* confirm_edit = nullptr;
    QLabel* password_hint = nullptr;
    QLabel* problem_label = nullptr;
    QLabel* note_label = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_cancel = nullptr;

    // Adds the typed remote destination to the list; false (and the reason
    // shown) when it is not "REMOTE:path" or is listed already.
    bool add_remote();
    void remove_remote();
    // The remote destinations listed, in order.
    [[nodiscard]] std::vector<std::string> remotes() const;

  private:
    [[nodiscard]] std::optional<std::string> remote_problem(const QString& typed,
                                                            std::string& location) const;
    void update_schedule_fields();
    void wipe_passwords();

    bool editing_ = false;
    std::int64_t created_at_ = 0;
    std::vector<vdr::plans::Destination> extra_destinations_;
};

}  // namespace vdr::ui
