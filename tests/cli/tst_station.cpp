#include "recordfile.h"
#include "sessionundertest.h"
#include "simdevice.h"

#include <QtTest>

#include <memory>
#include <mutex>

// A station against simulated drones that are plugged in and pulled out: each drone is a simulated
// device on a pseudo-terminal, reached through a link named like a hub's port (ttyACM0, ...), and the
// port listing is the test's own, changed as drones come and go.
namespace {

class Hub
{
public:
    explicit Hub(const QString &folder) : m_folder(folder) {}

    // Plugs a drone into the socket: the socket's name links to the device, and the listing shows it.
    QString plug(const QString &socket, SimDevice &drone, const QString &serialNumber)
    {
        const QString path = m_folder + QLatin1Char('/') + socket;
        QFile::remove(path);
        QFile::link(drone.devicePath(), path);
        PortInfo port;
        port.portName = path;
        port.friendlyName = QStringLiteral("STM32 Virtual ComPort (%1)").arg(socket);
        port.vendorId = 0x0483;
        port.productId = 0x5740;
        port.serialNumber = serialNumber;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ports[socket] = port;
        return path;
    }

    void pull(const QString &socket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ports.remove(socket);
    }

    std::shared_ptr<PortSource> source()
    {
        return std::make_shared<FunctionPortSource>([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            QList<PortInfo> list = m_ports.values();
            // Something else on the hub that is no flight controller.
            PortInfo other;
            other.portName = m_folder + QStringLiteral("/ttyUSB0");
            other.friendlyName = QStringLiteral("USB-Serial Controller (ttyUSB0)");
            list << other;
            return list;
        });
    }

private:
    QString m_folder;
    std::mutex m_mutex;
    QMap<QString, PortInfo> m_ports;
};

SimOptions lasting()
{
    SimOptions options;
    options.sessions = 0;
    return options;
}

} // namespace

class TestStation : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void flashesEachDroneOncePerPlugIn();
    void failedDroneIsFlashedWhenPluggedInAgain();
    void unpluggedMidUploadIsAFailureOfItsOwn();

private:
    void startStation(Hub &hub);
    QList<QJsonObject> records() const;
    bool waitForRecords(int n) const;

    std::unique_ptr<SessionUnderTest> m_run;
    QByteArray m_firmware;
    std::unique_ptr<RecordFile> m_record;
};

void TestStation::init()
{
    m_run.reset();
    m_firmware.clear();
    for (int i = 0; i < 5 * 128 + 17; ++i)
        m_firmware.append(char((i * 7 + 3) & 0xff));
    m_run = std::make_unique<SessionUnderTest>(m_firmware);
    QVERIFY(m_run->ready());
}

void TestStation::startStation(Hub &hub)
{
    m_record = std::make_unique<RecordFile>();
    QString why;
    QVERIFY2(m_record->open(m_run->folder() + "/drones.jsonl", &why), qPrintable(why));
    SessionView::Options options;
    options.layout = SessionView::Layout::Station;
    options.record = m_record.get();
    SessionPlan plan;
    plan.mode = SessionPlan::Mode::Station;
    m_run->start(plan, options, hub.source());
}

QList<QJsonObject> TestStation::records() const
{
    QFile file(m_run->folder() + "/drones.jsonl");
    QList<QJsonObject> list;
    if (!file.open(QIODevice::ReadOnly))
        return list;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            list << QJsonDocument::fromJson(line).object();
    }
    return list;
}

bool TestStation::waitForRecords(int n) const
{
    return QTest::qWaitFor([&] { return records().size() >= n; }, 20000);
}

