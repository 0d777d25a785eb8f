/*
 * Checks that portHolders names the process that has a port open, whether asked by the port's own
 * path or through a link. The test process itself is the holder, on a pseudo-terminal's slave end.
 */
#include "portadvice.h"

#include <QtTest>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

class TestPortAdvice : public QObject
{
    Q_OBJECT
private slots:
    void holdersOfAPseudoTerminal();
};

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
    // Holding only the master end does not count as holding the slave's path.
    QCOMPARE(portHolders(path), QString());

    const int slave = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    QFile comm("/proc/self/comm");
    QVERIFY(comm.open(QIODevice::ReadOnly));
    const QString self =
        QStringLiteral("%1 (pid %2)").arg(QString::fromLocal8Bit(comm.readAll()).trimmed()).arg(getpid());
    // Asked while slave is open but compared after both ends are closed, because a failing
    // QCOMPARE returns at once.
    const QString byPath = portHolders(path);
    const QString byLink = portHolders(link);
    ::close(slave);
    ::close(master);

    QCOMPARE(byPath, self);
    QCOMPARE(byLink, self);
#endif
}

QTEST_GUILESS_MAIN(TestPortAdvice)
#include "tst_portadvice.moc"
