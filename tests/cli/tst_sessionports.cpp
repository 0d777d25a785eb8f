#include "sessionundertest.h"
#include "simdevice.h"

#include <QtTest>

#include <atomic>
#include <memory>

// Which ports a session takes from a listing of the test's own, as Windows lists them: the flight
// controller under ST's driver or the in-box one, an ST-Link's port beside it, other serial ports. Each
// listed device is a simulated one, so a port that must be left alone shows what it was sent.
namespace {

PortInfo listed(const QString &path, const QString &friendlyName, int productId)
{
    PortInfo port;
    port.portName = path;
    port.friendlyName = friendlyName;
    port.vendorId = productId ? 0x0483 : 0;
    port.productId = productId;
    return port;
}

const QString StLinkName = QStringLiteral("STMicroelectronics STLink Virtual COM Port (COM3)");
const QString InBoxName = QStringLiteral("USB Serial Device (COM5)");
const QString SeenStLink = QStringLiteral("%1 \"%2\" (0483:374b): a debugger's port");

} // namespace

class TestSessionPorts : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void waitsPastTheDebuggerForTheInBoxDriversPort();
    void allTakesEveryFlightControllerAndNoDebugger();
    void givingUpNamesThePortsSeen_data();
    void givingUpNamesThePortsSeen();
    void aPortNamedTwiceIsWrittenOnce();
    void aDebuggersPortNamedAsksForForce_data();
    void aDebuggersPortNamedAsksForForce();
    void aStationLeavesADebuggersPortAlone();

private:
    void startSession(SessionPlan::Mode mode, int waitMs, std::function<QList<PortInfo>()> listing);

    std::unique_ptr<SessionUnderTest> m_run;
};

void TestSessionPorts::init()
{
    m_run = std::make_unique<SessionUnderTest>(QByteArray(3 * 128 + 5, '\x5a'));
    QVERIFY(m_run->ready());
}

void TestSessionPorts::startSession(SessionPlan::Mode mode, int waitMs,
                                    std::function<QList<PortInfo>()> listing)
{
    ConsoleView::Options options;
    options.layout = mode == SessionPlan::Mode::All ? ConsoleView::Layout::All : ConsoleView::Layout::One;
    SessionPlan plan;
    plan.mode = mode;
    plan.waitMs = waitMs;
    m_run->start(plan, options, std::make_shared<FunctionPortSource>(listing));
}

void TestSessionPorts::waitsPastTheDebuggerForTheInBoxDriversPort()
{
    SimDevice debugger;
    SimDevice drone;
    QString error;
    QVERIFY2(debugger.start(&error) && drone.start(&error), qPrintable(error));
    auto plugged = std::make_shared<std::atomic_bool>(false);
    const PortInfo stLink = listed(debugger.devicePath(), StLinkName, 0x374B);
    const PortInfo inBox = listed(drone.devicePath(), InBoxName, 0x5740);
    startSession(SessionPlan::Mode::One, -1, [=] {
        return *plugged ? QList<PortInfo>{stLink, inBox} : QList<PortInfo>{stLink};
    });

    QTRY_VERIFY2(m_run->out().contains("Seen, not taken"), qPrintable(m_run->out()));
    QCOMPARE(m_run->out(),
             "Waiting for the flight controller (a serial port whose name contains \"STM\" or whose USB id "
             "is 0483:5740)... connect the drone's USB cable\nSeen, not taken: " +
                 SeenStLink.arg(debugger.devicePath(), StLinkName) + "\n");
    *plugged = true;
    QVERIFY(m_run->waitForExit());
    QVERIFY2(m_run->exitCode() == 0, qPrintable(m_run->err()));
    QVERIFY2(m_run->out().contains("Found the flight controller: " + InBoxName), qPrintable(m_run->out()));
    QCOMPARE(drone.writtenImage(), m_run->firmware());
    QCOMPARE(debugger.received(), QByteArray());
}

void TestSessionPorts::allTakesEveryFlightControllerAndNoDebugger()
{
    SimDevice byName;
    SimDevice stLink;
    SimDevice byId;
    QString error;
    QVERIFY2(byName.start(&error) && stLink.start(&error) && byId.start(&error), qPrintable(error));
    const QList<PortInfo> ports{
        listed(stLink.devicePath(), StLinkName, 0x374B), listed(byId.devicePath(), InBoxName, 0x5740),
        listed(byName.devicePath(), "STM32 Virtual ComPort (COM9)", 0x5740),
        listed(m_run->folder() + QStringLiteral("/COM1"), "Communications Port (COM1)", 0)};
    startSession(SessionPlan::Mode::All, -1, [ports] { return ports; });

    QVERIFY(m_run->waitForExit());
    QVERIFY2(m_run->exitCode() == 0, qPrintable(m_run->out() + m_run->err()));
    QCOMPARE(byName.writtenImage(), m_run->firmware());
    QCOMPARE(byId.writtenImage(), m_run->firmware());
    QCOMPARE(stLink.received(), QByteArray());
}

void TestSessionPorts::givingUpNamesThePortsSeen_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<QString>("why");

    QTest::newRow("nothing present")
        << int(SessionPlan::Mode::One) << 0
        << "no flight controller present (no serial port whose name contains \"STM\" "
           "or whose USB id is 0483:5740); connect the drone's USB cable, give --wait "
           "SECONDS to wait for it, or name its port with --port";
    QTest::newRow("nothing appeared")
        << int(SessionPlan::Mode::One) << 300
        << "no flight controller appeared within 0.3 s (no serial port whose name "
           "contains \"STM\" or whose USB id is 0483:5740); connect the drone's USB "
           "cable or name its port with --port";
    QTest::newRow("--all, nothing present")
        << int(SessionPlan::Mode::All) << -1
        << "no flight controller present (no serial port whose name contains \"STM\" or whose USB id is "
           "0483:5740); connect the drones' USB cables, give --wait SECONDS to wait for them, or name their "
           "ports with --port";
}

