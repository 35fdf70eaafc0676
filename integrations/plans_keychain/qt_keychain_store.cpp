/*
 * Reads, writes and deletes one password per plan in the desktop's secret store, turning
 * QtKeychain's asynchronous jobs into blocking calls. Each operation gives up at once when Linux
 * has no session bus, then runs a job under the plan's key through finish() and translates its
 * error with status_of(). A job that outlasts the timeout is reported as Locked. read() also
 * questions a NotFound by asking the Secret Service whether its default collection is locked.
 */
#include "plans_keychain/qt_keychain_store.hpp"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>

namespace vdr::plans {
namespace {

// The application object of a process that has none, for its whole life.
void ensure_application() {
    if (QCoreApplication::instance() != nullptr) return;
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does. A
    // program with an application of its own has to create it before the first store, since Qt
    // allows one at a time.
    static int argc = 1;
    static char name[] = "veldran-cli";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

QString key_of(std::string_view plan) {
    return QString::fromStdString(secret_key(plan));
}

// Runs the job to its end, or until the timeout; true when it finished.
bool finish(QKeychain::Job& job, int timeout_ms) {
    QEventLoop loop;
    bool done = false;
    // The loop is the connection's context object, so a signal that comes after it is destroyed no
    // longer reaches these captured locals.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    // The job lives on the caller's stack, so it must not delete itself, and the caller still
    // reads its error afterwards.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.start();
    // A job that finishes inside start() has already called quit(), which does nothing to a loop
    // not yet running; exec() would then wait out the whole timeout.
    if (!done) loop.exec();
    return done;
}

SecretStatus status_of(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError:
            return SecretStatus::Ok;
        case QKeychain::EntryNotFound:
            return SecretStatus::NotFound;
        case QKeychain::AccessDeniedByUser:
        case QKeychain::AccessDenied:
            return SecretStatus::Locked;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            return SecretStatus::Unavailable;
        // These two and any unlisted value fall to the bus check below, which tells an absent
        // store from a failed call.
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::OtherError:
            break;
    }
    // Without a session bus no store can answer, whatever the library says.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus == nullptr || bus[0] == '\0' ? SecretStatus::Unavailable : SecretStatus::Failed;
}

// On Linux every store answers over the session bus: without one, none can.
bool no_session_bus() {
#if defined(__linux__)
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus == nullptr || bus[0] == '\0';
#else
    return false;
#endif
}

constexpr const char* NO_BUS = "pas de bus de session D-Bus";

// Whether the Secret Service's default collection is locked: a locked store
// whose unlock prompt cannot be shown answers "no such entry", which must not
// be taken for a missing password.
bool default_collection_locked() {
#if defined(__linux__)
    // Two blocking calls, each up to five seconds, come on top of the job's own timeout. A failed
    // or empty reply answers false, so the caller's NotFound stands.
    const QString service = QStringLiteral("org.freedesktop.secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage path = QDBusConnection::sessionBus().call(alias, QDBus::Block, 5000);
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty()) return false;
    const QString collection = path.arguments().at(0).value<QDBusObjectPath>().path();
    // ReadAlias answers "/" when no collection has the alias.
    if (collection.isEmpty() || collection == QStringLiteral("/")) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, collection, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage locked = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().isEmpty()) return false;
    // Properties.Get wraps its value in a D-Bus variant, hence the two steps to the boolean.
    return locked.arguments().at(0).value<QDBusVariant>().variant().toBool();
#else
    return false;
#endif
}

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) vdr::wipe_secret(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

}  // namespace

QtKeychainStore::QtKeychainStore(int timeout_ms) : timeout_ms_(timeout_ms) {
    ensure_application();
}

QtKeychainStore::~QtKeychainStore() = default;

SecretRead QtKeychainStore::read(std::string_view plan) {
    SecretRead result;
    if (no_session_bus()) {
        // Only the detail is set: the status stays as SecretRead initializes it.
        result.detail = NO_BUS;
        return result;
    }
    QKeychain::ReadPasswordJob job(
        QString::fromUtf8(SECRET_SERVICE.data(), static_cast<qsizetype>(SECRET_SERVICE.size())));
    job.setKey(key_of(plan));
    if (!finish(job, timeout_ms_)) {
        result.status = SecretStatus::Locked;
        result.detail = "pas de réponse du trousseau";
        return result;
    }
    result.status = status_of(job.error());
    if (result.status == SecretStatus::NotFound && default_collection_locked()) {
        result.status = SecretStatus::Locked;
        result.detail = "le trousseau n'a pas pu être déverrouillé";
        return result;
    }
    if (result.status != SecretStatus::Ok) {
        result.detail = job.errorString().toStdString();
        return result;
    }
    QByteArray bytes = job.binaryData();
    std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    wipe(bytes);
    result.secret = SecretString(text);  // wipes `text`
    return result;
}

SecretStatus QtKeychainStore::write(std::string_view plan, std::string_view password,
                                    std::string& detail) {
    if (no_session_bus()) {
        detail = NO_BUS;
        return SecretStatus::Unavailable;
    }
    QKeychain::WritePasswordJob job(
        QString::fromUtf8(SECRET_SERVICE.data(), static_cast<qsizetype>(SECRET_SERVICE.size())));
    job.setKey(key_of(plan));
    // Binary data keeps the password's bytes as they are, with no text conversion; read() takes
    // them back with binaryData().
    QByteArray bytes(password.data(), static_cast<qsizetype>(password.size()));
    job.setBinaryData(bytes);
    wipe(bytes);
    const bool done = finish(job, timeout_ms_);
    if (!done) {
        detail = "pas de réponse du trousseau";
        return SecretStatus::Locked;
    }
    const SecretStatus status = status_of(job.error());
    // On success `detail` is left as the caller passed it.
    if (status != SecretStatus::Ok) detail = job.errorString().toStdString();
    return status;
}

SecretStatus QtKeychainStore::erase(std::string_view plan, std::string& detail) {
    if (no_session_bus()) {
        detail = NO_BUS;
        return SecretStatus::Unavailable;
    }
    QKeychain::DeletePasswordJob job(
        QString::fromUtf8(SECRET_SERVICE.data(), static_cast<qsizetype>(SECRET_SERVICE.size())));
    job.setKey(key_of(plan));
    if (!finish(job, timeout_ms_)) {
        detail = "pas de réponse du trousseau";
        return SecretStatus::Locked;
    }
    // An EntryNotFound from the job comes back as NotFound with the library's text, not as Ok, and
    // unlike in read() a locked collection is not looked for.
    const SecretStatus status = status_of(job.error());
    if (status != SecretStatus::Ok) detail = job.errorString().toStdString();
    return status;
}

}  // namespace vdr::plans
