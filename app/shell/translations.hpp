// Qt's own texts (file dialogs, standard buttons) in French, from Qt's translation
// catalogues (Debian: qt6-translations-l10n).
#pragma once

#include <QCoreApplication>
#include <QTranslator>

namespace vdr::ui {

// Installs Qt's French catalogue on `app`, which then owns it; null when none could
// be read (Qt's own texts then stay in English; the window's own are French anyway).
QTranslator* install_qt_translations(QCoreApplication& app);

}  // namespace vdr::ui
