// The system's device events reach the port watcher: a tty's event is told, at once.
#include "portwatcher.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

class TestPortWatcher : public QObject
{
    Q_OBJECT
private slots:
    void toldOfATtysEvent();
};

void TestPortWatcher::toldOfATtysEvent()
{
    PortWatcher watcher;
    if (!watcher.isWatching())
        QSKIP("the system's device events cannot be had here");
    QSignalSpy told(&watcher, &PortWatcher::portsChanged);
    // The kernel sends a device's event again when asked through its uevent file (root only); the
    // pseudo-terminal multiplexer is a tty that no program takes any action on.
    QFile uevent(QStringLiteral("/sys/devices/virtual/tty/ptmx/uevent"));
    if (!uevent.open(QIODevice::WriteOnly) || uevent.write("change") < 0 || !uevent.flush())
        QSKIP("no device event can be raised here (it needs root)");
    uevent.close();
    QVERIFY(told.wait(5000));
}

QTEST_GUILESS_MAIN(TestPortWatcher)
#include "tst_portwatcher.moc"
