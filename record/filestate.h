#pragma once

#include <QString>
#include <QtGlobal>

// Which file a name leads to, as the system knows it, with its size and the time it was last written:
// enough to tell that a name now leads to another file, or that the file has changed. Two names that
// lead to one file (a hard link, a symbolic link, another spelling of the path) give one identity.
struct FileState
{
    bool exists = false;
    quint64 volume = 0; // POSIX: the device (st_dev); Windows: the volume's serial number
    quint64 file = 0;   // POSIX: the inode; Windows: the file index
    qint64 size = 0;
    qint64 modified = 0; // in the system's own units: ns on POSIX, 100 ns on Windows

    // The file that the path leads to, links followed; exists is false when it leads to none.
    static FileState of(const QString &path);
#ifdef Q_OS_WIN
    static FileState ofHandle(void *handle);
#else
    static FileState ofDescriptor(int fd);
#endif

    // Both exist and are one file, whatever their size and time.
    bool sameFileAs(const FileState &other) const;
    // One file, or none, of the same size and time.
    bool operator==(const FileState &other) const;
    bool operator!=(const FileState &other) const
    {
        return !(*this == other);
    }
};

// Whether the two names lead to one existing file, or are one name.
bool sameFile(const QString &a, const QString &b);
