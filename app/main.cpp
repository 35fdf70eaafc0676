#include <QApplication>
#include <QFont>
#include <QString>

#include "backup_core/platform/core_dumps.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"

int main(int argc, char** argv) {
    // Passwords and keys live in this process's memory: never write them to a core file.
    static_cast<void>(vdr::disable_core_dumps());
    QApplication app(argc, argv);
    vdr::ui::_veldran_install_messagebox_override();

#ifdef Q_OS_MACOS
    QApplication::setFont(QFont(QStringLiteral("SF Pro Text"), 10));
#else
    // "Segoe UI" where it is installed; otherwise Qt's own sans-serif fallback.
    QFont font(QStringLiteral("Segoe UI"), 10);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);
#endif

    vdr::ui::MainWindow window;
    bool ok = false;
    const int page = qEnvironmentVariableIntValue("VDR_START_PAGE", &ok);
    if (ok && page >= 0 && page < 5) window._switch_premium_page(page);
    window.show();
    return QApplication::exec();
}
