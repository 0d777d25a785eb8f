#pragma once

#include "databasetarget.h"
#include "recordspool.h"

#include <QObject>
#include <QString>

class QTimer;
struct UploadRecord;

// Sends the spool's lines to the database, in order, in a thread of its own: a database that is slow
// or gone never holds up the station. Every line goes through the spool (see RecordSpool), so a line
// is on disk before it is sent and taken out only once the database has it; upload_id is the table's
// key, so a line sent twice (a process killed between the two) is stored once.
class RecordSender : public QObject
{
    Q_OBJECT
public:
    // The table the lines go to, created when missing.
    static constexpr const char *Table = "vpod_uploads";
    // How long a database that could not be reached is left alone before the next try.
    static constexpr int RetryMs = 5000;
    // How long making a connection may take before the database counts as unreachable (seconds, as
    // the client library takes it), unless the address says otherwise.
    static constexpr int ConnectTimeoutS = 5;

    RecordSender(const DatabaseTarget &target, const QString &spoolPath);
    ~RecordSender() override;

    // The statement that makes the table, for the documentation's sake as much as the database's.
    static QString createTableStatement();

public slots:
    // Sends what waits; on a failure, tries again RetryMs later.
    void send();
    // A last try, then the connection is closed; called before the thread ends.
    void stop();

signals:
    // The database could not be reached, or does not take the lines (rights, a table changed by hand):
    // said once, until it takes lines again.
    void unreachable(const QString &why);
    // It took lines again after being unreachable: sent lines went in meanwhile.
    void reachable(int sent);
    // A line that the database refuses for what it holds, not for being unreachable, set aside.
    void rejected(const QString &why);
    // How many lines wait in the spool after a try.
    void waiting(int lines);

private:
    bool connectDatabase(QString *why);
    void disconnectDatabase();
    // 1: stored (or there already); 0: the line is unfit for the table; -1: the database does not
    // take lines now.
    int insert(const UploadRecord &record, QString *why);
    void failed(const QString &why, int left);

    DatabaseTarget m_target;
    RecordSpool m_spool;
    RecordSpool m_rejected;
    QString m_connection;
    QTimer *m_retry = nullptr;
    bool m_down = false;
    bool m_stopped = false;
    int m_sentSinceDown = 0;
};
