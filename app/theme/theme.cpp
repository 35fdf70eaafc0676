/*
 * Supplies the interface's colours, file paths and icons. load_icon() and _set_eye_icon() find
 * their files through asset_path(), which searches an override folder or the places around the
 * program and records names it cannot find. The override and that record are shared state behind
 * one mutex. A missing icon does not stop the interface, as the callers get a transparent pixmap
 * or a text symbol, whereas an unknown colour key throws.
 */
#include "theme/theme.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMutex>
#include <QMutexLocker>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <algorithm>
#include <stdexcept>
#include <string>

namespace vdr::ui {

namespace {

// Guards both root_override() and missing_list(). As function-local statics, all three are built
// at first use, whatever the order in which other static objects are initialised.
QMutex& root_mutex() {
    static QMutex m;
    return m;
}

QString& root_override() {
    static QString dir;
    return dir;
}

QStringList& missing_list() {
    static QStringList names;
    return names;
}

// Falls back to 1.0 when there is no application object or it is not a graphical one.
qreal screen_ratio() {
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr) return 1.0;
    const qreal ratio = app->devicePixelRatio();
    return ratio > 0.0 ? ratio : 1.0;
}

// `size` is in logical pixels: 24 at a ratio of 2 gives a 48 x 48 pixmap that still draws as 24 x
// 24. A negative size counts as 0.
QPixmap transparent_pixmap(int size, qreal ratio) {
    const int edge = std::max(0, size);
    QPixmap pixmap(QSize(edge, edge) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QString color(std::string_view key) {
    for (const auto& entry : COLORS) {
        if (entry.key == key) return to_qstring(entry.value);
    }
    throw std::out_of_range("unknown colour key: " + std::string(key));
}

QString program_dir() {
    QString dir = QCoreApplication::applicationDirPath();
    // canonicalFilePath() resolves symbolic links and is empty for a path that does not exist; the
    // unresolved folder is then used.
    const QString resolved = QFileInfo(dir).canonicalFilePath();
    return resolved.isEmpty() ? dir : resolved;
}

// An override is used without checking that the file exists. Otherwise the program's folder comes
// first, then the installed layout: from /usr/bin, "assets/icons/lock.svg" is sought as
// /usr/share/veldran/assets/icons/lock.svg. When neither exists, the path beside the program is
// returned, so callers must check it.
QString asset_path(const QString& relative) {
    {
        QMutexLocker lock(&root_mutex());
        if (!root_override().isEmpty()) return QDir(root_override()).filePath(relative);
    }
    const QDir base(program_dir());
    QString beside = base.filePath(relative);
    if (QFileInfo::exists(beside)) return beside;
    QString installed =
        QDir::cleanPath(base.filePath(QStringLiteral("../share/veldran/") + relative));
    if (QFileInfo::exists(installed)) return installed;
    {
        // The lock is not held during the file checks above. The contains() test keeps one entry
        // per name, however often it is asked for.
        QMutexLocker lock(&root_mutex());
        if (!missing_list().contains(relative)) missing_list().append(relative);
    }
    return beside;
}

QStringList missing_assets() {
    QMutexLocker lock(&root_mutex());
    return missing_list();
}

// An empty `dir` ends the override and brings back the ordinary search.
void set_asset_root(const QString& dir) {
    QMutexLocker lock(&root_mutex());
    root_override() = dir;
}

// On failure returns a transparent pixmap of the requested size, so a layout keeps its place for
// the icon; a size of 0 or less gives an empty one.
QPixmap load_icon(const QString& name, const QString& color, int size) {
    const qreal ratio = screen_ratio();
    QPixmap result = transparent_pixmap(size, ratio);
    if (size <= 0) return result;
    const QString path = asset_path(QStringLiteral("assets/icons/%1.svg").arg(name));
    if (!QFileInfo::exists(path)) return result;

    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return result;
    const QColor tint(color);
    if (!tint.isValid()) return result;

    QPixmap tinted = transparent_pixmap(size, ratio);
    QPainter painter(&tinted);
    if (!painter.isActive()) return result;
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    // SourceIn keeps the opacity already drawn and replaces the colour, so the icon must be
    // rendered first. A half-transparent edge pixel becomes the tint at half opacity.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, size, size), tint);
    painter.end();
    return tinted;
}

// `visible` tells whether the password is shown now; the symbol and the tooltip offer the opposite
// action. The SVG keeps its own colours here.
void _set_eye_icon(QPushButton* btn, bool visible) {
    if (btn == nullptr) return;
    const QString file = visible ? QStringLiteral("eye-off.svg") : QStringLiteral("eye.svg");
    const QString path = asset_path(QStringLiteral("assets/icons/") + file);
    QIcon icon;
    // The file is parsed once beforehand, because a QIcon made from a path is not null even when
    // its file cannot be drawn.
    if (QFileInfo::exists(path) && QSvgRenderer(path).isValid()) icon = QIcon(path);
    if (!icon.isNull()) {
        btn->setIcon(icon);
        btn->setText(QString());
    } else {
        btn->setIcon(QIcon());
        btn->setText(visible ? QString::fromUtf8("\U0001F441") : QString::fromUtf8("\u25C9"));
    }
    btn->setFixedSize(36, 36);
    btn->setToolTip(visible ? QStringLiteral("Masquer le mot de passe")
                            : QStringLiteral("Afficher le mot de passe"));
}

}  // namespace vdr::ui
