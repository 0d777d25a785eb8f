/*
 * Moves record lines from a spool file on disk into a PostgreSQL table. Each try runs in send(),
 * which reads the waiting lines, connects when needed, parses and inserts line by line, then takes
 * the handled ones out of the spool together. Lines that cannot be parsed or that the table
 * refuses for their content go to a second spool; any other failure goes through failed(), which
 * starts the retry timer. Timer and connection are made inside send(), so they belong to the
 * thread that runs it, and stop() must run there too.
 */
#include "recordsender.h"

#include "uploadrecord.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUuid>
#include <QVariant>

namespace {

// Column types by field; a field not named here is text.
QByteArray columnType(const QByteArray &field)
{
    // The names must match recordFieldNames(). An existing table is not altered here, so a new
    // field also needs its column added by hand: until then the insert fails with an SQLSTATE of
    // class 42 and the lines wait.
    if (field == "time" || field == "started" || field == "ended")
        return "timestamptz";
    if (field == "size")
        return "bigint";
    if (field == "seconds")
        return "double precision";
    if (field == "schema")
        return "integer";
    if (field == "upload_id")
        return "uuid primary key";
    return "text";
}

// The SQL type a bound text is read as (the key's constraint aside).
QByteArray castType(const QByteArray &field)
{
    const QByteArray type = columnType(field);
    return type.startsWith("uuid") ? QByteArray("uuid") : type;
}

QString quoted(const QByteArray &name)
{
    return QLatin1Char('"') + QString::fromLatin1(name) + QLatin1Char('"');
}

// Values are bound as text, and the cast has the server read each as its column's type: size
// becomes CAST(? AS bigint). A line whose upload_id is already stored inserts nothing and still
// succeeds.
QString insertStatement()
{
    QStringList columns;
    QStringList values;
    for (const QByteArray &field : recordFieldNames()) {
        columns << quoted(field);
        values << QStringLiteral("CAST(? AS %1)").arg(QString::fromLatin1(castType(field)));
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (upload_id) DO NOTHING")
        .arg(QLatin1String(RecordSender::Table), columns.join(QLatin1Char(',')),
             values.join(QLatin1Char(',')));
}

} // namespace

QString RecordSender::createTableStatement()
{
    QStringList columns;
    for (const QByteArray &field : recordFieldNames())
        columns << quoted(field) + QLatin1Char(' ') + QString::fromLatin1(columnType(field));
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)")
        .arg(QLatin1String(Table), columns.join(QStringLiteral(", ")));
}

