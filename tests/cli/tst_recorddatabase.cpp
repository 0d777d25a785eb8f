#include "hmxfirmwareupgradeworker.h"
#include "recordkeeper.h"
#include "recordsender.h"
#include "simdevice.h"
#include "uploadrecord.h"
#include "uploadrun.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Records sent to a real PostgreSQL server (Debian's postgresql-15), which the test starts in a folder
// of its own, on a Unix socket only, as an ordinary user, and stops again.

namespace {

const char ServerBin[] = "/usr/lib/postgresql/15/bin";
// initdb refuses root: as root (CI), the server runs as nobody.
constexpr uid_t Nobody = 65534;

class PostgresServer
{
public:
    explicit PostgresServer(const QString &folder) : m_folder(folder) {}
    ~PostgresServer()
    {
        if (m_running)
            stop();
    }

    bool init(QString *error)
    {
        if (!QFileInfo(QStringLiteral("%1/initdb").arg(ServerBin)).isExecutable()) {
            *error = QStringLiteral("no PostgreSQL 15 server in %1: scripts/setup installs postgresql-15")
                         .arg(ServerBin);
            return false;
        }
        if (::geteuid() == 0 && ::chown(QFile::encodeName(m_folder).constData(), Nobody, Nobody) != 0) {
            *error = QStringLiteral("cannot give %1 to nobody").arg(m_folder);
            return false;
        }
        QDir().mkpath(socketFolder());
        return run(QStringLiteral("initdb"),
                   {QStringLiteral("-D"), dataFolder(), QStringLiteral("-U"), QStringLiteral("vpod"),
                    QStringLiteral("--auth=trust"), QStringLiteral("--no-sync"), QStringLiteral("-E"),
                    QStringLiteral("UTF8"), QStringLiteral("--locale=C")},
                   error) &&
               chownFolder(socketFolder(), error);
    }
    bool start(QString *error)
    {
        m_running = run(QStringLiteral("pg_ctl"),
                        {QStringLiteral("-D"), dataFolder(), QStringLiteral("-l"), m_folder + "/server.log",
                         QStringLiteral("-w"), QStringLiteral("-o"),
                         QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off").arg(socketFolder()),
                         QStringLiteral("start")},
                        error);
        return m_running;
    }
    bool stop(QString *error = nullptr)
    {
        QString why;
        const bool stopped = run(QStringLiteral("pg_ctl"),
                                 {QStringLiteral("-D"), dataFolder(), QStringLiteral("-m"),
                                  QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
                                 &why);
        m_running = m_running && !stopped;
        if (error)
            *error = why;
        return stopped;
    }
    QString socketFolder() const { return m_folder + QStringLiteral("/socket"); }
    QString address() const
    {
        return QStringLiteral("postgresql:///postgres?host=%1&user=vpod").arg(socketFolder());
    }

private:
    QString dataFolder() const { return m_folder + QStringLiteral("/data"); }
    bool chownFolder(const QString &folder, QString *error)
    {
        if (::geteuid() == 0 && ::chown(QFile::encodeName(folder).constData(), Nobody, Nobody) != 0) {
            *error = QStringLiteral("cannot give %1 to nobody").arg(folder);
            return false;
        }
        return true;
    }
    bool run(const QString &tool, const QStringList &args, QString *error)
    {
        QProcess process;
        const QString program = QStringLiteral("%1/%2").arg(ServerBin, tool);
        if (::geteuid() == 0) {
            process.setProgram(QStringLiteral("setpriv"));
            process.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(Nobody),
                                             QStringLiteral("--regid=%1").arg(Nobody),
                                             QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                             program} +
                                 args);
        } else {
            process.setProgram(program);
            process.setArguments(args);
        }
        process.setWorkingDirectory(m_folder);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start();
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            *error = QStringLiteral("%1 failed: %2").arg(tool, QString::fromLocal8Bit(process.readAll()));
            return false;
        }
        return true;
    }

    QString m_folder;
    bool m_running = false;
};

