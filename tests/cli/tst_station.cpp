#include "recordkeeper.h"
#include "sessionundertest.h"
#include "simdevice.h"

#include <QtTest>

#include <memory>
#include <mutex>
#include <vector>

// A station against simulated drones that are plugged in and pulled out: each drone is a simulated
// device on a pseudo-terminal, reached through a link named like a hub's port (ttyACM0, ...), and the
// port listing is the test's own, changed as drones come and go, and announced as the system's device
// events announce a real hub's.
namespace {

class Hub
{
public:
    explicit Hub(const QString &folder) : m_folder(folder) {}

    // Plugs a drone into the socket: the socket's name links to the device, and the listing shows it.
    QString plug(const QString &socket, SimDevice &drone, const QString &serialNumber)
    {
        const QString path = plugUnannounced(socket, drone, serialNumber);
        announce();
        return path;
    }

    // As plug(), with the device event lost.
    QString plugUnannounced(const QString &socket, SimDevice &drone, const QString &serialNumber)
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

    // Pulls the drone out of the socket: the socket's name goes, and the listing no longer shows it.
    void pull(const QString &socket)
    {
        QFile::remove(m_folder + QLatin1Char('/') + socket);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ports.remove(socket);
        }
        announce();
    }

    // The device event of what changed last, to every station on the hub.
    void announce()
    {
        for (const std::weak_ptr<PortSource> &source : m_sources) {
            if (const std::shared_ptr<PortSource> alive = source.lock())
                alive->announceChange();
        }
    }

    // The drone in the socket goes and comes back as it was, with the same serial number, as a flight
    // controller does when its new application starts: after the station has seen it gone.
    void reenumerate(const QString &socket)
    {
        PortInfo port;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            port = m_ports.value(socket);
        }
        const QString target = QFile::symLinkTarget(port.portName);
        pull(socket);
        QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
        QFile::link(target, port.portName);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ports[socket] = port;
        }
        announce();
    }

    std::shared_ptr<PortSource> source()
    {
        auto source = std::make_shared<FunctionPortSource>(
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                QList<PortInfo> list = m_ports.values();
                // Something else on the hub that is no flight controller.
                PortInfo other;
                other.portName = m_folder + QStringLiteral("/ttyUSB0");
                other.friendlyName = QStringLiteral("USB-Serial Controller (ttyUSB0)");
                list << other;
                return list;
            },
            PortSource::Changes::Announced);
        m_sources.push_back(source);
        return source;
    }

private:
    QString m_folder;
    std::vector<std::weak_ptr<PortSource>> m_sources;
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
    void applicationComingBack_data();
    void applicationComingBack();
    void sameSerialOnAnotherDrone();
    void swappedFasterThanOneScan();
    void looksWhenToldAndSeldomOtherwise();
    void twoStationsShareTheHub();
    void twoNamesForOneDroneAreOneUpload();
    void firmwareChangedOnDisk_data();
    void firmwareChangedOnDisk();
    void recordMovedMidRunGoesOnInANewFile();

private:
    void startStation(Hub &hub, int settleMs = 0, const QStringList &ports = QStringList());
    QString recordPath() const { return m_run->folder() + "/drones.jsonl"; }
    QList<QJsonObject> records(const QString &path = QString()) const;
    bool waitForRecords(int n) const;
    void stopStation(int done, int failed, int heldBack = 0);

    std::unique_ptr<SessionUnderTest> m_run;
    QByteArray m_firmware;
    std::unique_ptr<RecordKeeper> m_record;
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

void TestStation::startStation(Hub &hub, int settleMs, const QStringList &ports)
{
    m_record = std::make_unique<RecordKeeper>();
    QString why;
    QVERIFY2(m_record->open({recordPath()}, &why), qPrintable(why));
    ConsoleView::Options options;
    options.layout = ConsoleView::Layout::Station;
    options.record = m_record.get();
    SessionPlan plan;
    plan.mode = SessionPlan::Mode::Station;
    plan.settleMs = settleMs;
    plan.ports = ports;
    m_run->start(plan, options, hub.source());
}

void TestStation::stopStation(int done, int failed, int heldBack)
{
    m_run->session().interrupt();
    QVERIFY(m_run->waitForExit());
    QCOMPARE(m_run->exitCode(), failed > 0 ? 1 : 0);
    const QString last = QStringLiteral("Station stopped: %1 done, %2 failed%3\n")
                             .arg(done)
                             .arg(failed)
                             .arg(heldBack > 0 ? QStringLiteral(", %1 held back").arg(heldBack) : QString());
    QVERIFY2(m_run->out().contains(last), qPrintable(m_run->out()));
}

