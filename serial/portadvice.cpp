#include "portadvice.h"

#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_LINUX
#include "portlock.h"

#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
QString linkTarget(const QByteArray &link)
{
    char target[4096];
    const ssize_t size = ::readlink(link.constData(), target, sizeof target);
    return size > 0 ? QString::fromLocal8Bit(target, int(size)) : QString();
}

QString processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

// Every descriptor of every process we may look at, resolved; a process whose descriptors are hidden
// from us is passed over.
QList<qint64> pidsHolding(const QString &device)
{
    QList<qint64> pids;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return {};
    while (const dirent *process = ::readdir(proc)) {
        bool isPid = false;
        const qint64 pid = QByteArray(process->d_name).toLongLong(&isPid);
        if (!isPid)
            continue;
        const QByteArray fdDir = "/proc/" + QByteArray(process->d_name) + "/fd";
        DIR *fds = ::opendir(fdDir.constData());
        if (!fds)
            continue;
        while (const dirent *fd = ::readdir(fds)) {
            if (fd->d_name[0] != '.' && linkTarget(fdDir + '/' + fd->d_name) == device) {
                pids << pid;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}
#endif

} // namespace

QString portHolders(const QString &path)
{
#ifdef Q_OS_LINUX
    // A descriptor names the device itself, never the symbolic link the user may have given.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    QList<qint64> pids = pidsHolding(canonical.isEmpty() ? path : canonical);
    // A program may hold the port by its lock file alone (between two opens, or with the port open
    // under another name): the lock names it.
    for (const QString &location : {path, canonical}) {
        const qint64 locker = location.isEmpty() ? 0 : portlock::liveHolder(portlock::lockFilePath(location));
        if (locker > 0 && !pids.contains(locker))
            pids << locker;
    }
    std::sort(pids.begin(), pids.end());
    QStringList holders;
    for (qint64 pid : pids)
        holders << QStringLiteral("%1 (pid %2)").arg(processName(pid)).arg(pid);
    return holders.join(QStringLiteral(", "));
#else
    Q_UNUSED(path)
    return QString();
#endif
}
