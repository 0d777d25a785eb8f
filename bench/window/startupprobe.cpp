// The window's real start-up, stopped at its first painted frame: prints "shown" with the memory the
// process holds at that moment, then quits. The benchmark times it from outside, exec to that line.

#include "mainwindow.h"
#include "startup.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>

#include <cstdio>

namespace {

#ifdef VPOD_HAVE_WEBKIT
const int WebViewFromWebKit = 1;
#else
const int WebViewFromWebKit = 0;
#endif

qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Waits for the window's first paint; the frame is out once the event loop is back after it.
class FirstFrame : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, [] {
                std::printf("shown webkit=%d rss_kib=%lld peak_kib=%lld\n", WebViewFromWebKit, statusKiB("VmRSS:"),
                            statusKiB("VmHWM:"));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};

} // namespace

int main(int argc, char *argv[])
{
    FirstFrame firstFrame;
    return runUploader(argc, argv, [&firstFrame](MainWindow &window) { window.installEventFilter(&firstFrame); });
}