QList<QJsonObject> TestStation::records(const QString &path) const
{
    QFile file(path.isEmpty() ? recordPath() : path);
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

    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(m_firmware, QCryptographicHash::Sha256).toHex());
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
    QCOMPARE(failed.value("step").toString(), QString("erasing the flash"));
    QVERIFY2(failed.value("message").toString().contains("0x12 0x11"),
             qPrintable(failed.value("message").toString()));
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

void TestStation::applicationComingBack_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("settleMs");
    QTest::addColumn<QString>("backAs"); // the serial number the port comes back with
    QTest::addColumn<int>("awayMs");
    QTest::addColumn<bool>("nextDrone");

    const int away = 2 * HmxFirmwareUpgradeWorker::ScanIntervalMs;
    QTest::newRow("the drone's application") << "SN-1" << 60000 << "SN-1" << away << false;
    QTest::newRow("no serial number: the next drone") << "" << 60000 << "" << away << true;
    QTest::newRow("another serial number: the next drone") << "SN-1" << 60000 << "SN-2" << away << true;
    QTest::newRow("no settling") << "SN-1" << 0 << "SN-1" << away << true;
    QTest::newRow("back after the settle time") << "SN-1" << 300 << "SN-1" << 1000 << true;
}

void TestStation::applicationComingBack()
{
    QFETCH(QString, serial);
    QFETCH(int, settleMs);
    QFETCH(QString, backAs);
    QFETCH(int, awayMs);
    QFETCH(bool, nextDrone);
    Hub hub(m_run->folder());
    // A drone whose application answers as the bootloader does: what comes back is written again, unless
    // the station knows it for the drone just written.
    SimDevice drone(lasting());
    QString error;
    QVERIFY2(drone.start(&error), qPrintable(error));
    startStation(hub, settleMs);

    const QString port = hub.plug("ttyACM0", drone, serial);
    QVERIFY(waitForRecords(1));
    QVERIFY(drone.waitForSessions(1, 5000));
    const QByteArray heard = drone.received();
    hub.pull("ttyACM0");
    QTest::qWait(awayMs);
    hub.plug("ttyACM0", drone, backAs);

    const QString heldBack = port + " (serial SN-1) held back: came back ";
    if (nextDrone) {
        QVERIFY(waitForRecords(2));
        QVERIFY(drone.waitForSessions(2, 5000));
        QCOMPARE(records().last().value("serial").toString(), backAs);
        QVERIFY2(!m_run->out().contains("held back"), qPrintable(m_run->out()));
        stopStation(2, 0);
        return;
    }
    // Not written, but shown, recorded and counted, each time it comes back within the settle time; left
    // alone as a drone left plugged in is while it stays.
    QVERIFY(waitForRecords(2));
    QVERIFY2(m_run->out().contains(heldBack), qPrintable(m_run->out()));
    QCOMPARE(records().last().value("outcome").toString(), QStringLiteral("held back"));
    QVERIFY2(records().last().value("message").toString().startsWith("came back "),
             qPrintable(records().last().value("message").toString()));
    hub.reenumerate("ttyACM0");
    QVERIFY(waitForRecords(3));
    QTest::qWait(4 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(drone.received(), heard);
    QCOMPARE(records().size(), 3);
    QCOMPARE(m_run->out().count(heldBack), 2);
    stopStation(1, 0, 2);
}

void TestStation::sameSerialOnAnotherDrone()
{
    Hub hub(m_run->folder());
    // Bootloaders with a fixed serial string: three drones, one serial number, swapped fast.
    SimDevice first;
    SimDevice second;
    SimDevice third;
    QString error;
    QVERIFY2(first.start(&error) && second.start(&error) && third.start(&error), qPrintable(error));
    const int settleMs = 1500;
    startStation(hub, settleMs);

    hub.plug("ttyACM0", first, "FIXED");
    QVERIFY(waitForRecords(1));
    hub.pull("ttyACM0");
    QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    // Within the settle time it cannot be told from the first drone's application: held back, in sight.
    hub.plug("ttyACM0", second, "FIXED");
    QVERIFY(waitForRecords(2));
    QCOMPARE(records().last().value("outcome").toString(), QStringLiteral("held back"));
    QCOMPARE(second.received(), QByteArray());
    QVERIFY2(m_run->out().contains("held back: "), qPrintable(m_run->out()));

    // Plugged in again later, it is written; one serial number written twice tells they are not unique.
    hub.pull("ttyACM0");
    QTest::qWait(settleMs);
    hub.plug("ttyACM0", second, "FIXED");
    QVERIFY(waitForRecords(3));
    QCOMPARE(records().last().value("outcome").toString(), QStringLiteral("ok"));
    QCOMPARE(second.writtenImage(), m_firmware);
    QTRY_VERIFY2(m_run->err().contains("serial number FIXED has been written twice"),
                 qPrintable(m_run->err()));

    // From then on the next drone with that serial number is written at once.
    hub.pull("ttyACM0");
    QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    hub.plug("ttyACM0", third, "FIXED");
    QVERIFY(waitForRecords(4));
    QCOMPARE(records().last().value("outcome").toString(), QStringLiteral("ok"));
    QTRY_COMPARE(third.writtenImage(), m_firmware);
    QCOMPARE(m_run->err().count("written twice"), 1);
    stopStation(3, 0, 1);
}

void TestStation::swappedFasterThanOneScan()
{
    Hub hub(m_run->folder());
    // A jig with pogo pins: the next drone is on the port 50 ms after the last one left, well within one
    // scan, under the same name and (bootloaders with a fixed string) the same serial number.
    SimDevice drones[3];
    QString error;
    for (SimDevice &drone : drones)
        QVERIFY2(drone.start(&error), qPrintable(error));
    startStation(hub);
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            QVERIFY(drones[i - 1].waitForSessions(1, 5000));
            hub.pull("ttyACM0");
            QTest::qWait(50);
        }
        hub.plug("ttyACM0", drones[i], "FIXED");
        QVERIFY2(waitForRecords(i + 1), qPrintable(m_run->out() + m_run->err()));
    }
    for (SimDevice &drone : drones)
        QTRY_COMPARE(drone.writtenImage(), m_firmware);
    stopStation(3, 0);
}

