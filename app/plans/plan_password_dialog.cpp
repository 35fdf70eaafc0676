/*
 * Puts up a modal question with one masked field, then hands the typed text back once and empties
 * the field, so the widget keeps no password after ask() returns.
 */
#include "plans/plan_password_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/theme.hpp"

namespace vdr::ui {

PlanPasswordDialog::PlanPasswordDialog(const QString& plan, const QString& why, QWidget* parent)
    : QDialog(parent) {
    // The object names on the dialog and its children let them be found by findChild() or matched
    // by a style sheet.
    setObjectName(QStringLiteral("PlanPasswordDialog"));
    setWindowTitle(QString::fromUtf8(APP_TITLE));
    setModal(true);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(12);
    message = new QLabel(this);
    message->setObjectName(QStringLiteral("PlanPasswordMessage"));
    message->setWordWrap(true);
    QString text = QStringLiteral("Mot de passe du plan « %1 » pour cette exécution").arg(plan);
    // The store's reason, when there is one, becomes a paragraph of its own above the question.
    if (!why.isEmpty()) text = why + QStringLiteral("\n\n") + text;
    message->setText(text + QStringLiteral(" (il ne sera enregistré nulle part) :"));
    message->setStyleSheet(QStringLiteral("color: %1;").arg(color("text_dark")));
    layout->addWidget(message);
    password_edit = new QLineEdit(this);
    password_edit->setObjectName(QStringLiteral("PlanRunPassword"));
    password_edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(password_edit);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btn_cancel = new QPushButton(QStringLiteral("Annuler"), this);
    btn_cancel->setObjectName(QStringLiteral("PlanRunPasswordCancel"));
    btn_run = new QPushButton(QStringLiteral("Lancer"), this);
    btn_run->setObjectName(QStringLiteral("PlanRunPasswordOk"));
    // Enter in the field presses this button, so it accepts just as a click does.
    btn_run->setDefault(true);
    row->addWidget(btn_cancel);
    row->addWidget(btn_run);
    layout->addLayout(row);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_run, &QPushButton::clicked, this, &QDialog::accept);
}

std::optional<QString> PlanPasswordDialog::ask() {
    const int answer = exec();
    // The text is read before the outcome is looked at, so the field is emptied after a cancel
    // too.
    QString typed = password_edit->text();
    password_edit->clear();
    // Accepting with nothing typed counts as a cancel: a caller never gets an empty password.
    if (answer != QDialog::Accepted || typed.isEmpty()) return std::nullopt;
    return typed;
}

}  // namespace vdr::ui
