// vpod-bench-idle: what a station costs while nothing happens, and what --all --port costs to start
// with many named ports. The shipped vpod-upload is measured beside the floor in the same run, in turns:
// `sleep` for the idle station, one named port for the start. Writes its section of the performance
// record.

#include "benchimage.h"
#include "reportfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Usage
{
    // Stays -1 until wait4() has delivered the figures, so a negative value tells main() that the
    // run failed.
    double cpuSeconds = -1; // user + system of the process, as the system accounts it
    double wallSeconds = 0;
};

// Runs a program with its output thrown away; after stopAfterMs (when not negative) it is sent SIGINT.
Usage runProcess(const QStringList &command, int stopAfterMs)
{
    // argv below borrows pointers into these arrays, so the vector is filled completely before the
    // first pointer is taken and has to outlive the posix_spawn() call.
    std::vector<QByteArray> bytes;
    for (const QString &part : command)
        bytes.push_back(QFile::encodeName(part));
    std::vector<char *> argv;
    for (QByteArray &part : bytes)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    // posix_spawn() takes argv[0] as a path and does not search PATH, so a command has to begin
    // with a path such as /bin/sleep. It returns an error number instead of setting errno; on
    // failure the untouched Usage with its -1 goes back.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Usage usage;
    if (spawned != 0)
        return usage;
    if (stopAfterMs >= 0) {
        ::usleep(useconds_t(stopAfterMs) * 1000);
        ::kill(pid, SIGINT);
    }
    int status = 0;
    struct rusage used;
    // wait4() reaps the child and reports the usage of this one child, where
    // getrusage(RUSAGE_CHILDREN) would add up the runs so far. The exit status is not looked at,
    // so an --all run that ends in refusal still counts.
    if (::wait4(pid, &status, 0, &used) != pid)
        return usage;
    // The clock started before the spawn, so the wall time includes creating the process and, for
    // a stopped run, its exit after SIGINT.
    usage.wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    // Seconds and microseconds are summed apart: 0 s + 30000 µs user and 0 s + 20000 µs system
    // give 0.05.
    usage.cpuSeconds = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                       double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    return usage;
}

// Sorts its own copy, so the caller's order stays. Five values give index 2, the middle one; four
// also give index 2, the upper of the two middle ones; none gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The system's load average over the last minute, as /proc/loadavg gives it; empty where there is none.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    // A line such as "0.42 0.30 0.25 1/512 4711" gives "0.42".
    return file.open(QIODevice::ReadOnly)
               ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 0)
               : QString();
}

