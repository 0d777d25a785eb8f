#include "recordfile.h"

#include "filestate.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifndef Q_OS_WIN
// Holds an flock() on the file for as long as it lives.
class FileLock
{
public:
    explicit FileLock(int fd) : m_fd(fd)
    {
        while ((m_result = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    ~FileLock()
    {
        if (m_result == 0)
            ::flock(m_fd, LOCK_UN);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return m_result == 0; }

private:
    int m_fd;
    int m_result;
};
#else
// Holds a lock on one byte far past any real end of the file. Windows locks are mandatory, so the
// file's own bytes stay free for readers while a writer holds it.
class FileLock
{
public:
    explicit FileLock(HANDLE handle) : m_handle(handle)
    {
        m_overlapped.Offset = 0xfffffffeu;
        m_overlapped.OffsetHigh = 0x7fffffffu;
        m_locked = ::LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &m_overlapped) != 0;
    }
    ~FileLock()
    {
        if (m_locked)
            ::UnlockFileEx(m_handle, 0, 1, 0, &m_overlapped);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return m_locked; }

private:
    HANDLE m_handle;
    OVERLAPPED m_overlapped{};
    bool m_locked = false;
};
#endif

// The system's text for its last error (errno, or GetLastError() on Windows).
QString lastSystemError()
{
#ifdef Q_OS_WIN
    return qt_error_string(static_cast<int>(::GetLastError()));
#else
    return qt_error_string(errno);
#endif
}

// Why a file that already holds lines may not take this version's: a record file keeps one schema, so
// that a reader checking its header or its keys is never surprised halfway. Empty when it may.
QString schemaProblem(const QString &path, RecordFile::Format format)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString(); // a file this user may only write: its form cannot be seen
    QByteArray first = file.readLine(1 << 16);
    if (first.isEmpty())
        return QString();
    const bool ended = first.endsWith('\n');
    if (ended)
        first.chop(1);
    // A header left unfinished by a writer that died is this version's own beginning.
    if (format == RecordFile::Format::Csv && !ended && recordCsvHeader().startsWith(first))
        return QString();
    const QString fix =
        QStringLiteral(
            "a record file keeps one schema: move it away (mv %1 %1.old) or name another file, and a new "
            "one is begun")
            .arg(QDir::toNativeSeparators(path));
    if (format == RecordFile::Format::Csv) {
        if (isCurrentCsvHeader(first))
            return QString();
        return QStringLiteral("its header is not that of schema %1 records; %2")
            .arg(UploadRecord::Schema)
            .arg(fix);
    }
    UploadRecord record;
    QString why;
    if (!parseRecordJson(first, &record, &why) || record.schema == UploadRecord::Schema)
        return QString();
    return QStringLiteral("it holds records of schema %1, not %2; %3")
        .arg(record.schema)
        .arg(UploadRecord::Schema)
        .arg(fix);
}

} // namespace

RecordFile::Format RecordFile::formatFor(const QString &path)
{
    return path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) ? Format::Csv : Format::JsonLines;
}

RecordFile::RecordFile() = default;

RecordFile::~RecordFile()
{
    close();
}

bool RecordFile::isOpen() const
{
#ifdef Q_OS_WIN
    return m_handle != nullptr;
#else
    return m_fd >= 0;
#endif
}

QString RecordFile::path() const
{
    return m_path;
}

bool RecordFile::fail(QString *error, const QString &why) const
{
    if (error)
        *error = QStringLiteral("cannot write the record %1: %2").arg(QDir::toNativeSeparators(m_path), why);
    return false;
}

void RecordFile::close()
{
    m_kept = false;
    closeFile();
}

void RecordFile::closeFile()
{
#ifdef Q_OS_WIN
    if (m_handle)
        ::CloseHandle(m_handle);
    m_handle = nullptr;
#else
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
#endif
}

void RecordFile::keepApartFrom(const QString &path, const QString &what)
{
    m_keptApart << KeptApart{path, what, FileState::of(path)};
}

void RecordFile::keepApartFromFirmware(const QString &firmware)
{
    keepApartFrom(firmware, QStringLiteral("the firmware file %1").arg(QDir::toNativeSeparators(firmware)));
}

QString RecordFile::clashWith(const FileState &record) const
{
    for (const KeptApart &apart : m_keptApart) {
        if (record.sameFileAs(apart.state) || record.sameFileAs(FileState::of(apart.path)) ||
            (!record.exists && sameFile(m_path, apart.path)))
            return QStringLiteral("it is %1; name another file for the record").arg(apart.what);
    }
    return QString();
}

bool RecordFile::open(const QString &path, QString *error)
{
    close();
    m_path = path;
    m_format = formatFor(path);
    if (path.isEmpty())
        return fail(error, QStringLiteral("no file named"));
    m_kept = openPath(error);
    if (!m_kept)
        return false;
    const QString problem = schemaProblem(m_path, m_format);
    if (!problem.isEmpty()) {
        close();
        return fail(error, problem);
    }
    return true;
}

bool RecordFile::openPath(QString *error)
{
    m_end = -1;
    // Looked at before the open, so that a port is never opened for it, and again after, on what was
    // opened, so that a name switched between the two cannot slip through.
    const QString before = clashWith(FileState::of(m_path));
    if (!before.isEmpty())
        return fail(error, before);
#ifdef Q_OS_WIN
    // Append-only access: every write goes to the end of the file, whoever else writes to it. Shared for
    // deletion, so that the record may be renamed or deleted while a station runs (append() then sees
    // it); without it Windows would refuse that to the user.
    HANDLE handle =
        ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(m_path).utf16()),
                      GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(error, lastSystemError());
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return fail(error, QStringLiteral("not a regular file"));
    }
    const QString after = clashWith(FileState::ofHandle(handle));
    if (!after.isEmpty()) {
        ::CloseHandle(handle);
        return fail(error, after);
    }
    m_handle = handle;