// Runs statements as the server's superuser; false when one fails.
bool execute(const PostgresServer &server, const QStringList &statements)
{
    bool done = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
        db.setHostName(server.socketFolder());
        db.setUserName(QStringLiteral("vpod"));
        db.setDatabaseName(QStringLiteral("postgres"));
        done = db.open();
        QSqlQuery query(db);
        for (const QString &statement : statements)
            done = done && query.exec(statement);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    return done;
}

// The rows of the table, by upload id: station, code, firmware version.
QMap<QString, QStringList> tableRows(const PostgresServer &server)
{
    QMap<QString, QStringList> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("check"));
        db.setHostName(server.socketFolder());
        db.setUserName(QStringLiteral("vpod"));
        db.setDatabaseName(QStringLiteral("postgres"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT upload_id::text, station, code, firmware_version, outcome "
                                          "FROM vpod_uploads"))) {
                while (query.next())
                    rows.insert(query.value(0).toString(),
                                {query.value(1).toString(), query.value(2).toString(),
                                 query.value(3).toString(), query.value(4).toString()});
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return rows;
}

bool waitForRows(const PostgresServer &server, int count)
{
    QDeadlineTimer deadline(20000);
    while (tableRows(server).size() < count) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return tableRows(server).size() == count;
}

QByteArray firmwareImage()
{
    QByteArray image;
    for (int i = 0; i < 9 * 128 + 5; ++i)
        image.append(char((i * 13 + 1) & 0xff));
    return image;
}

} // namespace

class TestRecordDatabase : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void stationKeepsEveryDroneThroughAnOutage();
    void aLineSentTwiceIsStoredOnce();
    void aRoleThatMayOnlyInsert();
    void passwordInTheAddressIsRefused();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PostgresServer> m_server;
    QString m_config;
};

