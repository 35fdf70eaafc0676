// One QApplication for every window test; the themed boxes are installed as in the
// program, and a set of the program's assets is found beside the test binary.
#include <gtest/gtest.h>

#include <QApplication>

#include "shell/message_box.hpp"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vdr::ui::_veldran_install_messagebox_override();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
