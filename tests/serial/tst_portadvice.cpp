#include "portadvice.h"

#include <QtTest>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(SerialPort::OpenError)

class TestPortAdvice : public QObject
{
    Q_OBJECT
private slots:
    void advice_data();
    void advice();
    void holdersOfAPseudoTerminal();
};

void TestPortAdvice::advice_data()
{
    QTest::addColumn<SerialPort::OpenError>("error");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("says"); // empty: no advice at all
    QTest::addColumn<QStringList>("never");

    using E = SerialPort::OpenError;
    const QString device = "/nonexistent/ttyACM7";
    QTest::newRow("none") << E::None << device << QStringList() << QStringList();
    QTest::newRow("other") << E::Other << device << QStringList() << QStringList();
    QTest::newRow("not a serial port")
        << E::NotSerialPort << "/tmp/notes.txt" << QStringList{"%1 is not a serial port", "--list-ports"}
        << QStringList{"ModemManager", "udev"};
#ifdef Q_OS_WIN
    QTest::newRow("busy") << E::Busy << "COM5"
                          << QStringList{"Another program holds COM5", "Close it", "Device Manager"}
                          << QStringList{"ModemManager", "udev"};
#endif
#ifdef Q_OS_LINUX
    const QString rule = "udev rule 60-vpod-uploader.rules";
    const QString ruleDir = "/lib/udev/rules.d";
    QTest::newRow("permission denied")
        << E::PermissionDenied << device
        << QStringList{rule, ruleDir, "`sudo usermod -aG dialout $USER`", "log in again"} << QStringList();
    // Nobody holds the path used here, so the advice points at what may hold it unseen.
    QTest::newRow("busy, holder unseen")
        << E::Busy << device
        << QStringList{"Another program holds %1;", "ModemManager", "`sudo systemctl stop ModemManager`"}
        << QStringList();
    // A system device that is not there may have been taken away as it appeared.
    QTest::newRow("not found under /dev")
        << E::NotFound << "/dev/ttyACM7"
        << QStringList{"%1 is not there", "--list-ports",
                       "ModemManager",    rule,
                       ruleDir,           "`sudo systemctl stop ModemManager`",
                       "brltty",          "`sudo apt remove brltty`"}
        << QStringList();
    // Any other name is one that never was there.
    QTest::newRow("not found, a bare name")
        << E::NotFound << "ttyACM7"
        << QStringList{"there is no ttyACM7 in the current folder and no /dev/ttyACM7", "--list-ports"}
        << QStringList{"ModemManager", "brltty"};
    QTest::newRow("not found, another path")
        << E::NotFound << device << QStringList{"%1 is not there: check the path", "--list-ports"}
        << QStringList{"ModemManager", "brltty"};
#endif
}

void TestPortAdvice::advice()
{
    QFETCH(SerialPort::OpenError, error);
    QFETCH(QString, path);
    QFETCH(QStringList, says);
    QFETCH(QStringList, never);
    const QString advice = portOpenAdvice(error, path);
    if (says.isEmpty())
        QCOMPARE(advice, QString());
    for (const QString &part : says)
        QVERIFY2(advice.contains(part.contains("%1") ? part.arg(path) : part), qPrintable(advice));
    for (const QString &part : never)
        QVERIFY2(!advice.contains(part), qPrintable(advice));
    QVERIFY2(!advice.contains('\n'), "one paragraph, for a diagnostic line");
}

void TestPortAdvice::holdersOfAPseudoTerminal()
{
#ifndef Q_OS_LINUX
    QSKIP("the holders of a port are only known on Linux");
#else
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString path = QString::fromLocal8Bit(ptsname(master));
    QTemporaryDir dir;
    const QString link = dir.filePath("fc");
    QVERIFY(QFile::link(path, link));
    QCOMPARE(portHolders(path), QString());

    const int slave = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    QFile comm("/proc/self/comm");
    QVERIFY(comm.open(QIODevice::ReadOnly));
    const QString self =
        QStringLiteral("%1 (pid %2)").arg(QString::fromLocal8Bit(comm.readAll()).trimmed()).arg(getpid());
    const QString byPath = portHolders(path);
    const QString byLink = portHolders(link);
    const QString busy = portOpenAdvice(SerialPort::OpenError::Busy, path);
    ::close(slave);
    ::close(master);

    QCOMPARE(byPath, self);
    QCOMPARE(byLink, self);
    QCOMPARE(busy, QStringLiteral("Another program holds %1: %2. Close it and try again.").arg(path, self));
#endif
}

QTEST_GUILESS_MAIN(TestPortAdvice)
#include "tst_portadvice.moc"
