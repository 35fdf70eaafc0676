// MainWindow: the two form pages, their file dialogs, the start button of the
// visible page and the security test.
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <exception>
#include <thread>
#include <utility>

#include "backup_core/operations/front_end.hpp"
#include "model/clock.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "views/backup_page.hpp"
#include "views/content_tree.hpp"
#include "views/restore_page.hpp"
#include "workflows/operation_runner.hpp"

namespace vdr::ui {

namespace {

QScrollArea* page_scroll_area(QWidget* page, Qt::ScrollBarPolicy horizontal) {
    auto* area = new QScrollArea();
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setHorizontalScrollBarPolicy(horizontal);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    area->setWidget(page);
    // setWidget() makes the page paint its own background; the window's shows through.
    area->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    return area;
}

void copy_button_look(QPushButton* target, const QPushButton* reference) {
    target->setStyleSheet(reference->styleSheet());
    target->setFixedSize(reference->size());
    target->setFont(reference->font());
    target->setIconSize(reference->iconSize());
    target->setCursor(reference->cursor());
}

std::vector<MainWindow::SecurityCheckResult> engine_self_test() {
    std::vector<MainWindow::SecurityCheckResult> out;
    for (const SelfTestCheck& check : run_self_test()) {
        out.push_back({QString::fromStdString(check.name), check.passed,
                       QString::fromStdString(check.detail)});
    }
    return out;
}

}  // namespace

void MainWindow::_build_form_pages() {
    backup_tab = new BackupTab(this);
    restore_tab = new RestoreTab(this);
    backup_tab->hide();
    restore_tab->hide();
    backup_page_v2 = new BackupPageV2(backup_tab);
    restore_page_v2 = new RestorePageV2(restore_tab);

    copy_button_look(restore_tab->btn_browse_backup, backup_tab->btn_browse_source);
    copy_button_look(restore_tab->btn_browse_restore, backup_tab->btn_browse_dest);

    progress_bar = backup_page_v2->progress_bar;
    progress_label = backup_page_v2->progress_label;
    _backup_page_container = page_scroll_area(backup_page_v2, Qt::ScrollBarAlwaysOff);
    _restore_page_container = page_scroll_area(restore_page_v2, Qt::ScrollBarAsNeeded);

    btn_test = backup_tab->btn_test;
    btn_backup = backup_tab->btn_backup;
    btn_restore = restore_tab->btn_restore;
    btn_verify = restore_tab->btn_verify;
    btn_cancel_backup = backup_tab->btn_cancel_backup;
    btn_cancel_restore = restore_tab->btn_cancel_restore;
    btn_restore_selection = restore_tab->btn_restore_selection;
    btn_restore_selection->hide();  // until the form names a readable container
    if (!security_test_runner) security_test_runner = engine_self_test;
}

void MainWindow::_connect_signals() {
    connect(backup_tab->btn_browse_source, &QPushButton::clicked, this,
            [this] { _browse_dir(backup_tab->source_edit); });
    connect(backup_tab->btn_browse_dest, &QPushButton::clicked, this,
            [this] { _browse_dest_dir(backup_tab->dest_edit); });
    connect(restore_tab->btn_browse_backup, &QPushButton::clicked, this,
            [this] { _browse_file(restore_tab->backup_edit); });
    connect(restore_tab->btn_browse_restore, &QPushButton::clicked, this,
            [this] { _browse_dir(restore_tab->restore_edit); });
    // The content tree follows the container named in the form, once typing pauses.
    _contents_timer = new QTimer(this);
    _contents_timer->setSingleShot(true);
    _contents_timer->setInterval(300);
    connect(_contents_timer, &QTimer::timeout, this, [this] { _load_restore_contents(); });
    connect(restore_tab->backup_edit, &QLineEdit::textChanged, this,
            [this] { _contents_timer->start(); });
    connect(restore_tab->content_tree, &ContentTree::selection_changed, this,
            [this] { _sync_restore_page_buttons(); });
    connect(btn_test, &QPushButton::clicked, this, [this] { _test_security(); });
    connect(stack_widget, &QStackedWidget::currentChanged, this,
            [this](int index) { _on_tab_changed(index); });
    _connect_workflow_signals();
}

void MainWindow::_browse_dir(QWidget* edit) {
    auto* line = qobject_cast<QLineEdit*>(edit);
    if (line == nullptr) return;
    const QString path =
        FileDialog::getExistingDirectory(this, QStringLiteral("Choisir un dossier"));
    if (path.isEmpty()) return;
    line->setText(path);
    _log(QStringLiteral("Dossier sélectionné: %1").arg(path));
}

void MainWindow::_browse_file(QWidget* edit) {
    auto* line = qobject_cast<QLineEdit*>(edit);
    if (line == nullptr) return;
    const QString path =
        FileDialog::getOpenFileName(this, QStringLiteral("Choisir un fichier"), QString(),
                                    QStringLiteral("VELDRAN Backup (*.orxh)"));
    if (path.isEmpty()) return;
    line->setText(path);
    _log(QStringLiteral("Fichier sélectionné: %1").arg(path));
}

void MainWindow::_browse_dest_dir(QWidget* edit) {
    auto* line = qobject_cast<QLineEdit*>(edit);
    if (line == nullptr) return;
    const QString folder = FileDialog::getExistingDirectory(
        this, QStringLiteral("Choisir le dossier de destination pour la sauvegarde"));
    if (folder.isEmpty()) return;
    const QString name = QStringLiteral("backup_%1.orxh")
                             .arg(Clock::now().toString(QStringLiteral("yyyyMMdd_HHmmss")));
    const QString full_path = QDir(folder).filePath(name);
    line->setText(full_path);
    _log(QStringLiteral("Destination sélectionnée: %1").arg(full_path));
}

void MainWindow::_on_tab_changed(int index) {
    btn_backup->setVisible(index == 0);
    btn_restore->setVisible(index != 0);
}

void MainWindow::_test_security() {
    if (_security_test_running) return;
    _security_test_running = true;
    btn_test->setEnabled(false);
    _log(QStringLiteral("Test de sécurité lancé"));

    auto runner = security_test_runner ? security_test_runner : engine_self_test;
    _security_runner->disconnect(this);
    connect(_security_runner, &OperationRunner::finished, this, [this](const QVariant& report) {
        auto results = report.value<std::vector<SecurityCheckResult>>();
        if (!report.canConvert<std::vector<SecurityCheckResult>>())
            results = {
                {QStringLiteral("Test de sécurité"), false, QStringLiteral("erreur inattendue")}};
        _on_security_test_done(results);
    });
    (void)_security_runner->start([runner](const OperationRunner::Job&) {
        std::vector<SecurityCheckResult> results;
        try {
            results = runner();
        } catch (const std::exception& e) {
            results = {{QStringLiteral("Test de sécurité"), false, QString::fromUtf8(e.what())}};
        }
        return QVariant::fromValue(results);
    });
}

void MainWindow::_on_security_test_done(const std::vector<SecurityCheckResult>& results) {
    QStringList failed;
    for (const SecurityCheckResult& check : results) {
        if (check.passed) {
            _log(QStringLiteral("Test de sécurité — %1 : réussi").arg(check.name));
        } else {
            _log(
                QStringLiteral("Test de sécurité — %1 : échec (%2)").arg(check.name, check.detail));
            failed << QStringLiteral("• %1 : %2").arg(check.name, check.detail);
        }
    }
    if (results.empty()) {
        failed << QStringLiteral("• aucun contrôle n'a été exécuté");
    }
    const bool all_passed = failed.isEmpty();
    _log(QStringLiteral("Test de sécurité effectué"));
    _security_test_running = false;
    btn_test->setEnabled(true);

    const QString title = QString::fromUtf8(APP_TITLE);
    if (all_passed) {
        MessageBox::information(
            this, title,
            QStringLiteral("Test de sécurité : environnement OK\n\n") + SECURITY_TEST_SCOPE);
    } else {
        MessageBox::critical(this, title,
                             QStringLiteral("Test de sécurité : des contrôles ont échoué.\n\n") +
                                 failed.join(QLatin1Char('\n')) + QStringLiteral("\n\n") +
                                 SECURITY_TEST_SCOPE);
    }
    emit security_test_finished(all_passed);
}

}  // namespace vdr::ui
