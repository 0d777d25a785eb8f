#include "portsource.h"
#include "tables.h"

#include <QtTest>

namespace {

PortInfo port(const QString &name, const QString &friendly, int vendor = 0, int product = 0)
{
    PortInfo info;
    info.portName = name;
    info.friendlyName = friendly;
    info.vendorId = vendor;
    info.productId = product;
    return info;
}

QStringList namesOf(const QList<PortInfo> &ports)
{
    QStringList names;
    for (const PortInfo &p : ports)
        names << p.portName;
    return names;
}

// As Windows lists them: ST's driver, the in-box driver, an ST-Link, and other ports.
const PortInfo stDriver = port("COM9", "STM32 Virtual ComPort (COM9)", 0x483, 0x5740);
const PortInfo stDriver2 = port("COM11", "STM32 Virtual ComPort (COM11)", 0x483, 0x5740);
const PortInfo inBox = port("COM5", "USB Serial Device (COM5)", 0x483, 0x5740);
const PortInfo inBox2 = port("COM6", "USB Serial Device (COM6)", 0x483, 0x5740);
const PortInfo stLink = port("COM3", "STMicroelectronics STLink Virtual COM Port (COM3)", 0x483, 0x374B);
const PortInfo stLinkInBox = port("COM4", "USB Serial Device (COM4)", 0x483, 0x3752);
const PortInfo builtIn = port("COM1", "Communications Port (COM1)");
// As Linux lists them.
const PortInfo serial = port("ttyS0", "ttyS0 (ttyS0)");
const PortInfo lower = port("ttyACM1", "stm32 clone (ttyACM1)");
const PortInfo nameless = port("", "STM32 Virtual ComPort", 0x483, 0x5740);
const PortInfo first = port("ttyACM2", "STM32 Virtual ComPort STMicroelectronics (ttyACM2)", 0x483, 0x5740);
const PortInfo inWord = port("ttyACM3", "MySTMBoard (ttyACM3)");
const PortInfo ftdi = port("ttyUSB10", "FT232R USB UART (ttyUSB10)", 0x403, 0x6001);

} // namespace

Q_DECLARE_METATYPE(PortInfo)

class TestPortListing : public QObject
{
    Q_OBJECT
private slots:
    void rule_data();
    void rule();
    void table();
    void emptyTable();
};

void TestPortListing::rule_data()
{
    QTest::addColumn<QList<PortInfo>>("ports");
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<QString>("chosen");    // empty: none
    QTest::addColumn<QStringList>("taken"); // the flight controllers of --all and --station, in order

    using L = QList<PortInfo>;
    QTest::newRow("nothing qualifies") << L{serial, lower, ftdi} << false << "" << QStringList();
    QTest::newRow("first by name wins")
        << L{serial, first, inWord} << false << "ttyACM2" << QStringList{"ttyACM2", "ttyACM3"};
    QTest::newRow("lower-case stm is no name")
        << L{lower, inWord} << false << "ttyACM3" << QStringList{"ttyACM3"};
    QTest::newRow("STM inside a longer word")
        << L{serial, inWord} << false << "ttyACM3" << QStringList{"ttyACM3"};
    QTest::newRow("empty port name skipped")
        << L{nameless, first} << false << "ttyACM2" << QStringList{"ttyACM2"};
    QTest::newRow("USB id without STM in the name")
        << L{builtIn, inBox} << false << "COM5" << QStringList{"COM5"};
    QTest::newRow("name before id, whatever the order")
        << L{inBox, stDriver} << false << "COM9" << QStringList{"COM9", "COM5"};
    QTest::newRow("ST-Link listed first, flight controller by name")
        << L{stLink, stDriver} << false << "COM9" << QStringList{"COM9"};
    QTest::newRow("ST-Link listed first, flight controller by id")
        << L{stLink, inBox} << false << "COM5" << QStringList{"COM5"};
    QTest::newRow("two by name") << L{stDriver, stDriver2} << false << "COM9" << QStringList{"COM9", "COM11"};
    QTest::newRow("two by id") << L{inBox, inBox2} << false << "COM5" << QStringList{"COM5", "COM6"};
    QTest::newRow("debuggers only") << L{stLink, stLinkInBox} << false << "" << QStringList();
    QTest::newRow("user's port needs no STM") << L{nameless, serial} << true << "ttyS0" << QStringList();
    QTest::newRow("empty listing") << L{} << false << "" << QStringList();
}

void TestPortListing::rule()
{
    QFETCH(QList<PortInfo>, ports);
    QFETCH(bool, byUser);
    QFETCH(QString, chosen);
    QFETCH(QStringList, taken);
    const PortInfo *port = chosenPort(ports, byUser);
    QCOMPARE(port ? port->portName : QString(), chosen);
    if (!byUser) {
        QCOMPARE(namesOf(flightControllerPorts(ports)), taken);
        // One port goes where the rule says, and it is the first of the set that --all takes.
        QCOMPARE(taken.value(0), chosen);
    }
}

void TestPortListing::table()
{
    PortInfo firstWithSerial = first;
    firstWithSerial.serialNumber = "3560375B3036";
    const QString table = formatPortTable({firstWithSerial, ftdi, serial, inBox, stLink, stLinkInBox, lower});
    const QStringList lines = table.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 8);
    QVERIFY2(lines[0].startsWith("NAME") && lines[0].endsWith("QUALIFIES"), qPrintable(table));
    const QStringList qualifies{"name", "no", "no", "USB id", "debugger", "debugger", "no"};
    for (int i = 0; i < qualifies.size(); ++i)
        QVERIFY2(lines[i + 1].endsWith("  " + qualifies[i]), qPrintable(lines[i + 1]));

    // Columns line up however long the names are.
    const int idsColumn = lines[0].indexOf("VID:PID");
    QCOMPARE(lines[1].indexOf("0483:5740"), idsColumn);
    QCOMPARE(lines[2].indexOf("0403:6001"), idsColumn);
    QCOMPARE(lines[3].indexOf(" - ") + 1, idsColumn);
    QCOMPARE(lines[5].indexOf("0483:374b"), idsColumn);
    QCOMPARE(lines[0].indexOf("QUALIFIES"), lines[4].indexOf("USB id"));
    // The USB serial number, or "-" for a port without one.
    const int serialColumn = lines[0].indexOf("SERIAL");
    QCOMPARE(lines[1].indexOf("3560375B3036"), serialColumn);
    QCOMPARE(lines[4].indexOf(" - ", idsColumn + 1) + 1, serialColumn);
}

void TestPortListing::emptyTable()
{
    QCOMPARE(formatPortTable({}), QString("no serial ports found\n"));
}

QTEST_GUILESS_MAIN(TestPortListing)
#include "tst_portlisting.moc"