void TestStation::looksWhenToldAndSeldomOtherwise()
{
    Hub hub(m_run->folder());
    SimDevice drone(lasting());
    QString error;
    QVERIFY2(drone.start(&error), qPrintable(error));
    startStation(hub);
    // Nothing tells of this drone: the ports are not listed on the short interval any more, only by the
    // safety net, which is far off yet.
    hub.plugUnannounced("ttyACM0", drone, "SN-1");
    QTest::qWait(3 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(drone.received(), QByteArray());
    QCOMPARE(records().size(), 0);
    // Told, the station looks at once.
    hub.announce();
    QVERIFY(waitForRecords(1));
    QVERIFY(drone.waitForSessions(1, 5000));
    stopStation(1, 0);
}

void TestStation::twoStationsShareTheHub()
{
    Hub hub(m_run->folder());
    startStation(hub);
    // A second station on the same ports, without --port: each takes only the ports the other does not
    // hold, so every drone is written once and nothing fails for a busy port.
    SessionUnderTest other(m_firmware);
    QVERIFY(other.ready());
    RecordKeeper otherRecord;
    QString why;
    QVERIFY2(otherRecord.open({recordPath()}, &why), qPrintable(why));
    ConsoleView::Options options;
    options.layout = ConsoleView::Layout::Station;
    options.record = &otherRecord;
    SessionPlan plan;
    plan.mode = SessionPlan::Mode::Station;
    other.start(plan, options, hub.source());

    SimDevice drones[4];
    QString error;
    for (int i = 0; i < 4; ++i) {
        QVERIFY2(drones[i].start(&error), qPrintable(error));
        hub.plug(QStringLiteral("ttyACM%1").arg(i), drones[i], QStringLiteral("SN-%1").arg(i));
    }
    QVERIFY2(waitForRecords(4), qPrintable(m_run->out() + other.out()));
    QTest::qWait(3 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(records().size(), 4);
    for (const QJsonObject &line : records())
        QCOMPARE(line.value("outcome").toString(), QStringLiteral("ok"));
    for (SimDevice &drone : drones)
        QCOMPARE(drone.completedSessions(), 1);
    other.session().interrupt();
    QVERIFY(other.waitForExit());
    QCOMPARE(other.exitCode(), 0);
    m_run->session().interrupt();
    QVERIFY(m_run->waitForExit());
    QCOMPARE(m_run->exitCode(), 0);
}

void TestStation::twoNamesForOneDroneAreOneUpload()
{
    Hub hub(m_run->folder());
    SimDevice drone(lasting());
    QString error;
    QVERIFY2(drone.start(&error), qPrintable(error));
    // The port named twice: as a link like those in /dev/serial/by-id, and as the device file it leads to.
    const QString byId = m_run->folder() + "/usb-STMicroelectronics_STM32_Virtual_ComPort_SN-1-if00";
    const QString socket = m_run->folder() + "/ttyACM0";
    QVERIFY(QFile::link(socket, byId));
    startStation(hub, 0, {byId, socket});

    for (int plugIn = 1; plugIn <= 2; ++plugIn) {
        hub.plug("ttyACM0", drone, "SN-1");
        QVERIFY(waitForRecords(plugIn));
        QVERIFY(drone.waitForSessions(plugIn, 5000));
        QTest::qWait(4 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
        QCOMPARE(records().size(), plugIn);
        QCOMPARE(drone.received().count("iap_clear_flag"), plugIn);
        // Through the first name given.
        QCOMPARE(records().last().value("port").toString(), byId);
        QCOMPARE(records().last().value("outcome").toString(), QString("ok"));
        hub.pull("ttyACM0");
        QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    }
    stopStation(2, 0);
}

void TestStation::firmwareChangedOnDisk_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("written again, same size") << "rewrite";
    QTest::newRow("grown") << "grow";
    QTest::newRow("removed") << "remove";
    QTest::newRow("replaced by another file") << "replace";
}

void TestStation::firmwareChangedOnDisk()
{
    QFETCH(QString, change);
    Hub hub(m_run->folder());
    SimDevice first(lasting());
    SimDevice second(lasting());
    QString error;
    QVERIFY2(first.start(&error) && second.start(&error), qPrintable(error));
    startStation(hub);
    hub.plug("ttyACM0", first, "SN-1");
    QVERIFY(waitForRecords(1));

    const QString file = m_run->file();
    const QByteArray other(m_firmware.size(), '\x42');
    auto write = [](const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode) {
        QFile f(path);
        return f.open(mode) && f.write(bytes) == bytes.size();
    };
    if (change == "rewrite") {
        const QDateTime written = QFileInfo(file).lastModified();
        QVERIFY(write(file, other, QIODevice::WriteOnly));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite) &&
                f.setFileTime(written.addSecs(5), QFileDevice::FileModificationTime));
    } else if (change == "grow") {
        QVERIFY(write(file, "more", QIODevice::Append));
    } else if (change == "remove") {
        QVERIFY(QFile::remove(file));
    } else {
        QVERIFY(write(file + ".new", other, QIODevice::WriteOnly));
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::rename(file + ".new", file));
    }
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(m_firmware, QCryptographicHash::Sha256).toHex());
    const QString told =
        QStringLiteral("vpod-upload: the firmware file %1 %2 since the station started; it goes on "
                       "writing the %3 bytes read then (SHA-256 %4); restart the station to write "
                       "the file as it is now\n")
            .arg(file, change == "remove" ? "has been removed or renamed" : "has changed")
            .arg(m_firmware.size())
            .arg(sha);

    // Told at the latest when the next drone comes, before it is written; it gets the bytes read at the
    // start, and the record says which.
    hub.plug("ttyACM1", second, "SN-2");
    QVERIFY(waitForRecords(2));
    QVERIFY2(m_run->err().contains(told), qPrintable(m_run->err()));
    QVERIFY(second.waitForSessions(1, 5000));
    QCOMPARE(second.writtenImage(), m_firmware);
    QCOMPARE(records().last().value("sha256").toString(), sha);
    QCOMPARE(records().last().value("size").toInt(), m_firmware.size());

    // Told once, whatever happens to the file after.
    QVERIFY(write(file, "again", QIODevice::Append));
    hub.pull("ttyACM0");
    QTest::qWait(3 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(m_run->err().count("the firmware file"), 1);
    stopStation(2, 0);
}

