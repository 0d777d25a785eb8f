// The port on a real pseudo-terminal: other programs' lock files, output the device does not take, and
// devices that are no line to one device.
#include "portadvice.h"
#include "portlock.h"
#include "serialport.h"

#include <QProcess>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <vector>

namespace {

// A pseudo-terminal pair whose terminal side is the port under test.
struct Pty
{
    // The path stays empty when any step fails, which is what the tests check before going on.
    // O_NOCTTY keeps the terminal from becoming the test's controlling one.
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = QString::fromLocal8Bit(ptsname(master));
    }
    ~Pty()
    {
        if (master >= 0)
            ::close(master);
    }
    // What reached the master side within msecs.
    QByteArray received(int msecs) const
    {
        QByteArray got;
        pollfd p{master, POLLIN, 0};
        // The first poll waits the full msecs. Once bytes have come, 50 ms of silence ends the
        // collection, so a late remainder is still gathered without a full wait for each piece. A
        // hang-up with nothing left to read ends it too, as POLLIN is then not set.
        while (::poll(&p, 1, msecs) > 0 && (p.revents & POLLIN)) {
            char buffer[256];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, int(n));
            msecs = 50;
        }
        return got;
    }
    int master = -1;
    QString path;
};

// The bytes of an int in the machine's own order, as a binary lock file holds a pid.
QByteArray nativeInt(int value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}

} // namespace

class TestSerialPort : public QObject
{
    Q_OBJECT
private slots:
    void lockOfAnotherProgram_data();
    void lockOfAnotherProgram();
    void lockFilePidFormats_data();
    void lockFilePidFormats();
    void droppedOutputNeverLeaves();
    void devicesThatAreNoLine_data();
    void devicesThatAreNoLine();
    void outOfFileDescriptorsSaysSo();
};

void TestSerialPort::lockOfAnotherProgram_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("alive");
    for (const char *format : {"qt", "uucp", "binary"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, process alive").arg(format))) << format << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, process gone").arg(format))) << format << false;
    }
}

void TestSerialPort::lockOfAnotherProgram()
{
    QFETCH(QString, format);
    QFETCH(bool, alive);
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    const QString lockPath = portlock::lockFilePath(pty.path);
    QVERIFY(!lockPath.isEmpty());

    QProcess holder;
    // "sleep 30" outlasts the checks, while "sleep 0" ends at once and leaves a pid that belonged
    // to a real process.
    holder.start(QStringLiteral("sleep"), {alive ? QStringLiteral("30") : QStringLiteral("0")});
    QVERIFY(holder.waitForStarted());
    // Read before waitForFinished(), because QProcess gives 0 once the process has ended.
    const qint64 pid = holder.processId();
    if (!alive)
        QVERIFY(holder.waitForFinished());
    // For pid 4242 the "uucp" form is six spaces, "4242" and a newline; the "qt" form is the pid,
    // program name and host name on a line each; the "binary" form is the bare int.
    const QByteArray contents =
        format == "qt" ? QByteArray::number(pid) + "\nsleep\n" + QSysInfo::machineHostName().toUtf8() + "\n"
        : format == "uucp" ? QByteArray::number(pid).rightJustified(10, ' ') + "\n"
                           : nativeInt(int(pid));
    {
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(contents);
    }
    // Older than any stale time a lock file could be given.
    const utimbuf old{std::time(nullptr) - 120, std::time(nullptr) - 120};
    QCOMPARE(::utime(QFile::encodeName(lockPath).constData(), &old), 0);

    SerialPort port;
    port.setPortName(pty.path);
    // Results are only collected from here to the clean-up. A failing QVERIFY returns from the
    // function at once and would leave the lock file and the sleep process behind.
    const bool opened = port.open();
    // The lock file is read, and the holders are asked for, while the port is still open and the
    // holder not yet killed; afterwards neither would show the state that open() met.
    QFile left(lockPath);
    const bool leftOpen = left.open(QIODevice::ReadOnly);
    const QByteArray leftContents = left.readAll();
    const QString holders = portHolders(pty.path);
    port.close();
    QFile::remove(lockPath);
    holder.kill();
    holder.waitForFinished();

    if (alive) {
        QVERIFY(!opened);
        QCOMPARE(port.openError(), SerialPort::OpenError::Busy);
        QVERIFY(leftOpen);
        // A refused open() must leave the other program's lock file as it was, byte for byte.
        QCOMPARE(leftContents, contents);
        QCOMPARE(holders, QStringLiteral("sleep (pid %1)").arg(pid));
    } else {
        QVERIFY2(opened, qPrintable(port.openErrorText()));
        QVERIFY(leftOpen);
        // The dead program's lock was taken over: the file now names this process.
        QCOMPARE(portlock::lockFilePid(leftContents), qint64(getpid()));
    }
    QVERIFY(!QFile::exists(lockPath));
}

