#pragma once

#include "uploadrecord.h"

#include <QString>

// The file that records are appended to, one line each. Safe against several processes appending to
// one file and against a writer killed at any moment: each line reaches the system in one write on a
// file opened for appending, under an exclusive lock, and is synced to disk before append() returns,
// so no line is ever torn or interleaved with another. A file whose last line was left unfinished
// (by a writer that died, or by hand) gets a line break first; nothing already there is removed.
//
// Not a QObject; to be used from one thread.
class RecordFile
{
public:
    enum class Format { Csv, JsonLines };

    // Csv when the name ends in .csv (in any case), else JSON lines.
    static Format formatFor(const QString &path);

    RecordFile();
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // Opens path for appending, creating it when it is not there; the format follows from its name.
    // false with a message for the user in *error, such as
    // "cannot write the record /x/y.csv: No such file or directory".
    bool open(const QString &path, QString *error);
    bool isOpen() const;
    QString path() const;
    Format format() const { return m_format; }
    void close();

    // Appends record as one line (with the CSV header first when the file is empty) and syncs it to
    // disk. A record without a time gets the time of the call. false with a message for the user in
    // *error; a line that could not be written whole is taken out again.
    bool append(const UploadRecord &record, QString *error);

private:
    bool fail(QString *error, const QString &why) const;

    QString m_path;
    Format m_format = Format::JsonLines;
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
    bool m_readable = false;
#endif
};
