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

} // namespace

Q_DECLARE_METATYPE(PortInfo)

class TestPortListing : public QObject
{
    Q_OBJECT
private slots:
    void chosenPort_data();
    void chosenPort();
    void table();
    void emptyTable();
};

void TestPortListing::chosenPort_data()
{
    QTest::addColumn<QList<PortInfo>>("ports");
    QTest::addColumn<bool>("byUser");
    QTest::addColumn<QString>("expected"); // empty: none

    const PortInfo serial = port("ttyS0", "ttyS0 (ttyS0)");
    const PortInfo lower = port("ttyACM1", "stm32 clone (ttyACM1)");
    const PortInfo nameless = port("", "STM32 Virtual ComPort");
    const PortInfo first =
        port("ttyACM2", "STM32 Virtual ComPort STMicroelectronics (ttyACM2)", 0x483, 0x5740);
    const PortInfo inWord = port("ttyACM3", "MySTMBoard (ttyACM3)");

    QTest::newRow("nothing qualifies") << QList<PortInfo>{serial, lower, nameless} << false << QString();
    QTest::newRow("first qualifying wins")
        << QList<PortInfo>{serial, nameless, first, inWord} << false << "ttyACM2";
    QTest::newRow("STM inside a word") << QList<PortInfo>{lower, inWord} << false << "ttyACM3";
    QTest::newRow("user's port needs no STM") << QList<PortInfo>{nameless, serial} << true << "ttyS0";
    QTest::newRow("empty listing") << QList<PortInfo>{} << true << QString();
}

void TestPortListing::chosenPort()
{
    QFETCH(QList<PortInfo>, ports);
    QFETCH(bool, byUser);
    QFETCH(QString, expected);
    const PortInfo *chosen = ::chosenPort(ports, byUser);
    QCOMPARE(chosen ? chosen->portName : QString(), expected);
}

void TestPortListing::table()
{
    const QString table = formatPortTable({port("ttyACM0", "STM32 Virtual ComPort (ttyACM0)", 0x483, 0x5740),
                                           port("ttyUSB10", "FT232R USB UART (ttyUSB10)", 0x403, 0x6001),
                                           port("ttyS0", "ttyS0")});
    const QStringList lines = table.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[0].startsWith("NAME"), qPrintable(table));
    QVERIFY2(lines[1].contains("0483:5740") && lines[1].endsWith("yes"), qPrintable(lines[1]));
    QVERIFY2(lines[2].contains("0403:6001") && lines[2].endsWith("no"), qPrintable(lines[2]));
    QVERIFY2(lines[3].endsWith("no"), qPrintable(lines[3]));

    // Columns line up however long the names are.
    const int idsColumn = lines[0].indexOf("VID:PID");
    QCOMPARE(lines[1].indexOf("0483:5740"), idsColumn);
    QCOMPARE(lines[2].indexOf("0403:6001"), idsColumn);
    QCOMPARE(lines[3].indexOf(" - ") + 1, idsColumn);
}

void TestPortListing::emptyTable()
{
    QCOMPARE(formatPortTable({}), QString("no serial ports found\n"));
}

QTEST_GUILESS_MAIN(TestPortListing)
#include "tst_portlisting.moc"
