#include "portinfo.h"
#include "serialport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// The Win32 back end's refusals, which the end-to-end runs against the simulator never meet: each open
// failure has to reach the user as the kind that gets the right advice.
class TestWinSerial : public QObject
{
    Q_OBJECT
private slots:
    void refusals();
    void closedPortIsALostLink();
};

void TestWinSerial::refusals()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const struct
    {
        QString path;
        SerialPort::OpenError error;
    } cases[] = {
        // No device of that name.
        {devicePath(PortInfo{QStringLiteral("COM199"), {}, {}, {}, 0, 0, {}}), SerialPort::OpenError::NotFound},
        // Something that opens but has no line settings.
        {QDir::toNativeSeparators(file.fileName()), SerialPort::OpenError::NotSerialPort},
        {QStringLiteral("\\\\.\\NUL"), SerialPort::OpenError::NotSerialPort},
    };
    for (const auto &c : cases) {
        SerialPort port;
        port.setPortName(c.path);
        QVERIFY2(!port.open(), qPrintable(c.path));
        QVERIFY2(port.openError() == c.error,
                 qPrintable(c.path + QStringLiteral(": ") + port.openErrorText()));
        QVERIFY(!port.openErrorText().isEmpty());
        QVERIFY(!port.isOpen());
    }
}

void TestWinSerial::closedPortIsALostLink()
{
    SerialPort port;
    QCOMPARE(port.waitForReadyRead(0), IapPort::Wait::LinkLost);
    QCOMPARE(port.write("x", 1), qint64(-1));
    QVERIFY(!port.sendQueued(100));
    QCOMPARE(port.linkErrorText(), QStringLiteral("the port is closed"));
}

QTEST_GUILESS_MAIN(TestWinSerial)
#include "tst_winserial.moc"
