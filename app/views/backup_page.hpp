// The backup form (its input widgets) and the page that arranges those same
// widgets in settings-style rows with the progress card and the summary.
#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace vdr::ui {

class HeaderV2;
class ProgressMetricsBar;
class SummaryCard;

// Looks shared by the form pages.
[[nodiscard]] QString browse_button_look();
[[nodiscard]] QString launch_button_look();
[[nodiscard]] QString eye_button_look();
// The look of an "Annuler" button beside a start button.
[[nodiscard]] QString cancel_button_look();
[[nodiscard]] QString form_group_box_look();

// What "Tester la sécurité" checks, in its tooltip and its result: this machine's
// cryptography, not the password.
inline const QString SECURITY_TEST_SCOPE = QStringLiteral(
    "Vérifie la cryptographie de cette machine (chiffrement, dérivation de clé, source "
    "aléatoire). Ce test ne juge pas votre mot de passe.");

class BackupTab : public QWidget {
    Q_OBJECT
  public:
    explicit BackupTab(QWidget* parent = nullptr);

    QLineEdit* source_edit = nullptr;
    QPushButton* btn_browse_source = nullptr;
    QLineEdit* dest_edit = nullptr;
    QPushButton* btn_browse_dest = nullptr;
    QLineEdit* password_edit = nullptr;
    QPushButton* btn_toggle_pw = nullptr;
    QLineEdit* confirm_edit = nullptr;
    QPushButton* btn_toggle_confirm = nullptr;
    // Under the password: how hard it is to guess (zxcvbn), as a bar and a verdict.
    QProgressBar* strength_bar = nullptr;
    QLabel* strength_label = nullptr;
    QPushButton* btn_test = nullptr;
    QPushButton* btn_backup = nullptr;
    // "Annuler", beside btn_backup, shown only while a backup runs.
    QPushButton* btn_cancel_backup = nullptr;

    void _toggle_password_visibility();
    void _toggle_confirm_visibility();
};

class BackupPageV2 : public QWidget {
    Q_OBJECT
  public:
    explicit BackupPageV2(BackupTab* backup_tab, QWidget* parent = nullptr);

    // The layout's minimum, so that a scroll area scrolls rather than squeezes.
    [[nodiscard]] QSize minimumSizeHint() const override;

    BackupTab* _backup_tab = nullptr;
    HeaderV2* header = nullptr;
    ProgressMetricsBar* progress_card = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    SummaryCard* summary_card = nullptr;
};

// Shows or hides the text of `edit` and dresses its eye button accordingly.
void toggle_echo(QLineEdit* edit, QPushButton* eye_button);

}  // namespace vdr::ui
