#include "shell/translations.hpp"

#include <QLibraryInfo>
#include <QLocale>
#include <memory>

namespace vdr::ui {

QTranslator* install_qt_translations(QCoreApplication& app) {
    const QLocale french(QLocale::French, QLocale::France);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>();
    // "qt_fr" gathers the catalogues of the Qt modules (qtbase_fr among them).
    if (!translator->load(french, QStringLiteral("qt"), QStringLiteral("_"), folder) &&
        !translator->load(french, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
        return nullptr;
    translator->setParent(&app);  // lives as long as the application
    QTranslator* installed = translator.release();
    QCoreApplication::installTranslator(installed);
    return installed;
}

}  // namespace vdr::ui