void TestStation::recordMovedMidRunGoesOnInANewFile()
{
    Hub hub(m_run->folder());
    SimDevice drone(lasting());
    QString error;
    QVERIFY2(drone.start(&error), qPrintable(error));
    startStation(hub);
    const QString told =
        QStringLiteral("vpod-upload: the record %1 was moved or deleted; from here on records go to "
                       "a new file %1\n")
            .arg(recordPath());
    const QString moved = m_run->folder() + "/drones-1.jsonl";

    hub.plug("ttyACM0", drone, "SN-1");
    QVERIFY(waitForRecords(1));
    QVERIFY(QFile::rename(recordPath(), moved));
    for (int plugIn = 2; plugIn <= 3; ++plugIn) {
        hub.pull("ttyACM0");
        QTest::qWait(2 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
        hub.plug("ttyACM0", drone, QStringLiteral("SN-%1").arg(plugIn));
        QVERIFY(waitForRecords(1));
        QCOMPARE(records().size(), 1);
        QCOMPARE(records().first().value("serial").toString(), QStringLiteral("SN-%1").arg(plugIn));
        // Once for each time the record went.
        QCOMPARE(m_run->err().count(told), plugIn - 1);
        QVERIFY(QFile::remove(recordPath()));
    }
    QCOMPARE(records(moved).size(), 1);
    QCOMPARE(records(moved).first().value("serial").toString(), QString("SN-1"));
    QVERIFY(drone.waitForSessions(3, 5000));
    stopStation(3, 0);
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
