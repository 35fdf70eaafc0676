// MainWindow: the page containers and the file dialogs the controllers share.
#include <QDir>
#include <QLineEdit>
#include <QScrollArea>

#include "model/clock.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/main_window.hpp"

namespace vdr::ui {

// The area takes ownership of the page; the area itself has no parent yet, so the caller must give
// it one. With NoFocus the Tab key goes to the fields of the page without stopping on the area.
QScrollArea* page_scroll_area(QWidget* page, Qt::ScrollBarPolicy horizontal) {
    auto* area = new QScrollArea();
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setHorizontalScrollBarPolicy(horizontal);
    area->setFocusPolicy(Qt::NoFocus);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    area->setWidget(page);
    // setWidget() makes the page paint its own background; the window's shows through.
    area->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    return area;
}

// Accepts a plain QWidget and ignores whatever is not a QLineEdit, null included. A cancelled
// dialog returns an empty path, and the field then keeps its text.
void MainWindow::_browse_dir(QWidget* edit) {
    auto* line = qobject_cast<QLineEdit*>(edit);
    if (line == nullptr) return;
    const QString path =
        FileDialog::getExistingDirectory(this, QStringLiteral("Choisir un dossier"));
    if (path.isEmpty()) return;
    line->setText(path);
    _log(QStringLiteral("Dossier sélectionné: %1").arg(path));
}

// Same rules as _browse_dir(). The filter limits the choice in the dialog; a path typed in the
// field does not pass through it.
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

// Picks a folder and proposes a file name in it; nothing is created on disk. The stamp stops at
// the second, so two choices within one second give the same name. _start_backup() makes the path
// unique later.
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

}  // namespace vdr::ui
