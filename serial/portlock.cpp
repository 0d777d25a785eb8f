#include "portlock.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portlock {

QString lockFilePath(const QString &location)
{
    static const char *const folders[] = {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
                                          "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};
    QString name = location.startsWith(QLatin1String("/dev/")) ? location.mid(5) : location;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const char *folder : folders) {
        const QString path = QLatin1String(folder) + name;
        const QFileInfo info{QString::fromLatin1(folder)};
        if (info.isReadable() && (QFile::exists(path) || info.isWritable()))
            return path;
    }
    return QString();
}

qint64 lockFilePid(const QByteArray &contents)
{
    // The binary form first: no text lock holds a NUL, and a pid's upper byte is always one. Read as text,
    // the bytes of a binary pid can pass for a number (13836 is a form feed and "6"), which would name
    // the wrong process as the holder.
    int binary = 0;
    if (contents.size() == int(sizeof binary) && contents.contains('\0')) {
        std::memcpy(&binary, contents.constData(), sizeof binary);
        return binary > 0 ? binary : 0;
    }
    const int end = contents.indexOf('\n');
    bool text = false;
    const qint64 pid = contents.left(end < 0 ? contents.size() : end).trimmed().toLongLong(&text);
    return text && pid > 0 ? pid : 0;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && pid == qint64(pid_t(pid)) && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

qint64 liveHolder(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.exists() ? -1 : 0;
    const qint64 pid = lockFilePid(file.read(64));
    if (pid == 0)
        return -1;
    return processAlive(pid) ? pid : 0;
}

} // namespace portlock

namespace {

// The contents Qt's QLockFile writes, so that Qt programs read our lock as one of theirs: the pid, the
// program's file name (which they compare with the running process's), the host, the machine's and
// the boot's ids.
QByteArray lockContents()
{
    const QByteArray program =
        QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName().toUtf8();
    return QByteArray::number(qint64(::getpid())) + '\n' +
           (program.isEmpty() ? QCoreApplication::applicationName().toUtf8() : program) + '\n' +
           QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n' +
           QSysInfo::bootUniqueId() + '\n';
}

} // namespace

PortLock::PortLock(QString path) : m_path(std::move(path)) {}

PortLock::~PortLock()
{
    if (m_fd < 0)
        return;
    // Only the very file made: another program may have taken it for stale and put its own there.
    const QByteArray path = QFile::encodeName(m_path);
    struct stat held;
    struct stat named;
    if (::fstat(m_fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        ::unlink(path.constData());
    ::close(m_fd);
}

PortLock::Result PortLock::tryLock()
{
    const QByteArray path = QFile::encodeName(m_path);
    m_holder = 0;
    // A stale lock taken away may be replaced by another program's at once: a few rounds, then it is
    // that program's.
    for (int round = 0; round < 3; ++round) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const QByteArray contents = lockContents();
            if (::write(fd, contents.constData(), std::size_t(contents.size())) != contents.size()) {
                m_error = errno;
                ::unlink(path.constData());
                ::close(fd);
                return Result::Failed;
            }
            m_fd = fd;
            return Result::Locked;
        }
        if (errno != EEXIST) {
            m_error = errno;
            return Result::Failed;
        }
        const int existing = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (existing < 0) {
            if (errno == ENOENT)
                continue; // its owner let it go meanwhile
            m_error = errno;
            return Result::Failed;
        }
        char buffer[64];
        const ssize_t size = ::read(existing, buffer, sizeof buffer);
        const qint64 pid = size > 0 ? portlock::lockFilePid(QByteArray(buffer, int(size))) : 0;
        struct stat opened;
        struct stat named;
        const bool same = ::fstat(existing, &opened) == 0 && ::lstat(path.constData(), &named) == 0 &&
                          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
        ::close(existing);
        // A lock that names no process may be one being written this moment: it is not ours to take.
        if (pid == 0 || portlock::processAlive(pid)) {
            m_holder = pid == 0 ? -1 : pid;
            return Result::Held;
        }
        // Only the very file read is taken away, not one another program has put there since.
        if (same)
            ::unlink(path.constData());
    }
    m_holder = portlock::liveHolder(m_path);
    return Result::Held;
}
