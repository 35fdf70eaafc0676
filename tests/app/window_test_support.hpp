// What the window's end-to-end tests share: small file helpers, waiting on the
// event loop for a condition, and a fixture that builds the window in a scratch
// working folder (where the engine writes its history) with boxes recorded.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>

#include "model/clock.hpp"
#include "shell/backup_controller.hpp"
#include "shell/history_controller.hpp"
#include "shell/main_window.hpp"
#include "shell/message_box.hpp"
#include "shell/restore_controller.hpp"

namespace vdr::ui::test {

inline void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
}

inline QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Relative path -> content of every file below `root` (hidden ones too).
inline std::map<QString, QByteArray> files_below(const QString& root) {
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out[QDir(root).relativeFilePath(p)] = read(p);
    }
    return out;
}

// Every entry below `root` (hidden ones too), relative, sorted.
inline QStringList entries_below(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Processes events until `done` holds, for at most `ms` milliseconds.
[[nodiscard]] inline bool wait_until(const std::function<bool()>& done, int ms = 120000) {
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return done();
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        previous_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(root));  // the engine's history goes here
        MessageBoxSeam::reset();
        MessageBoxSeam::setRecording(true);
        window = std::make_unique<MainWindow>();
        window->seams().backup_iterations = 1000;
    }
    void TearDown() override {
        window.reset();
        MessageBoxSeam::reset();
        Clock::setNow(QDateTime());
        QDir::setCurrent(previous_cwd);
    }

    [[nodiscard]] QString path(const QString& rel) const { return root + QLatin1Char('/') + rel; }

    // The texts of the boxes shown so far, oldest first.
    [[nodiscard]] static QStringList box_texts() {
        QStringList out;
        for (const ShownBox& box : MessageBoxSeam::shown()) out << box.text;
        return out;
    }

    QTemporaryDir tmp;
    QString root;
    QString previous_cwd;
    std::unique_ptr<MainWindow> window;
};

}  // namespace vdr::ui::test