void TestRecordDatabase::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The server's user passes through to its own folder.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                    QFile::ExeGroup | QFile::ExeOther));
    m_server = std::make_unique<PostgresServer>(m_dir.filePath(QStringLiteral("pg")));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("pg"))));
    QString error;
    QVERIFY2(m_server->init(&error), qPrintable(error));
    QVERIFY2(m_server->start(&error), qPrintable(error));
    // The spool goes beside the settings: here, in the test's folder.
    m_config = m_dir.filePath(QStringLiteral("config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config));
}

void TestRecordDatabase::cleanupTestCase()
{
    m_server.reset();
}

void TestRecordDatabase::stationKeepsEveryDroneThroughAnOutage()
{
    SimOptions lasting;
    lasting.sessions = 0;
    SimDevice sim(lasting);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString socket = m_dir.filePath(QStringLiteral("ttyACM0"));
    const QString csv = m_dir.filePath(QStringLiteral("drones.csv"));
    const QString firmware = m_dir.filePath(QStringLiteral("fc.firmware"));
    QFile file(firmware);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(firmwareImage()) > 0);
    file.close();

    Run station({"--station", "-p", socket, "--record", m_server->address(), "--record", csv, "--station-id",
                 "line-7", "--firmware-version", "2.4.1", firmware});
    QVERIFY(station.waitFor("Station: writing", QProcess::StandardOutput));
    const auto plugIn = [&](int drone) {
        if (!QFile::link(sim.devicePath(), socket))
            return false;
        const bool done = station.waitFor(QStringLiteral("done %1, failed 0, in progress 0").arg(drone),
                                          QProcess::StandardOutput);
        QFile::remove(socket);
        QTest::qWait(3 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
        return done;
    };
    for (int drone = 1; drone <= 3; ++drone)
        QVERIFY(plugIn(drone));
    QVERIFY(waitForRows(*m_server, 3));

    // The database goes away mid-run: the next drones' lines wait in the spool, said once.
    QVERIFY2(m_server->stop(&error), qPrintable(error));
    for (int drone = 4; drone <= 5; ++drone)
        QVERIFY(plugIn(drone));
    QVERIFY(station.waitFor("cannot take lines", QProcess::StandardError));
    QVERIFY(station.waitFor("waiting for the database 2", QProcess::StandardOutput));
    QCOMPARE(tableRows(*m_server).size(), 0);

    // Back again: the station sends them by itself.
    QVERIFY2(m_server->start(&error), qPrintable(error));
    QVERIFY(station.waitFor("takes lines again; 2 waiting line(s) sent", QProcess::StandardError));
    station.signal(SIGINT);
    const Outcome outcome = station.finish();
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    QCOMPARE(outcome.err.count("cannot take lines"), 1);
    QCOMPARE(sim.completedSessions(), 5);

    // Five rows, each once, and the file record holds the very same five uploads.
    const QMap<QString, QStringList> rows = tableRows(*m_server);
    QCOMPARE(rows.size(), 5);
    QList<UploadRecord> kept;
    QVERIFY2(readRecordFile(csv, &kept, &error), qPrintable(error));
    QCOMPARE(kept.size(), 5);
    for (const UploadRecord &record : kept) {
        QVERIFY2(rows.contains(record.uploadId), qPrintable(record.uploadId));
        QCOMPARE(rows.value(record.uploadId), (QStringList{"line-7", "ok", "2.4.1", "ok"}));
    }
    // Nothing waits any more.
    const QStringList spools = QDir(m_config + QStringLiteral("/") + QLatin1String(SettingsOrganization))
                                   .entryList({QStringLiteral("record-spool-*.jsonl")}, QDir::Files);
    QVERIFY2(spools.isEmpty(), qPrintable(spools.join(' ')));
}

void TestRecordDatabase::aLineSentTwiceIsStoredOnce()
{
    // A process killed after sending and before taking its lines out of the spool sends them again
    // next time: the table's key keeps one row.
    const int before = tableRows(*m_server).size();
    UploadRecord first;
    first.outcome = UploadRecord::Outcome::Failed;
    first.code = QStringLiteral("block.no_reply");
    first.station = QStringLiteral("line-8");
    UploadRecord second = first;
    second.uploadId = UploadRecord().uploadId;
    const QString spoolFolder = m_dir.filePath(QStringLiteral("spool-twice"));
    {
        RecordKeeper keeper;
        QString error;
        QVERIFY2(keeper.open({m_server->address()}, &error, spoolFolder), qPrintable(error));
        for (const UploadRecord &record : {first, first, second})
            QVERIFY2(keeper.append(record, &error), qPrintable(error));
        keeper.close();
        QCOMPARE(keeper.waiting(), 0);
    }
    const QMap<QString, QStringList> rows = tableRows(*m_server);
    QCOMPARE(rows.size(), before + 2);
    QCOMPARE(rows.value(first.uploadId), (QStringList{"line-8", "block.no_reply", "", "failed"}));
}

void TestRecordDatabase::aRoleThatMayOnlyInsert()
{
    // A factory's stations may insert and no more: the table is there already, made by its owner.
    QVERIFY(
        execute(*m_server, {RecordSender::createTableStatement(), QStringLiteral("CREATE ROLE station LOGIN"),
                            QStringLiteral("GRANT INSERT, SELECT ON vpod_uploads TO station")}));
    UploadRecord record;
    record.station = QStringLiteral("line-9");
    record.outcome = UploadRecord::Outcome::Succeeded;
    for (int round = 0; round < 2; ++round) {
        RecordKeeper keeper;
        QString error;
        QVERIFY2(keeper.open({m_server->address().replace("user=vpod", "user=station")}, &error,
                             m_dir.filePath(QStringLiteral("spool-station"))),
                 qPrintable(error));
        QStringList notices;
        connect(&keeper, &RecordKeeper::notice, this, [&notices](const QString &text) { notices << text; });
        QVERIFY2(keeper.append(record, &error), qPrintable(error));
        keeper.close();
        QCOMPARE(keeper.waiting(), 0);
        QVERIFY2(notices.isEmpty(), qPrintable(notices.join('\n')));
    }
    QCOMPARE(tableRows(*m_server).value(record.uploadId), (QStringList{"line-9", "ok", "", "ok"}));
}

void TestRecordDatabase::passwordInTheAddressIsRefused()
{
    const Outcome outcome =
        run({"--record", "postgresql://vpod:s3cret@db.example/records", "-p", "/dev/null", "fw.firmware"});
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(outcome.err.contains("~/.pgpass") && outcome.err.contains("PGPASSWORD") &&
                 !outcome.err.contains("s3cret"),
             qPrintable(describe(outcome)));
}

QTEST_GUILESS_MAIN(TestRecordDatabase)
#include "tst_recorddatabase.moc"