void TestStation::flashesEachDroneOncePerPlugIn()
{
    Hub hub(m_run->folder());
    SimDevice first(lasting());
    SimDevice second(lasting());
    QString error;
    QVERIFY2(first.start(&error) && second.start(&error), qPrintable(error));
    startStation(hub);

    // Two drones at once.
    const QString port0 = hub.plug("ttyACM0", first, "SN-1");
    const QString port1 = hub.plug("ttyACM1", second, "SN-2");
    QVERIFY(waitForRecords(2));
    QVERIFY(first.waitForSessions(1, 5000) && second.waitForSessions(1, 5000));
    QCOMPARE(first.writtenImage(), m_firmware);
    QCOMPARE(second.writtenImage(), m_firmware);

    const QString sha = QString::fromLatin1(QCryptographicHash::hash(m_firmware, QCryptographicHash::Sha256).toHex());
    QMap<QString, QString> serialOfPort;
    for (const QJsonObject &record : records()) {
        QCOMPARE(record.value("outcome").toString(), QString("ok"));
        QCOMPARE(record.value("sha256").toString(), sha);
        QCOMPARE(record.value("size").toInt(), m_firmware.size());
        QCOMPARE(record.value("usb").toString(), QString("0483:5740"));
        serialOfPort[record.value("port").toString()] = record.value("serial").toString();
    }
    QCOMPARE(serialOfPort, (QMap<QString, QString>{{port0, "SN-1"}, {port1, "SN-2"}}));

    // Left plugged in, a flashed drone is not flashed again: several scans go by without a word to it.
    const QByteArray heardByFirst = first.received();
    QTest::qWait(4 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(first.received(), heardByFirst);
    QCOMPARE(records().size(), 2);

    // Pulled out and plugged in again (the same socket, a drone that answers as new): the next drone.
    hub.pull("ttyACM0");
    QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    hub.plug("ttyACM0", first, "SN-3");
    QVERIFY(waitForRecords(3));
    QVERIFY(first.waitForSessions(2, 5000));
    QCOMPARE(records().last().value("serial").toString(), QString("SN-3"));
    QCOMPARE(second.completedSessions(), 1);
    QVERIFY2(m_run->out().contains("done 3, failed 0, in progress 0"), qPrintable(m_run->out()));

    m_run->session().interrupt();
    QVERIFY(m_run->waitForExit());
    QCOMPARE(m_run->exitCode(), 0);
    QVERIFY2(m_run->out().contains("Station stopped: 3 done, 0 failed"), qPrintable(m_run->out()));
}

void TestStation::failedDroneIsFlashedWhenPluggedInAgain()
{
    Hub hub(m_run->folder());
    SimOptions refusing = lasting();
    refusing.faults << SimOptions::Fault{SimStep::Erase, 1, 1, SimOptions::FaultKind::WrongAck};
    SimDevice faulty(refusing);
    QString error;
    QVERIFY2(faulty.start(&error), qPrintable(error));
    startStation(hub);

    hub.plug("ttyACM0", faulty, "SN-1");
    QVERIFY(waitForRecords(1));
    const QJsonObject failed = records().first();
    QCOMPARE(failed.value("outcome").toString(), QString("failed"));
    QCOMPARE(failed.value("step").toString(), QString("erase"));
    QVERIFY2(failed.value("message").toString().contains("erase"), qPrintable(failed.value("message").toString()));
    // A failed drone that stays plugged in is not tried again on its own.
    QTest::qWait(4 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(records().size(), 1);
    QCOMPARE(faulty.completedSessions(), 0);

    // The fault was used up; plugged in again, the same drone takes the firmware.
    hub.pull("ttyACM0");
    QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    hub.plug("ttyACM0", faulty, "SN-1");
    QVERIFY(waitForRecords(2));
    QCOMPARE(records().last().value("outcome").toString(), QString("ok"));
    QVERIFY(faulty.waitForSessions(1, 5000));
    QCOMPARE(faulty.writtenImage(), m_firmware);
    QVERIFY2(m_run->out().contains("done 1, failed 1, in progress 0"), qPrintable(m_run->out()));

    m_run->session().interrupt();
    QVERIFY(m_run->waitForExit());
    QCOMPARE(m_run->exitCode(), 1);
}

void TestStation::unpluggedMidUploadIsAFailureOfItsOwn()
{
    Hub hub(m_run->folder());
    SimOptions pulled = lasting();
    pulled.hangupAtBlock = 3;
    SimDevice going(pulled);
    SimDevice staying(lasting());
    QString error;
    QVERIFY2(going.start(&error) && staying.start(&error), qPrintable(error));
    startStation(hub);

    hub.plug("ttyACM0", going, "SN-1");
    hub.plug("ttyACM1", staying, "SN-2");
    QVERIFY(waitForRecords(2));
    hub.pull("ttyACM0");
    QMap<QString, QString> outcomes;
    for (const QJsonObject &record : records())
        outcomes[record.value("serial").toString()] = record.value("outcome").toString();
    QCOMPARE(outcomes, (QMap<QString, QString>{{"SN-1", "failed"}, {"SN-2", "ok"}}));
    QCOMPARE(staying.writtenImage(), m_firmware);

    // The next drone in the socket the first one left.
    SimDevice next(lasting());
    QVERIFY2(next.start(&error), qPrintable(error));
    QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    hub.plug("ttyACM0", next, "SN-3");
    QVERIFY(waitForRecords(3));
    QCOMPARE(records().last().value("serial").toString(), QString("SN-3"));
    QCOMPARE(records().last().value("outcome").toString(), QString("ok"));
    QVERIFY(next.waitForSessions(1, 5000));
    QCOMPARE(next.writtenImage(), m_firmware);
    QCOMPARE(staying.completedSessions(), 1);
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
