/*
 * Answers now() from one process-wide date-time that setNow() replaces; a mutex guards both, and
 * while the stored value is invalid the system clock answers.
 */
#include "model/clock.hpp"

#include <QMutex>
#include <QMutexLocker>

namespace vdr::ui {

namespace {
QMutex& clock_mutex() {
    static QMutex m;
    return m;
}
QDateTime& pinned() {
    static QDateTime when;
    return when;
}
}  // namespace

QDateTime Clock::now() {
    QMutexLocker lock(&clock_mutex());
    return pinned().isValid() ? pinned() : QDateTime::currentDateTime();
}

void Clock::setNow(const QDateTime& when) {
    QMutexLocker lock(&clock_mutex());
    pinned() = when;
}

}  // namespace vdr::ui
