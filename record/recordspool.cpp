#include "recordspool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

// Long enough for another process's change (a few lines rewritten), short enough not to hang a station
// on a lock left by a process that is gone but whose pid lives on in another.
constexpr int LockWaitMs = 10000;

QList<QByteArray> splitLines(const QByteArray &text)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

// Held for one change of the spool.
class SpoolLock
{
public:
    explicit SpoolLock(const QString &path) : m_lock(path + QStringLiteral(".lock"))
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        m_locked = m_lock.tryLock(LockWaitMs);
    }
    bool locked(const QString &path, QString *error) const
    {
        if (!m_locked)
            *error = QStringLiteral("cannot lock the spool %1 (%2.lock)")
                         .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(path));
        return m_locked;
    }

private:
    QLockFile m_lock;
    bool m_locked = false;
};

} // namespace

RecordSpool::RecordSpool(const QString &path) : m_path(path) {}

bool RecordSpool::append(const QByteArray &line, QString *error)
{
    const SpoolLock lock(m_path);
    if (!lock.locked(m_path, error))
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot write the spool %1: %2")
                     .arg(QDir::toNativeSeparators(m_path), file.errorString());
        return false;
    }
    const QByteArray data = line + '\n';
    const qint64 before = file.size();
    bool written = file.write(data) == data.size() && file.flush();
#ifndef Q_OS_WIN
    written = written && ::fsync(file.handle()) == 0;
#endif
    if (!written) {
        *error = QStringLiteral("cannot write the spool %1: %2")
                     .arg(QDir::toNativeSeparators(m_path), file.errorString());
        // A line that went in only in part is taken out again: the next reader would stop at it.
        file.resize(before);
        return false;
    }
    return true;
}

QList<QByteArray> RecordSpool::lines(QString *error) const
{
    const SpoolLock lock(m_path);
    if (!lock.locked(m_path, error))
        return {};
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return splitLines(file.readAll());
}

bool RecordSpool::remove(const QList<QByteArray> &sent, QString *error)
{
    const SpoolLock lock(m_path);
    if (!lock.locked(m_path, error))
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QSet<QByteArray> gone(sent.begin(), sent.end());
    QByteArray kept;
    for (const QByteArray &line : splitLines(file.readAll())) {
        if (!gone.contains(line))
            kept += line + '\n';
    }
    file.close();
    if (kept.isEmpty()) {
        if (QFile::remove(m_path))
            return true;
        *error = QStringLiteral("cannot empty the spool %1").arg(QDir::toNativeSeparators(m_path));
        return false;
    }
    // Whole or not at all: a process killed here leaves the old spool, whose lines are then sent again
    // (which the database's key makes harmless), never a torn one.
    QSaveFile rewritten(m_path);
    if (!rewritten.open(QIODevice::WriteOnly) || rewritten.write(kept) != kept.size() ||
        !rewritten.commit()) {
        *error = QStringLiteral("cannot rewrite the spool %1: %2")
                     .arg(QDir::toNativeSeparators(m_path), rewritten.errorString());
        return false;
    }
    return true;
}