void TestSessionPorts::givingUpNamesThePortsSeen()
{
    QFETCH(int, mode);
    QFETCH(int, waitMs);
    QFETCH(QString, why);
    const QString debugger = m_run->folder() + QStringLiteral("/debugger");
    const QString other = m_run->folder() + QStringLiteral("/ttyUSB0");
    const QList<PortInfo> ports{listed(debugger, StLinkName, 0x374F), listed(other, "CP2102 (ttyUSB0)", 0),
                                listed(QString(), "STM32 Virtual ComPort", 0x5740)};
    startSession(SessionPlan::Mode(mode), waitMs, [ports] { return ports; });

    QVERIFY(m_run->waitForExit());
    QCOMPARE(m_run->exitCode(), 3);
    const QString seen =
        QStringLiteral("seen, not taken: %1 \"%2\" (0483:374f): a debugger's port; %3 \"CP2102 "
                       "(ttyUSB0)\": neither \"STM\" in its name nor USB id 0483:5740")
            .arg(debugger, StLinkName, other);
    QCOMPARE(m_run->err(), "vpod-upload: " + why + "\nvpod-upload: " + seen + "\n");
}

void TestSessionPorts::aPortNamedTwiceIsWrittenOnce()
{
    SimDevice drone;
    QString error;
    QVERIFY2(drone.start(&error), qPrintable(error));
    const QString link = m_run->folder() + QStringLiteral("/drone");
    QVERIFY(QFile::link(drone.devicePath(), link));
    ConsoleView::Options options;
    options.layout = ConsoleView::Layout::All;
    SessionPlan plan;
    plan.mode = SessionPlan::Mode::All;
    plan.ports = QStringList{drone.devicePath(), link};
    m_run->start(plan, options, std::make_shared<FunctionPortSource>([] { return QList<PortInfo>(); }));

    QVERIFY(m_run->waitForExit());
    QVERIFY2(m_run->exitCode() == 0, qPrintable(m_run->out() + m_run->err()));
    QCOMPARE(drone.completedSessions(), 1);
    QCOMPARE(m_run->out().count(QStringLiteral("ok")), 2); // its line of progress and its row in the table
}

void TestSessionPorts::aDebuggersPortNamedAsksForForce_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("force");
    QTest::newRow("one port") << int(SessionPlan::Mode::One) << false;
    QTest::newRow("--all") << int(SessionPlan::Mode::All) << false;
    QTest::newRow("one port, --force") << int(SessionPlan::Mode::One) << true;
}

void TestSessionPorts::aDebuggersPortNamedAsksForForce()
{
    QFETCH(int, mode);
    QFETCH(bool, force);
    SimDevice stLink;
    QString error;
    QVERIFY2(stLink.start(&error), qPrintable(error));
    const PortInfo port = listed(stLink.devicePath(), StLinkName, 0x374B);
    ConsoleView::Options options;
    SessionPlan plan;
    plan.mode = SessionPlan::Mode(mode);
    plan.ports = QStringList{stLink.devicePath()};
    plan.force = force;
    m_run->start(plan, options,
                 std::make_shared<FunctionPortSource>([port] { return QList<PortInfo>{port}; }));

    QVERIFY(m_run->waitForExit());
    if (force) {
        QVERIFY2(m_run->exitCode() == 0, qPrintable(m_run->err()));
        QCOMPARE(stLink.writtenImage(), m_run->firmware());
        return;
    }
    QCOMPARE(m_run->exitCode(), 2);
    QCOMPARE(stLink.received(), QByteArray());
    QVERIFY2(m_run->err().startsWith(
                 QStringLiteral("vpod-upload: %1 is a debugger's port (\"%2\", USB id 0483:374b)")
                     .arg(stLink.devicePath(), StLinkName)),
             qPrintable(m_run->err()));
    QVERIFY2(m_run->err().contains("--force"), qPrintable(m_run->err()));
}

void TestSessionPorts::aStationLeavesADebuggersPortAlone()
{
    SimDevice stLink;
    QString error;
    QVERIFY2(stLink.start(&error), qPrintable(error));
    const PortInfo port = listed(stLink.devicePath(), StLinkName, 0x374B);
    ConsoleView::Options options;
    options.layout = ConsoleView::Layout::Station;
    SessionPlan plan;
    plan.mode = SessionPlan::Mode::Station;
    plan.ports = QStringList{stLink.devicePath()};
    m_run->start(plan, options,
                 std::make_shared<FunctionPortSource>([port] { return QList<PortInfo>{port}; }));

    // Told once as it is seen, and never written.
    QTRY_VERIFY2(m_run->err().contains(QStringLiteral("%1 is a debugger's port").arg(stLink.devicePath())),
                 qPrintable(m_run->err()));
    QTest::qWait(3 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    QCOMPARE(m_run->err().count(QStringLiteral("is a debugger's port")), 1);
    QCOMPARE(stLink.received(), QByteArray());
    m_run->session().interrupt();
    QVERIFY(m_run->waitForExit());
    QCOMPARE(m_run->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestSessionPorts)
#include "tst_sessionports.moc"
