// Qt's own texts (standard buttons, file dialogs) come out in French.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

#include "shell/translations.hpp"

namespace vdr::ui {
namespace {

TEST(QtTranslations, QtsOwnButtonsAndDialogsSpeakFrench) {
    QCoreApplication* app = QCoreApplication::instance();
    ASSERT_NE(app, nullptr);
    QTranslator* translator = install_qt_translations(*app);
    ASSERT_NE(translator, nullptr) << "Qt's French catalogue (qt6-translations-l10n) is missing";
    struct Case {
        const char* context;
        const char* source;
        const char* french;
    };
    for (const Case& c :
         {Case{"QPlatformTheme", "Cancel", "Annuler"}, Case{"QPlatformTheme", "Open", "Ouvrir"},
          Case{"QFileDialog", "Look in:", "Voir dans :"}}) {
        EXPECT_EQ(QCoreApplication::translate(c.context, c.source), QString::fromUtf8(c.french))
            << c.context << " / " << c.source;
    }
    // The other tests read Qt's texts untranslated.
    QCoreApplication::removeTranslator(translator);
    std::unique_ptr<QTranslator>{translator}.reset();
}

}  // namespace
}  // namespace vdr::ui
