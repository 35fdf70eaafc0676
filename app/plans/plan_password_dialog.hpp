// The dialog that asks a plan's password for one run, where the desktop's
// secret store does not give it. What is typed serves that run only.
#pragma once

#include <QDialog>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vdr::ui {

class PlanPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    // `why`: what the store said (French), shown above the field.
    PlanPasswordDialog(const QString& plan, const QString& why, QWidget* parent = nullptr);

    // Runs the dialog; the password, or absent when cancelled. The field is cleared.
    [[nodiscard]] std::optional<QString> ask();

    QLabel* message = nullptr;
    QLineEdit* password_edit = nullptr;
    QPushButton* btn_run = nullptr;
    QPushButton* btn_cancel = nullptr;
};

}  // namespace vdr::ui
