/*
 * Asks the system for a file's identity, size and last write time, and compares two such answers.
 * Each platform has its own pair of lookups, one by path and one by an open handle or descriptor,
 * and a failed lookup gives a default state whose exists is false. The comparisons are shared by
 * both platforms and look at exists first, because the zeros of a missing file identify nothing.
 */
#include "filestate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

#ifndef Q_OS_WIN
FileState fromStat(const struct stat &info)
{
    FileState state;
    state.exists = true;
    state.volume = quint64(info.st_dev);
    state.file = quint64(info.st_ino);
    state.size = qint64(info.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    state.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + qint64(info.st_mtim.tv_nsec);
    return state;
}
#endif

} // namespace

#ifdef Q_OS_WIN

FileState FileState::ofHandle(void *handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(static_cast<HANDLE>(handle), &info))
        return FileState();
    FileState state;
    state.exists = true;
    state.volume = info.dwVolumeSerialNumber;
    // Windows hands out 64-bit values in two halves; the high one is widened before the shift so
    // that its bits are kept. High 1 and low 2 give 4294967298.
    state.file = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    state.modified =
        qint64((quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    return state;
}

// The backup flag lets a folder be opened like a file. A failure to open, whatever its cause,
// counts as a file that does not exist.
FileState FileState::of(const QString &path)
{
    if (path.isEmpty())
        return FileState();
    // No access asked for and every sharing allowed: looking must not stand in anyone's way. A file
    // deleted while others hold it open cannot be opened at all: it is gone for this look.
    HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                  0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return FileState();
    const FileState state = ofHandle(handle);
    ::CloseHandle(handle);
    return state;
}

#else

FileState FileState::ofDescriptor(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? fromStat(info) : FileState();
}

FileState FileState::of(const QString &path)
{
    struct stat info;
    // stat() looks without opening, so a FIFO or a device is not disturbed by the question.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileState();
    return fromStat(info);
}

#endif

bool FileState::sameFileAs(const FileState &other) const
{
    return exists && other.exists && volume == other.volume && file == other.file;
}

bool FileState::operator==(const FileState &other) const
{
    // Two missing files are equal, and a missing one never equals one that exists.
    if (!exists || !other.exists)
        return exists == other.exists;
    return sameFileAs(other) && size == other.size && modified == other.modified;
}

bool sameFile(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    // One name for a file that is not there yet: opening one would make the other.
    if (QDir::cleanPath(QFileInfo(a).absoluteFilePath()) == QDir::cleanPath(QFileInfo(b).absoluteFilePath()))
        return true;
    // Reached when the spellings differ: a hard or symbolic link still matches here, while a
    // missing file on either side gives false.
    return FileState::of(a).sameFileAs(FileState::of(b));
}
