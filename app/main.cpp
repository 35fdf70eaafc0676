#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QSvgRenderer>
#include <cstdio>

#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/translations.hpp"
#include "theme/theme.hpp"
#include "veldran/front_end.hpp"

namespace {

// The window keeps its history (backups.json) in its working directory. Started
// from a menu, it moves to its own data folder first: $XDG_DATA_HOME/veldran,
// by default ~/.local/share/veldran, created when missing.
bool enter_data_folder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::home().filePath(QStringLiteral(".local/share"));
    }
    const QString folder = QDir(base).filePath(QStringLiteral("veldran"));
    if (!QDir().mkpath(folder) || !QDir::setCurrent(folder)) {
        std::fprintf(stderr, "veldran : impossible d'ouvrir le dossier de données %s\n",
                     qUtf8Printable(folder));
        return false;
    }
    return true;
}

// Checks an installation: the window builds and shows, every icon and image it
// asked for was found, and every icon installed is a readable SVG. Prints what it found; exit 1
// when anything is missing.
int self_check(vdr::ui::MainWindow& window) {
    window.show();
    QApplication::processEvents();
    int missing = 0;
    const QDir icons(vdr::ui::asset_path(QStringLiteral("assets/icons")));
    const QStringList svgs = icons.entryList({QStringLiteral("*.svg")}, QDir::Files);
    for (const QString& name : svgs) {
        if (!QSvgRenderer(icons.filePath(name)).isValid()) {
            std::fprintf(stderr, "icône illisible : %s\n", qUtf8Printable(icons.filePath(name)));
            ++missing;
        }
    }
    if (svgs.isEmpty()) {
        std::fprintf(stderr, "aucune icône dans %s\n", qUtf8Printable(icons.path()));
        ++missing;
    }
    const QString brand =
        vdr::ui::asset_path(QStringLiteral("resources/branding/veldran_shield.png"));
    if (!QFileInfo(brand).isReadable()) {
        std::fprintf(stderr, "image de marque introuvable : %s\n", qUtf8Printable(brand));
        ++missing;
    }
    for (const QString& relative : vdr::ui::missing_assets()) {
        std::fprintf(stderr, "introuvable : %s\n", qUtf8Printable(relative));
        ++missing;
    }
    if (!window.isVisible()) {
        std::fprintf(stderr, "la fenêtre ne s'affiche pas\n");
        ++missing;
    }
    std::printf("veldran : fenêtre affichée, %lld icônes dans %s, image de marque %s\n",
                static_cast<long long>(svgs.size()), qUtf8Printable(icons.path()),
                qUtf8Printable(brand));
    return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Passwords and keys live in this process's memory: never write them to a core file.
    static_cast<void>(vdr::disable_core_dumps_for_process());
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.contains(QStringLiteral("--in-data-folder")) && !enter_data_folder()) return 1;
    vdr::ui::_veldran_install_messagebox_override();
    // Qt's own dialogs and buttons in French; without the catalogue they stay English.
    static_cast<void>(vdr::ui::install_qt_translations(app));

#ifdef Q_OS_MACOS
    QApplication::setFont(QFont(QStringLiteral("SF Pro Text"), 10));
#else
    // "Segoe UI" where it is installed; otherwise Qt's own sans-serif fallback.
    QFont font(QStringLiteral("Segoe UI"), 10);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);
#endif

    vdr::ui::MainWindow window;
    if (args.contains(QStringLiteral("--self-check"))) return self_check(window);
    bool ok = false;
    const int page = qEnvironmentVariableIntValue("VDR_START_PAGE", &ok);
    if (ok && page >= 0 && page < 5) window._switch_premium_page(page);
    window.show();
    return QApplication::exec();
}
