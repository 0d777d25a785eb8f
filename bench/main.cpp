// Measures the host side of an upload against the simulated flight controller and writes the figures,
// each beside its target and with the command that reproduces it.

#include "benchimage.h"
#include "rawhost.h"
#include "reportfile.h"
#include "serialport.h"
#include "uploader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <ctime>
#include <functional>

namespace {

// One vpod-sim process serving a number of uploads.
class Sim
{
public:
    // The simulator's first line of output is the path of its port. Waiting for that line, up to 5
    // s for the start and 5 s for the output, keeps a caller from opening a port that is not there
    // yet.
    bool start(const QStringList &options)
    {
        m_process.start(QStringLiteral(VPOD_SIM_PATH), options + QStringList{"--quiet"});
        if (!m_process.waitForStarted(5000) || !m_process.waitForReadyRead(5000))
            return false;
        m_path = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        return !m_path.isEmpty();
    }
    QString path() const { return m_path; }
    // Asks the process to end, allows 3 s, then kills it; the last wait collects it before
    // QProcess is destroyed. A simulator that has already ended or never started makes these calls
    // pass without effect.
    ~Sim()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

private:
    QProcess m_process;
    QString m_path;
};

// Counts the threads of this process and not the simulator's, which is a process of its own. The
// reading is a running total, so a caller takes the difference of two.
double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall time in seconds of one upload by our host (port layer and uploader), or -1 on failure.
double uploadWithOurHost(const QString &path, const QByteArray &firmware)
{
    SerialPort port;
    port.setPortName(path);
    if (!port.open())
        return -1;
    port.discardInput();
    Uploader uploader(&port, firmware);
    QElapsedTimer timer;
    // Opening the port and dropping stale input lie outside the timed part, as opening does in
    // uploadWithRawHost(), so both figures cover the exchange alone.
    timer.start();
    const int status = uploader.upload();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    port.close();
    return status == Uploader::Ok ? seconds : -1;
}

double uploadWithRawHost(RawHost::Waiting waiting, const QString &path, const QByteArray &firmware)
{
    RawHost host(waiting);
    if (!host.open(path.toLocal8Bit().toStdString()))
        return -1;
    QElapsedTimer timer;
    timer.start();
    const bool ok = host.upload(firmware.constData(), std::size_t(firmware.size()));
    return ok ? double(timer.nsecsElapsed()) / 1e9 : -1;
}

// Best of several runs, each against a fresh simulator: the least disturbed run shows the cost.
double bestOf(int runs, const QStringList &simOptions, const std::function<double(const QString &)> &upload)
{
    // -1 stands for "no run yet" as well as for failure: the first time replaces it, later ones go
    // through min(), so 2.1, 1.9 and 2.0 s give 1.9.
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        // Constructed per round, so its destructor ends the old simulator before the next starts,
        // outside the timed part.
        Sim sim;
        if (!sim.start(simOptions))
            return -1;
        const double seconds = upload(sim.path());
        // One failed run makes the whole figure fail; a best of the remaining runs would hide it.
        if (seconds < 0)
            return -1;
        best = best < 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

QString verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("**not met**");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Measures the upload host against vpod-sim."));
    parser.addHelpOption();
    const QCommandLineOption output({"o", "output"}, QStringLiteral("Write the report into its section of FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption runs({"r", "runs"}, QStringLiteral("Runs per figure (best counts)."),
                                  QStringLiteral("N"), QStringLiteral("3"));
    parser.addOption(output);
    parser.addOption(runs);
    parser.process(app);
    // Text that is no number converts to 0 and becomes one run; bestOf() without a run would
    // return -1, which reads as a failure.
    const int runCount = std::max(1, parser.value(runs).toInt());

    // The diagnostic lines are the window's; they would measure the terminal, not the host.
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
    QTextStream err(stderr);

    // 1. Host time per block on an instant device.
    const QByteArray big = benchImage(1 << 20);
    // 1048576 / 128 = 8192 blocks with no remainder, so the last block is a full one too.
    const int bigBlocks = big.size() / 128;
    const QStringList instant = {"--sessions", "1"};
    err << "host time per block (" << bigBlocks << " blocks, " << runCount << " runs each)..." << Qt::endl;
    const double ours = bestOf(runCount, instant, [&](const QString &p) { return uploadWithOurHost(p, big); });
    const double floor = bestOf(runCount, instant, [&](const QString &p) {
        return uploadWithRawHost(RawHost::Waiting::Blocking, p, big);
    });
    const double sleepy = bestOf(runCount, instant, [&](const QString &p) {
        return uploadWithRawHost(RawHost::Waiting::Sleeping, p, big);
    });
    // Checked before the figures are derived: a -1 would enter the ratios as if it were a time.
    if (ours < 0 || floor < 0 || sleepy < 0) {
        err << "vpod-bench: an upload against vpod-sim failed" << Qt::endl;
        return 1;
    }
    // Seconds to microseconds per block: 0.8192 s over 8192 blocks is 100 µs.
    const double oursUs = ours * 1e6 / bigBlocks, floorUs = floor * 1e6 / bigBlocks,
                 sleepyUs = sleepy * 1e6 / bigBlocks;

    // 2. Share of the wire's speed at 115200 baud.
    const QByteArray medium = benchImage(64 * 1024);
    const int mediumBlocks = medium.size() / 128;
    err << "upload over an emulated 115200-baud wire (" << medium.size() << " bytes)..." << Qt::endl;
    const double wireRun = bestOf(1, {"--sessions", "1", "--baud", "115200"},
                                  [&](const QString &p) { return uploadWithOurHost(p, medium); });
    const double rawWireRun = bestOf(1, {"--sessions", "1", "--baud", "115200"}, [&](const QString &p) {
        return uploadWithRawHost(RawHost::Waiting::Blocking, p, medium);
    });
    // 130 bytes per block are its 128 image bytes and 2 more; the other terms do not grow with the
    // image. For 512 blocks that makes 39 + 66560 + 14 = 66613 bytes.
    const qint64 hostBytes = 16 + 7 + 16 + qint64(mediumBlocks) * 130 + 14;
    // Two bytes for each block and 6 besides: 1030 for 512 blocks.
    const qint64 deviceBytes = 2 * (3 + qint64(mediumBlocks));
    // (66613 + 1030) * 10 bits / 115200 gives about 5.87 s, the shortest time the wire allows if
    // the two directions never overlap.
    const double wireSeconds = double(hostBytes + deviceBytes) * 10.0 / 115200.0;
    // A failed run counts as share 0, so the row reads "not met" instead of ending the bench.
    const double wireShare = wireRun > 0 ? wireSeconds / wireRun : 0;

    // 3. CPU used while the device erases for 10 s.
    err << "CPU time during a 10 s erase..." << Qt::endl;
    // Both stay -1 when the simulator does not start; cpuShare then becomes 1 and misses the
    // target.
    double cpuSeconds = -1, eraseWall = -1;
    {
        Sim sim;
        if (sim.start({"--sessions", "1", "--erase-ms", "10000"})) {
            // The two readings also enclose making the image and opening and closing the port,
            // which eraseWall leaves out, so the share errs on the high side.
            const double cpuBefore = processCpuSeconds();
            eraseWall = uploadWithOurHost(sim.path(), benchImage(128));
            cpuSeconds = processCpuSeconds() - cpuBefore;
        }
    }
    // 0.05 s of CPU time in 10 s is 0.005, half of the 1 % allowed.
    const double cpuShare = eraseWall > 0 ? cpuSeconds / eraseWall : 1;

    QString report;
    QTextStream out(&report);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out << "## The engine alone: time per block, wire speed, CPU while waiting\n\n"
        << "Measured by `build/bench/vpod-bench -o docs/performance.md` (after `scripts/setup`), on "
        << QDate::currentDate().toString(Qt::ISODate) << ", " << QThread::idealThreadCount() << " cores, "
        << cpuModel() << ". Every upload runs against `vpod-sim` in a process of its own, over a "
        << "pseudo-terminal, with the diagnostic lines switched off. Host figures are the best of " << runCount
        << " runs.\n\n"
        << "| figure | measured | target | |\n|---|---|---|---|\n";
    out.setRealNumberPrecision(1);
    // The verdict compares unrounded values: with a floor of 40.0 µs, anything up to 50.0 µs is
    // met. The ratio row below repeats the same test, so the two verdicts cannot differ.
    out << "| engine alone, time per block, instant device (" << bigBlocks << " blocks) | " << oursUs << QStringLiteral(" µs | within 1.25× of the minimal host | ")
        << verdict(oursUs <= 1.25 * floorUs) << " |\n";
    out << "| minimal host on the same link (plain write and blocking read) | " << floorUs << QStringLiteral(" µs | the floor | |\n");
    out.setRealNumberPrecision(2);
    out << "| ratio to the minimal host | " << oursUs / floorUs << QStringLiteral("× | ≤ 1.25× | ") << verdict(oursUs <= 1.25 * floorUs) << " |\n";
    out.setRealNumberPrecision(1);
    out << QStringLiteral("| host that sleeps 500 µs between looks at the port | ") << sleepyUs << QStringLiteral(" µs | | |\n");
    // Written as a product: 60 µs against a sleeping host's 300 µs is exactly 5× and met.
    out << "| speed-up over the sleeping host | " << sleepyUs / oursUs << QStringLiteral("× | ≥ 5× | ") << verdict(sleepyUs >= 5 * oursUs) << " |\n";
    out << "| upload of " << medium.size() / 1024 << " KiB at 115200 baud | " << wireRun << " s (wire alone: " << wireSeconds
        << " s) | | |\n";
    out << "| minimal host, same wire | " << rawWireRun << " s (" << wireSeconds / rawWireRun * 100
        << " % of wire speed) | | |\n";
    // The unrounded share decides: 0.9696 prints as 97.0 % and is still not met.
    out << "| share of wire speed at 115200 baud | " << wireShare * 100 << QStringLiteral(" % | ≥ 97 % | ") << verdict(wireShare >= 0.97) << " |\n";
    out.setRealNumberPrecision(2);
    out << "| host CPU time during a 10 s erase | " << cpuSeconds * 1000 << " ms of " << eraseWall << " s ("
        << cpuShare * 100 << " %) | < 1 % | " << verdict(cpuShare < 0.01) << " |\n";
    out << "\nHow each is measured:\n\n"
        << "- Engine alone: a 1 MiB image uploaded by the port layer and the uploader, run in the bench's own "
           "thread: no worker thread, no front end, no start-up. It is not what ships; the shipped programs, "
           "whole processes with their worker thread and front end, are timed under "
           "\"What ships\" (`vpod-bench-shipped`). The wall time of the whole exchange divided by the number "
           "of blocks. The minimal host writes each frame in the same three writes as the protocol asks and blocks in `read()` for the reply; the sleeping host "
        << QStringLiteral("does the same but looks for the reply every 500 µs.\n")
        << "- Wire share: the time the bytes of both directions need on a 115200-baud line (10 bits a byte), "
           "divided by the time the upload took against `vpod-sim --baud 115200`. The minimal host's figure on "
           "the same emulated wire shows what the link itself costs: the pseudo-terminal and the wake-ups of "
           "both processes add a few hundred microseconds per block, whichever host is measured.\n"
        << "- CPU: the process's CPU time across an upload whose erase takes 10 s (`vpod-sim --erase-ms 10000`).\n";
    out.flush();

    return publishReport(QStringLiteral("vpod-bench"), parser.value(output), QStringLiteral("host"), report);
}
