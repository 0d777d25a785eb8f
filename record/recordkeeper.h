#pragma once

#include "databasetarget.h"
#include "recordfile.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QThread;
class RecordSender;

// Where the window keeps its settings; the lines that wait for a database wait beside them.
constexpr char SettingsOrganization[] = "Corvane";
constexpr char SettingsApplication[] = "Update Tool";

// Where each finished upload's record goes: a file (RecordFile), a PostgreSQL database, or both. A
// line for the database is first put in a spool file beside the settings, on disk, and sent from there
// by a thread of its own (RecordSender); while the database cannot be reached, lines wait there and go
// in order once it is back. Used from one thread.
class RecordKeeper : public QObject
{
    Q_OBJECT
public:
    // Whether this build can send records to a database (not on Windows: no PostgreSQL client there).
    static bool databaseAvailable();
    // The folder of the settings, where spools go.
    static QString settingsFolder();

    explicit RecordKeeper(QObject *parent = nullptr);
    ~RecordKeeper() override;

    // Each destination is a file's name or a database's address (DatabaseTarget), at most one of
    // each. The file is opened and the database's thread started; a database that cannot be reached
    // now is no reason to refuse (its lines wait), a missing driver or an address with a password is.
    // false with a message for the user in *error. spoolFolder: where lines wait (the settings'
    // folder unless given).
    bool open(const QStringList &destinations, QString *error, const QString &spoolFolder = QString());
    // Files the record file must never be (RecordFile::keepApartFrom()); call before open(), or at any
    // time for the file's later opens.
    void keepApartFrom(const QString &path, const QString &what) { m_file.keepApartFrom(path, what); }
    void keepApartFromFirmware(const QString &firmware) { m_file.keepApartFromFirmware(firmware); }
    bool isOpen() const;
    // The record file, when there is one.
    const RecordFile *file() const;
    // The spool of the database's lines; empty without a database.
    QString spoolPath() const;
    // Lines that wait for the database.
    int waiting() const { return m_waiting; }

    // The line goes to the file and to the database's spool. false with a message in *error when one
    // of them could not take it; *notice as RecordFile::append() says.
    bool append(const UploadRecord &record, QString *error, QString *notice = nullptr);
    // A last try to send what waits, then the thread ends. The spool keeps what could not be sent.
    void close();

signals:
    // Something to tell the user once: the database is out of reach, back, or refused a line.
    void notice(const QString &text);
    void waitingChanged(int lines);

private:
    void setWaiting(int lines);

    RecordFile m_file;
    DatabaseTarget m_target;
    QString m_spoolPath;
    QThread *m_thread = nullptr;
    RecordSender *m_sender = nullptr;
    int m_waiting = 0;
};