int ttyCount()
{
    // QDir::System is what lets device nodes into the listing; QDir::Files alone covers regular
    // files.
    return QDir(QStringLiteral("/dev"))
        .entryList({QStringLiteral("tty*")}, QDir::System | QDir::Files)
        .size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures an idle vpod-upload --station beside sleep, and --all with many named ports."));
    parser.addHelpOption();
    const QCommandLineOption output({"o", "output"},
                                    QStringLiteral("Write the report into its section of FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption seconds({"t", "seconds"}, QStringLiteral("How long each idle run lasts."),
                                     QStringLiteral("SECONDS"), QStringLiteral("10"));
    const QCommandLineOption runs({"r", "runs"}, QStringLiteral("Runs of each (the median counts)."),
                                  QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption ports({"p", "ports"}, QStringLiteral("Named ports for --all."),
                                   QStringLiteral("N"), QStringLiteral("64"));
    parser.addOptions({output, seconds, runs, ports});
    parser.process(app);
    // Text that is no number converts to 0 and becomes 1 ms; 0.5 becomes 500 ms. The result is
    // never negative, which runProcess() would take as "do not stop".
    const int idleMs = std::max(1, int(parser.value(seconds).toDouble() * 1000));
    const int runCount = std::max(1, parser.value(runs).toInt());
    // With at least two ports the long command line differs from the one-port run it is compared
    // with.
    const int portCount = std::max(2, parser.value(ports).toInt());

    QTextStream err(stderr);
    QTemporaryDir dir;
    const QString firmware = dir.filePath(QStringLiteral("firmware.bin"));
    QFile file(firmware);
    const QByteArray image = benchImage(4096);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        err << "vpod-bench-idle: cannot write the firmware image" << Qt::endl;
        return 1;
    }
    // Closing hands the buffered bytes to the system before another process opens the file.
    file.close();
    // Named ports that are there and are no serial ports: each is looked up in the system's listing,
    // then refused at once, so the run costs what finding them costs.
    QStringList named;
    for (int i = 0; i < portCount; ++i) {
        const QString link = dir.filePath(QStringLiteral("port-%1").arg(i));
        if (!QFile::link(QStringLiteral("/dev/null"), link)) {
            err << "vpod-bench-idle: cannot make " << link << Qt::endl;
            return 1;
        }
        // Two list entries per port: named.mid(0, 2) below is therefore exactly the first port.
        named << QStringLiteral("--port") << link;
    }

    const QString upload = QStringLiteral(VPOD_UPLOAD_PATH);
    const QString loadBefore = loadAverage();
    std::vector<double> station;
    std::vector<double> floor;
    std::vector<double> manyPorts;
    std::vector<double> onePort;
    // The four commands alternate within a round instead of running in blocks, so a slow change in
    // the machine's load touches the measured runs and their floors alike.
    for (int run = 0; run < runCount; ++run) {
        err << "run " << (run + 1) << " of " << runCount << "..." << Qt::endl;
        const Usage a = runProcess({upload, QStringLiteral("--station"), firmware}, idleMs);
        // sleep is asked for far longer than the default 10 s, so SIGINT ends it, as with the
        // station.
        const Usage b = runProcess({QStringLiteral("/bin/sleep"), QStringLiteral("3600")}, idleMs);
        const Usage c =
            runProcess(QStringList{upload, QStringLiteral("--all")} + named + QStringList{firmware}, -1);
        const Usage d = runProcess(
            QStringList{upload, QStringLiteral("--all")} + named.mid(0, 2) + QStringList{firmware}, -1);
        // Has to come before the divisions: a failed run has a wall time of 0.
        if (a.cpuSeconds < 0 || b.cpuSeconds < 0 || c.cpuSeconds < 0 || d.cpuSeconds < 0) {
            err << "vpod-bench-idle: a run could not be started or waited for" << Qt::endl;
            return 1;
        }
        // 0.05 s of CPU time over 10 s of wall time is 0.5 % of a core.
        station.push_back(100.0 * a.cpuSeconds / a.wallSeconds);
        floor.push_back(100.0 * b.cpuSeconds / b.wallSeconds);
        manyPorts.push_back(c.wallSeconds);
        onePort.push_back(d.wallSeconds);
    }

    QString report;
    QTextStream out(&report);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out << "## An idle station, and --all with many named ports\n\n"
        << "Measured by `build/bench/vpod-bench-idle -o docs/performance.md` on " << cpuModel() << ", "
        << QSysInfo::prettyProductName() << ", " << ttyCount() << " entries `/dev/tty*`, the median of "
        << runCount << " runs taken in turns, at a load average of " << loadBefore << " before and "
        << loadAverage() << " after on " << QThread::idealThreadCount()
        << " processors. CPU is the process's user + system time as the system accounts it, over "
        << "its wall time, in % of one core.\n\n"
        << "| what | measured | floor in the same run |\n|---|---|---|\n";
    // The precision holds until it is set again: two decimals for the percentages here, three for
    // the start times below.
    out.setRealNumberPrecision(2);
    out << "| `vpod-upload --station FW`, no drone, " << (idleMs / 1000.0) << " s | " << median(station)
        << " % of a core | `sleep`: " << median(floor) << " % |\n";
    out.setRealNumberPrecision(3);
    out << "| `vpod-upload --all` with " << portCount
        << " named ports (links to /dev/null, refused at once), "
        << "start to exit | " << median(manyPorts) << " s | 1 named port: " << median(onePort) << " s |\n";
    return publishReport(QStringLiteral("vpod-bench-idle"), parser.value(output), QStringLiteral("idle"),
                         report);
}
