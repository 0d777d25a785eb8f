#include "stationclaims.h"

#include <QFileInfo>
#include <QtGlobal>

#ifndef Q_OS_WIN
#include "portlock.h"
#else
class PortLock
{
};
#endif

StationClaims::StationClaims() = default;
StationClaims::~StationClaims() = default;

QString StationClaims::claimPath(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path)
    return QString();
#else
    // By the device itself, so that a link to it (/dev/serial/by-id) is the same port.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString lock = portlock::lockFilePath(canonical.isEmpty() ? path : canonical);
    if (lock.isEmpty())
        return QString();
    const int name = lock.lastIndexOf(QLatin1Char('/')) + 1;
    // Named as a lock, so that a process that has to end at once takes it away with its ports' locks
    // (SerialPort::releaseLocksForExit()).
    return lock.left(name) + QStringLiteral("LCK..vpod-station..") + lock.mid(name + 5);
#endif
}

bool StationClaims::claim(const QString &path, qint64 *holder)
{
    if (m_claims.contains(path))
        return true;
    const QString file = claimPath(path);
    if (file.isEmpty())
        return true;
#ifdef Q_OS_WIN
    Q_UNUSED(holder)
    return true;
#else
    auto lock = std::make_shared<PortLock>(file);
    switch (lock->tryLock()) {
    case PortLock::Result::Locked:
        m_claims.insert(path, lock);
        return true;
    case PortLock::Result::Held:
        if (holder)
            *holder = qMax<qint64>(0, lock->holder());
        return false;
    case PortLock::Result::Failed:
        break;
    }
    // No claim can be made there: nothing to keep two stations apart, and nothing to stop this one.
    return true;
#endif
}

void StationClaims::release(const QString &path)
{
    m_claims.remove(path);
}