void TestSerialPort::lockFilePidFormats_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<qint64>("pid");
    QTest::newRow("Qt's") << QByteArray("4242\nminicom\nbench\n") << qint64(4242);
    QTest::newRow("UUCP's text") << QByteArray("      4242\n") << qint64(4242);
    QTest::newRow("binary") << nativeInt(4242) << qint64(4242);
    // Binary pids whose bytes also read as a number: a form feed and "6", a space and "1".
    QTest::newRow("binary, looks like text 6") << nativeInt(13836) << qint64(13836);
    // 12576 is 0x3120, stored on a little-endian machine as 20 31 00 00: a space, "1" and two zero
    // bytes. A parser trying text first would answer 1.
    QTest::newRow("binary, looks like text 1") << nativeInt(12576) << qint64(12576);
    // Four bytes is also the size of a binary int, so the length alone cannot tell the two forms
    // apart.
    QTest::newRow("text of four bytes") << QByteArray("123\n") << qint64(123);
    QTest::newRow("empty") << QByteArray() << qint64(0);
    QTest::newRow("words") << QByteArray("held by me\n") << qint64(0);
    // 0 stands for "no pid", so a file that says 0 gives the same answer as an empty or unreadable
    // one.
    QTest::newRow("no process") << QByteArray("0\n") << qint64(0);
}

void TestSerialPort::lockFilePidFormats()
{
    QFETCH(QByteArray, contents);
    QFETCH(qint64, pid);
    QCOMPARE(portlock::lockFilePid(contents), pid);
}

void TestSerialPort::droppedOutputNeverLeaves()
{
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    // A second descriptor of the terminal, to stop its output as a device that takes no more does.
    const int control = ::open(pty.path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(control >= 0);
    SerialPort port;
    port.setPortName(pty.path);
    QVERIFY2(port.open(), qPrintable(port.openErrorText()));
    QCOMPARE(::tcflow(control, TCOOFF), 0);
    const QByteArray jump = "iap_jump_app\r\n";
    // All 14 bytes are accepted although the terminal is stopped, so write() succeeding does not
    // mean that anything has left.
    QCOMPARE(port.write(jump.constData(), jump.size()), qint64(jump.size()));
    QVERIFY(!port.sendQueued(50));
    QVERIFY(!port.dropQueued()); // the system took none of it
    // The device takes bytes again as the port closes: nothing of the dropped command may follow.
    QCOMPARE(::tcflow(control, TCOON), 0);
    // Output is running again before the close, so a command still held anywhere would get out now
    // and show up in received().
    port.close();
    ::close(control);
    QCOMPARE(pty.received(100), QByteArray());
}

void TestSerialPort::devicesThatAreNoLine_data()
{
    QTest::addColumn<QString>("path");
    // Each open of /dev/ptmx makes a new pseudo-terminal, and /dev/tty means whatever terminal the
    // opening process has, so neither path names one fixed device.
    QTest::newRow("a cloning device") << QStringLiteral("/dev/ptmx");
    QTest::newRow("the caller's terminal") << QStringLiteral("/dev/tty");
}

void TestSerialPort::devicesThatAreNoLine()
{
    QFETCH(QString, path);
    if (!QFileInfo::exists(path))
        QSKIP("no such device here");
    SerialPort port;
    port.setPortName(path);
    QVERIFY(!port.open());
    QCOMPARE(port.openError(), SerialPort::OpenError::NotSerialPort);
    QVERIFY2(port.openErrorText().contains(QLatin1String("not a line to one device")),
             qPrintable(port.openErrorText()));
    // A refused path must not leave a lock file behind either.
    QVERIFY(!QFile::exists(portlock::lockFilePath(path)));
}

void TestSerialPort::outOfFileDescriptorsSaysSo()
{
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    // Only the soft limit is lowered; the hard one stays, so the old value can be set again
    // without privileges.
    low.rlim_cur = 64;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> spent;
    // Duplicates the master until dup() fails, so that open() finds no descriptor free.
    for (int fd = ::dup(pty.master); fd >= 0; fd = ::dup(pty.master))
        spent.push_back(fd);
    SerialPort port;
    port.setPortName(pty.path);
    const bool opened = port.open();
    // The descriptors and the limit are given back before any check can return early, as reporting
    // and later tests need them.
    for (int fd : spent)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);

    QVERIFY(!opened);
    // A lock file that cannot be opened for want of descriptors must not pass for one held by
    // another program.
    QVERIFY(port.openError() != SerialPort::OpenError::Busy);
    QVERIFY2(port.openErrorText().startsWith(QLatin1String("too many open files in this program")),
             qPrintable(port.openErrorText()));
    QVERIFY(!QFile::exists(portlock::lockFilePath(pty.path)));
}

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
