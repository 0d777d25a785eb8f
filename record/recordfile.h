#pragma once

#include "filestate.h"
#include "uploadrecord.h"

#include <QList>
#include <QString>

// The file that records are appended to, one line each. Safe against several processes appending to
// one file and against a writer killed at any moment: each line reaches the system in one write on a
// file opened for appending, under an exclusive lock, and is synced to disk before append() returns,
// so no line is ever torn or interleaved with another. A file whose last line was left unfinished
// (by a writer that died, or by hand) gets a line break first; nothing already there is removed. A
// file this user may write but not read shows no last byte: it gets the line break unless this writer
// knows the end to be its own line's (which may leave an empty line between two writers' lines).
//
// A record lives for hours under a station: before each line it makes sure that its name still leads
// to the file it has open, so that a record moved, deleted or replaced meanwhile (by hand, by a log
// rotation) does not swallow the lines unseen. It then opens the name again (creating the file, with
// the CSV header, when there is none) and says so.
//
// Not a QObject; to be used from one thread.
class RecordFile
{
public:
    enum class Format
    {
        Csv,
        JsonLines
    };

    // Csv when the name ends in .csv (in any case), else JSON lines.
    static Format formatFor(const QString &path);

    RecordFile();
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // A file the record must never be, whatever name leads to it: the firmware (its lines would be
    // written into the drones), a port. Every open of the record, the first and every one after a move,
    // refuses it by its identity (as it is now and as its name leads at that open), with "it is
    // `what`" in the message. Call before open().
    void keepApartFrom(const QString &path, const QString &what);
    void keepApartFromFirmware(const QString &firmware);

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
    // *error; a line that could not be written whole is taken out again. When the path no longer led to
    // the file that was open, the line went to the file it leads to now, and *notice (when given) says
    // so; otherwise *notice is left alone.
    bool append(const UploadRecord &record, QString *error, QString *notice = nullptr);

private:
    enum class Written
    {
        Done,
        Failed,
        Moved // the path leads elsewhere now; nothing was written
    };

    bool fail(QString *error, const QString &why) const;
    bool openPath(QString *error);
    void closeFile();
    Written writeLine(const QByteArray &line, QString *error);

    // The name leads to a file kept apart: the text that says which; empty when it does not.
    QString clashWith(const FileState &record) const;

    struct KeptApart
    {
        QString path;
        QString what;
        FileState state;
    };
    QList<KeptApart> m_keptApart;
    QString m_path;
    Format m_format = Format::JsonLines;
    bool m_kept = false; // opened, and not closed since: append() may open the path again
    qint64 m_end = -1;   // the size this writer left the file at with its last line; -1: unknown
#ifdef Q_OS_WIN
    void *m_handle = nullptr;
#else
    int m_fd = -1;
    bool m_readable = false;
#endif
};