#else
    // Non-blocking only for the open itself, so that a FIFO without a reader is refused instead of
    // waiting for one.
    // Read access is for the look at the file's last byte; a file that may only be written is
    // appended to without it.
    const QByteArray name = QFile::encodeName(m_path);
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(name.constData(), O_RDWR | flags, 0666);
    m_readable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = ::open(name.constData(), O_WRONLY | flags, 0666);
    if (fd < 0)
        return fail(error, lastSystemError());
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(error, QStringLiteral("not a regular file"));
    }
    const QString after = clashWith(FileState::ofDescriptor(fd));
    if (!after.isEmpty()) {
        ::close(fd);
        return fail(error, after);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
#endif
    return true;
}

bool RecordFile::append(const UploadRecord &given, QString *error, QString *notice)
{
    if (!m_kept)
        return fail(error, QStringLiteral("the file is not open"));

    UploadRecord record = given;
    record.finish();
    const QByteArray line =
        (m_format == Format::Csv ? recordCsvRow(record) : recordJson(record)) + QByteArrayLiteral("\n");

    // Another round only when the file was moved between the look and the lock (another writer's
    // rotation): a name that keeps changing under us is given up on.
    for (int round = 0; round < 3; ++round) {
        if (!isOpen() && !openPath(error))
            return false;
        const Written written = writeLine(line, error);
        if (written != Written::Moved)
            return written == Written::Done;
        closeFile();
        if (notice) {
            const QString shown = QDir::toNativeSeparators(m_path);
            *notice = FileState::of(m_path).exists
                          ? QStringLiteral("the record %1 was replaced by another file; from here on records "
                                           "go to that file")
                                .arg(shown)
                          : QStringLiteral("the record %1 was moved or deleted; from here on records go to a "
                                           "new file %1")
                                .arg(shown);
        }
    }
    return fail(error, QStringLiteral("the file was moved or replaced again and again while it was written"));
}

RecordFile::Written RecordFile::writeLine(const QByteArray &line, QString *error)
{
    auto failed = [this, error](const QString &why) {
        fail(error, why);
        return Written::Failed;
    };
#ifdef Q_OS_WIN
    FileLock lock(m_handle);
    if (!lock.locked())
        return failed(lastSystemError());
    if (!FileState::of(m_path).sameFileAs(FileState::ofHandle(m_handle)))
        return Written::Moved;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(m_handle, &size))
        return failed(lastSystemError());
    QByteArray data;
    if (size.QuadPart == 0) {
        if (m_format == Format::Csv)
            data = recordCsvHeader() + '\n';
    } else {
        char last = '\n';
        DWORD got = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        if (!::ReadFile(m_handle, &last, 1, &got, &at) || got != 1)
            return failed(lastSystemError());
        if (last != '\n')
            data = QByteArrayLiteral("\n");
    }
    data += line;
    DWORD written = 0;
    if (!::WriteFile(m_handle, data.constData(), static_cast<DWORD>(data.size()), &written, nullptr))
        return failed(lastSystemError());
    if (written != static_cast<DWORD>(data.size()))
        return failed(QStringLiteral("only %1 of %2 bytes could be written; is the disk full?")
                          .arg(written)
                          .arg(data.size()));
    if (!::FlushFileBuffers(m_handle))
        return failed(lastSystemError());
    m_end = size.QuadPart + data.size();
#else
    FileLock lock(m_fd);
    if (!lock.locked())
        return failed(lastSystemError());
    const FileState held = FileState::ofDescriptor(m_fd);
    if (!held.exists)
        return failed(lastSystemError());
    if (!FileState::of(m_path).sameFileAs(held))
        return Written::Moved;
    const off_t before = off_t(held.size);
    QByteArray data;
    if (before == 0) {
        if (m_format == Format::Csv)
            data = recordCsvHeader() + '\n';
    } else {
        // Unseen, the end is a line's end only when it is where this writer's last line ended.
        char last = before == m_end ? '\n' : '\0';
        if (m_readable && ::pread(m_fd, &last, 1, before - 1) != 1)
            last = '\n';
        if (last != '\n')
            data = QByteArrayLiteral("\n");
    }
    data += line;

    ssize_t written;
    while ((written = ::write(m_fd, data.constData(), static_cast<size_t>(data.size()))) < 0 &&
           errno == EINTR) {
    }
    if (written < 0)
        return failed(lastSystemError());
    if (written != data.size()) {
        // Out of room part way: the part that went in is taken out again, so no torn line stays.
        const QString why = QStringLiteral("only %1 of %2 bytes could be written; is the disk full?")
                                .arg(written)
                                .arg(data.size());
        while (::ftruncate(m_fd, before) != 0 && errno == EINTR) {
        }
        return failed(why);
    }
#ifdef Q_OS_LINUX
    const int synced = ::fdatasync(m_fd);
#else
    const int synced = ::fsync(m_fd);
#endif
    if (synced != 0)
        return failed(lastSystemError());
    m_end = qint64(before) + data.size();
#endif
    return Written::Done;
}