// Qt keeps connections by name for the whole process, so the random part gives each sender its
// own. Nothing is opened here: a connection belongs to the thread that makes it.
RecordSender::RecordSender(const DatabaseTarget &target, const QString &spoolPath)
    : m_target(target), m_spool(spoolPath), m_rejected(spoolPath + QStringLiteral(".rejected")),
      m_connection(QStringLiteral("vpod-record-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

RecordSender::~RecordSender()
{
    disconnectDatabase();
}

bool RecordSender::connectDatabase(QString *why)
{
    if (QSqlDatabase::contains(m_connection) && QSqlDatabase::database(m_connection, false).isOpen())
        return true;
    QSqlDatabase db = QSqlDatabase::contains(m_connection)
                          ? QSqlDatabase::database(m_connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    if (!m_target.host.isEmpty())
        db.setHostName(m_target.host);
    if (m_target.port > 0)
        db.setPort(m_target.port);
    db.setDatabaseName(m_target.database);
    if (!m_target.user.isEmpty())
        db.setUserName(m_target.user);
    QStringList options;
    bool timeoutGiven = false;
    for (const auto &option : m_target.options) {
        options << option.first + QLatin1Char('=') + option.second;
        timeoutGiven = timeoutGiven || option.first == QLatin1String("connect_timeout");
    }
    if (!timeoutGiven)
        options << QStringLiteral("connect_timeout=%1").arg(ConnectTimeoutS);
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (!db.open()) {
        *why = db.lastError().text().simplified();
        return false;
    }
    QSqlQuery create(db);
    // Made only when missing: a role that may only insert (PostgreSQL 15 lets no one create in the
    // schema public by default) is refused CREATE even with IF NOT EXISTS.
    const bool exists =
        create.exec(QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(QLatin1String(Table))) &&
        create.next() && create.value(0).toBool();
    // to_regclass gives NULL for a missing table, not an error. If the query itself fails, exists
    // is false too, and the CREATE decides.
    if (!exists && !create.exec(createTableStatement())) {
        *why = QStringLiteral("cannot create the table %1: %2")
                   .arg(QLatin1String(Table), create.lastError().text().simplified());
        db.close();
        return false;
    }
    return true;
}

void RecordSender::disconnectDatabase()
{
    // removeDatabase() wants no QSqlDatabase or QSqlQuery of this connection alive. Those in
    // connectDatabase() and insert() are locals, so call this after they return, not from inside
    // them.
    if (!QSqlDatabase::contains(m_connection))
        return;
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
}

int RecordSender::insert(const UploadRecord &record, QString *why)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.prepare(insertStatement())) {
        *why = query.lastError().text().simplified();
        return -1;
    }
    // An empty value goes in as NULL, since an empty string cannot be cast to a time, number or
    // uuid. An empty upload_id then breaks the key's not-null rule (23502), and the line counts as
    // unfit.
    for (const QByteArray &value : recordFieldValues(record))
        query.addBindValue(value.isEmpty() ? QVariant(QVariant::String) : QVariant(QString::fromUtf8(value)));
    if (query.exec())
        return 1;
    *why = query.lastError().text().simplified();
    // Only what the line holds makes it unfit for the table (SQLSTATE classes 22: data, 23: integrity);
    // anything else (rights, a table changed by hand, the connection) is the database's to mend, and
    // the line waits for it.
    const QString state = query.lastError().nativeErrorCode();
    return state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23")) ? 0 : -1;
}

void RecordSender::send()
{
    if (!m_retry) {
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        connect(m_retry, &QTimer::timeout, this, &RecordSender::send);
    }
    m_retry->stop();
    QString why;
    const QList<QByteArray> lines = m_spool.lines(&why);
    if (!why.isEmpty()) {
        failed(why, 0);
        return;
    }
    if (lines.isEmpty()) {
        emit waiting(0);
        return;
    }
    if (!connectDatabase(&why)) {
        disconnectDatabase();
        failed(why, lines.size());
        return;
    }
    QList<QByteArray> done;
    for (const QByteArray &line : lines) {
        UploadRecord record;
        QString unreadable;
        int stored = parseRecordJson(line, &record, &unreadable) ? insert(record, &why) : 0;
        if (stored < 0) {
            // A connection that broke since it was made (a server restarted) is made again once.
            disconnectDatabase();
            stored = connectDatabase(&why) ? insert(record, &why) : -1;
        }
        if (stored < 0)
            break;
        if (stored == 0) {
            // The line must be in the rejected spool before it may leave this one. If it cannot be
            // written there, it stays for the next try, with those behind it.
            QString setAside;
            if (!m_rejected.append(line, &setAside))
                break;
            emit rejected(QStringLiteral("%1; the line is set aside in %2")
                              .arg(unreadable.isEmpty() ? why : unreadable, m_rejected.path()));
            why.clear();
        } else {
            ++m_sentSinceDown;
        }
        done << line;
    }
    QString removal;
    if (!done.isEmpty() && !m_spool.remove(done, &removal) && why.isEmpty())
        why = removal;
    const int left = lines.size() - done.size();
    if (left > 0 || !why.isEmpty()) {
        disconnectDatabase();
        failed(why, left);
        return;
    }
    // The count adds up over the tries of one outage: 2 lines in a try that then fails and 5 in
    // the next, which succeeds, give reachable(7).
    if (m_down) {
        m_down = false;
        emit reachable(m_sentSinceDown);
    }
    emit waiting(0);
}

void RecordSender::failed(const QString &why, int left)
{
    // Only the first failure of an outage resets the count and is announced. m_retry exists by
    // now, as send() makes it before it can call this.
    if (!m_down) {
        m_down = true;
        m_sentSinceDown = 0;
        emit unreachable(why);
    }
    emit waiting(left);
    if (!m_stopped)
        m_retry->start(RetryMs);
}

void RecordSender::stop()
{
    // A failing send() starts the retry timer, so the timer is stopped after it. m_stopped keeps a
    // later send() from starting it again.
    send();
    m_stopped = true;
    if (m_retry)
        m_retry->stop();
    disconnectDatabase();
}
