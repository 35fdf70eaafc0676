/*
 * Sends one Notify call to the desktop's notification service and reports whether a normal reply
 * came back. Without a bus address or an application object it returns false before any D-Bus
 * call; otherwise the caller blocks for up to five seconds.
 */
#include "plans_keychain/desktop_notifier.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>
#include <cstdlib>

namespace vdr::plans {

bool desktop_notify(const std::string& title, const std::string& body) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || bus[0] == '\0' || QCoreApplication::instance() == nullptr) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Order and types must match Notify's signature, so the 0 (replace nothing) is unsigned; -1
    // leaves the expiry to the server.
    call << QStringLiteral("VELDRAN") << 0u << QStringLiteral("dialog-warning")
         << QString::fromStdString(title) << QString::fromStdString(body) << QStringList()
         << QVariantMap() << -1;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace vdr::plans
