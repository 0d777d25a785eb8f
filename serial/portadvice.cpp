#include "portadvice.h"

#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_LINUX
#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// Whatever takes serial ports away on Linux desktops, and how to stop it.
QString portTakersHint()
{
    return QStringLiteral("ModemManager probes every new serial port and may hold it or take it away; "
                          "install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader (the "
                          "package puts it in /lib/udev/rules.d), which makes ModemManager ignore the "
                          "flight controller, or stop it with `sudo systemctl stop ModemManager`. With a "
                          "USB-serial adapter, brltty may claim the port: `sudo apt remove brltty`.");
}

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

QString notFoundAdvice(const QString &path)
{
    const QString listing = QStringLiteral("`vpod-upload --list-ports` lists the present ports");
#ifdef Q_OS_LINUX
    // Only the system's own devices come and go with what takes ports away; any other name is one
    // that is not there at all.
    if (path.startsWith(QLatin1String("/dev/")))
        return QStringLiteral("%1 is not there (%2). A port that vanishes right after it appears was most "
                              "likely taken away. %3")
            .arg(path, listing, portTakersHint());
    if (!path.contains(QLatin1Char('/')))
        return QStringLiteral("%1 is not there: there is no %1 in the current folder and no /dev/%1. Check "
                              "the name (%2).")
            .arg(path, listing);
    return QStringLiteral("%1 is not there: check the path (%2).").arg(path, listing);
#else
    return QStringLiteral("%1 is not there: check the cable and the name (%2).").arg(path, listing);
#endif
}

} // namespace

QString portHolders(const QString &path)
{
#ifdef Q_OS_LINUX
    // A descriptor names the device itself, never the symbolic link the user may have given.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    QStringList holders;
    for (qint64 pid : pidsHolding(canonical.isEmpty() ? path : canonical))
        holders << QStringLiteral("%1 (pid %2)").arg(processName(pid)).arg(pid);
    return holders.join(QStringLiteral(", "));
#else
    Q_UNUSED(path)
    return QString();
#endif
}

QString portOpenAdvice(SerialPort::OpenError error, const QString &path)
{
    switch (error) {
    case SerialPort::OpenError::PermissionDenied:
#if defined(Q_OS_LINUX)
        return QStringLiteral("You have no right to use %1. Install the udev rule 60-vpod-uploader.rules "
                              "shipped with V-POD Uploader (the package puts it in /lib/udev/rules.d; "
                              "reconnect the drone afterwards), or join the dialout group with "
                              "`sudo usermod -aG dialout $USER` and log in again.")
            .arg(path);
#elif defined(Q_OS_WIN)
        // Windows refuses a port that another program has open as "access denied".
        return QStringLiteral("Windows refuses %1, most often because another program holds it: close "
                              "serial terminals and other uploaders and try again.")
            .arg(path);
#else
        return QStringLiteral("You have no right to use %1: ask for read and write access to it.").arg(path);
#endif
    case SerialPort::OpenError::Busy: {
        const QString holders = portHolders(path);
        if (!holders.isEmpty())
            return QStringLiteral("Another program holds %1: %2. Close it and try again.").arg(path, holders);
#ifdef Q_OS_LINUX
        return QStringLiteral("Another program holds %1; close it and try again. If none of yours does: %2")
            .arg(path, portTakersHint());
#elif defined(Q_OS_WIN)
        return QStringLiteral("Another program holds %1: a serial terminal, another uploader or a second "
                              "window of this one. Close it and try again. Device Manager shows the flight "
                              "controller's port under \"Ports (COM & LPT)\".")
            .arg(path);
#else
        return QStringLiteral("Another program holds %1; close it and try again.").arg(path);
#endif
    }
    case SerialPort::OpenError::NotFound:
        return notFoundAdvice(path);
    case SerialPort::OpenError::NotSerialPort:
        return QStringLiteral("%1 is not a serial port. Name the flight controller's port: "
                              "`vpod-upload --list-ports` lists the present ports, where it shows with "
                              "0483:5740.")
            .arg(path);
    case SerialPort::OpenError::None:
    case SerialPort::OpenError::Other:
        break;
    }
    return QString();
}

QString linkLostAdvice(const QString &path)
{
#ifdef Q_OS_LINUX
    return QStringLiteral("%1 went away as the upload began; reconnect the drone and try again. %2")
        .arg(path, portTakersHint());
#else
    return QStringLiteral("%1 went away as the upload began; reconnect the drone and try again.").arg(path);
#endif
}
