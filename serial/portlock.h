#pragma once

#include <QByteArray>
#include <QString>

// The lock file that serial programs leave beside a port they use (LCK..ttyACM0 in /var/lock and its
// like): minicom, screen, picocom, Qt's serial port and we all look there before opening a port. A lock
// is only ever stale when the process it names is gone: a terminal left open for an hour still holds
// its port, whatever the lock's age or format.
namespace portlock {

// Where the lock of the device at location (/dev/ttyACM0) is: LCK.. and the location without /dev/,
// its slashes as underscores, in the first lock folder that can be read and where the file is or can be
// made. Empty when there is none.
QString lockFilePath(const QString &location);

// The process that a lock file's contents name, in any of the formats serial programs write: Qt's
// (pid, program, host, one a line), UUCP's text (the pid padded to ten characters and a line break) and
// the old binary one (the pid as a native int). 0 when they name none.
qint64 lockFilePid(const QByteArray &contents);

// A process that is there, ours to signal or not.
bool processAlive(qint64 pid);

// The live process that holds the lock at path; 0 when the lock is not there, or its process is gone.
// -1 when the lock is there but names no process that can be checked.
qint64 liveHolder(const QString &path);

} // namespace portlock

// A port's lock file, held while the object lives and removed with it.
class PortLock
{
public:
    enum class Result
    {
        Locked, // the lock is ours
        Held,   // a live process holds it (holder() names it; -1 when its lock names none)
        Failed  // the file could not be made (error() says why)
    };

    explicit PortLock(QString path);
    ~PortLock();
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    // Takes the lock. A lock file already there is taken away only when the process it names is gone.
    Result tryLock();
    qint64 holder() const { return m_holder; }
    int error() const { return m_error; }

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_holder = 0;
    int m_error = 0;
};
