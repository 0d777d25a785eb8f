// Times the window's start-up to its first shown frame and reads its memory then, with the hidden web
// view from Qt WebKit and with the plain widget in its place, under a real X server.

#include "reportfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <algorithm>

namespace {

// Result of one probe run. The defaults of -1 mean "not measured", and a negative ms is what
// measure() and main() test to recognise a failed run.
struct Sample
{
    double ms = -1;
    qint64 rssKiB = -1;
    qint64 peakKiB = -1;
    // Reported by the probe itself, so the label in the report follows the program that ran, not
    // the path it was started from.
    bool webkit = false;
};

// A private X server for the measurement, unless one is already there.
class XServer
{
public:
    // Returns true with a display ready for display(). When DISPLAY is already set nothing is
    // started and m_display stays empty; otherwise the first number from 90 to 99 without a socket
    // file is tried, and a failure on that number ends the search.
    bool start()
    {
        if (!qEnvironmentVariableIsEmpty("DISPLAY"))
            return true;
        for (int n = 90; n < 100; ++n) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            m_server.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), "-screen", "0", "1024x768x24",
                                                   "-nolisten", "tcp"});
            if (!m_server.waitForStarted(3000))
                return false;
            // A started process is not yet a listening server, so the socket file is polled for up
            // to 100 x 50 ms, about 5 seconds, before the display is given out.
            for (int i = 0; i < 100 && !QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); ++i)
                QThread::msleep(50);
            m_display = QStringLiteral(":%1").arg(n);
            return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n));
        }
        return false;
    }
    QString display() const { return m_display.isEmpty() ? qEnvironmentVariable("DISPLAY") : m_display; }
    // Ends only a server that start() launched; with a DISPLAY from the environment m_server never
    // ran. The server has 3 seconds to leave by itself before QProcess's own destructor kills it.
    ~XServer()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(3000);
        }
    }

private:
    QProcess m_server;
    QString m_display;
};

// Starts the probe once and times it up to the line it prints. A probe that does not start, stays
// silent or prints something else gives a default Sample, with ms at -1.
Sample runOnce(const QString &probe, const QString &display)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    // Forces the X11 platform plugin, so a setting inherited from the caller's session cannot send
    // the window elsewhere than to the chosen display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(env);
    Sample sample;
    QElapsedTimer timer;
    timer.start();
    process.start(probe, QStringList());
    QByteArray out;
    // Output may arrive in pieces, so it is gathered until a line is complete. The wait fails when
    // the process ends or when 20 seconds pass without new output.
    while (!out.contains('\n') && process.waitForReadyRead(20000))
        out += process.readAllStandardOutput();
    // Read before waiting for the exit, so that the probe's shutdown is not counted as start-up.
    sample.ms = double(timer.nsecsElapsed()) / 1e6;
    process.waitForFinished(5000);
    // Must stay in step with the line the start-up probe prints. Only digits match, so a memory
    // figure of -1, which the probe prints when it cannot read its status, makes the run count as
    // failed.
    const auto match = QRegularExpression(QStringLiteral("shown webkit=(\\d) rss_kib=(\\d+) peak_kib=(\\d+)"))
                           .match(QString::fromLatin1(out));
    if (!match.hasMatch())
        return Sample();
    sample.webkit = match.captured(1) == QLatin1String("1");
    sample.rssKiB = match.captured(2).toLongLong();
    sample.peakKiB = match.captured(3).toLongLong();
    return sample;
}

// The median of warm runs: the first run only fills the caches.
Sample measure(const QString &probe, const QString &display, int runs)
{
    runOnce(probe, display);
    QList<Sample> samples;
    for (int i = 0; i < runs; ++i) {
        // One failed run discards the whole series, so a median is never taken from fewer runs
        // than the report states.
        const Sample s = runOnce(probe, display);
        if (s.ms < 0)
            return Sample();
        samples << s;
    }
    // Sorting whole samples by time keeps each run's memory with its time: the memory reported is
    // that of the median-time run, not a median of its own. With 7 runs index 3 is taken, with 4
    // runs index 2, the slower of the middle two.
    std::sort(samples.begin(), samples.end(), [](const Sample &a, const Sample &b) { return a.ms < b.ms; });
    return samples.at(samples.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Measures the window's start-up."));
    parser.addHelpOption();
    const QCommandLineOption output({"o", "output"}, QStringLiteral("Write the report into its section of FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption runs({"r", "runs"}, QStringLiteral("Warm runs per variant (median counts)."),
                                  QStringLiteral("N"), QStringLiteral("7"));
    parser.addOption(output);
    parser.addOption(runs);
    // Handles --help and bad options by ending the program here, before any X server is started.
    parser.process(app);
    QTextStream err(stderr);

    // Has to outlive both measurements, since its destructor stops the server they draw on.
    XServer x;
    if (!x.start()) {
        err << "vpod-bench-window: no X display and Xvfb could not be started" << Qt::endl;
        return 1;
    }
    // Text that is not a number converts to 0 and is raised to 1, as are 0 and negative counts;
    // measure() needs at least one sample to pick from.
    const int runCount = std::max(1, parser.value(runs).toInt());
    const Sample webkit = measure(QStringLiteral(VPOD_PROBE_WEBKIT), x.display(), runCount);
    const Sample plain = measure(QStringLiteral(VPOD_PROBE_PLAIN), x.display(), runCount);
    if (webkit.ms < 0 || plain.ms < 0) {
        err << "vpod-bench-window: the window did not show its first frame" << Qt::endl;
        return 1;
    }

    QString report;
    QTextStream out(&report);
    // These two settings round times and memory to whole numbers in the table: 123456 KiB is
    // 120.56 MiB and appears as 121.
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out.setRealNumberPrecision(0);
    out << "## The window: start-up to the first shown frame, and its memory\n\n"
        << "Measured by `build/bench/window/vpod-bench-window -o docs/performance.md` (after `scripts/setup`), on "
        << QDate::currentDate().toString(Qt::ISODate) << ", " << QThread::idealThreadCount()
        << " cores, under Xvfb (xcb). Time from starting the process to its first painted frame; memory "
        << "is the resident set at that moment and its peak so far. Median of " << runCount
        << " warm runs (one run before them fills the caches).\n\n"
        << "| web view | start-up | resident memory | peak |\n|---|---|---|---|\n";
    for (const Sample &s : {webkit, plain}) {
        out << "| " << (s.webkit ? "Qt WebKit (`QWebView`)" : "plain hidden widget (`-DVPOD_WITH_WEBKIT=OFF`)")
            << " | " << s.ms << " ms | " << double(s.rssKiB) / 1024.0 << " MiB | " << double(s.peakKiB) / 1024.0
            << " MiB |\n";
    }
    out << "\nNo target is set for these figures; they show what the hidden web view costs.\n";
    out.flush();

    return publishReport(QStringLiteral("vpod-bench-window"), parser.value(output), QStringLiteral("window"), report);
}
