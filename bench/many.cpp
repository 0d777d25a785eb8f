// vpod-bench-many: the time vpod-upload --all needs for 1, 2, 4 and 8 simulated flight controllers at
// once, on an emulated 115200-baud wire, against the time for one. Writes its section of the
// performance record, each figure beside its target and with the command that reproduces it.

#include "benchimage.h"
#include "reportfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace {

// Goes both to the simulators and into wireSeconds(), so the emulated wire and the computed time
// stay in step.
const int Baud = 115200;
// The report spells this out as 1.2× in its target column; change both together.
const double TargetRatio = 1.2;

// The flight controllers of one run: a vpod-sim process each, serving one upload and writing what it
// received into a file of its own.
class SimFleet
{
public:
    // Ends the simulators one after the other, also those of a start() that failed halfway:
    // terminate, up to 3 s of grace, then kill.
    ~SimFleet()
    {
        for (auto &sim : m_sims) {
            sim->terminate();
            if (!sim->waitForFinished(3000))
                sim->kill();
            sim->waitForFinished(1000);
        }
    }

    // Starts the simulators in turn and reads each one's port from its first line of output.
    // m_ports and m_flashFiles grow after a simulator has answered, so the three lists match index
    // by index once start() has returned true; allHold() relies on that.
    bool start(int count, const QString &dir, QString *error)
    {
        for (int i = 0; i < count; ++i) {
            const QString flash = QStringLiteral("%1/flash-%2.bin").arg(dir).arg(i);
            // The runs share one directory and reuse these names: an image left from the run
            // before would let allHold() pass without a new upload.
            QFile::remove(flash);
            // Held by pointer because QProcess cannot be copied or moved when the vector grows.
            m_sims.push_back(std::make_unique<QProcess>());
            QProcess &sim = *m_sims.back();
            sim.start(QStringLiteral(VPOD_SIM_PATH),
                      {QStringLiteral("--baud"), QString::number(Baud), QStringLiteral("--sessions"),
                       QStringLiteral("1"), QStringLiteral("--flash-out"), flash, QStringLiteral("--quiet")});
            if (!sim.waitForStarted(5000) || !sim.waitForReadyRead(5000)) {
                *error = QStringLiteral("vpod-sim did not start: ") + sim.errorString();
                return false;
            }
            m_ports << QString::fromLocal8Bit(sim.readLine()).trimmed();
            m_flashFiles << flash;
        }
        return true;
    }

    QStringList ports() const { return m_ports; }

    // Every device served its upload and holds the image.
    bool allHold(const QByteArray &image, QString *error)
    {
        for (size_t i = 0; i < m_sims.size(); ++i) {
            // The file is compared after its simulator has ended with status 0, so a half-written
            // one is not read. Each device gets up to 10 s.
            if (!m_sims[i]->waitForFinished(10000) || m_sims[i]->exitCode() != 0) {
                *error = QStringLiteral("vpod-sim on %1 did not end its session").arg(m_ports[int(i)]);
                return false;
            }
            QFile flash(m_flashFiles[int(i)]);
            if (!flash.open(QIODevice::ReadOnly) || flash.readAll() != image) {
                *error = QStringLiteral("the flash behind %1 does not hold the image").arg(m_ports[int(i)]);
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_sims;
    QStringList m_ports;
    QStringList m_flashFiles;
};

// Wall time in seconds of one vpod-upload --all over that many fresh devices, or -1 with the reason.
double uploadToMany(int count, const QString &dir, const QString &file, const QByteArray &image,
                    QString *error)
{
    // Declared before the upload process and so destroyed after it: on a return with the upload
    // under way, the uploader is gone before its simulators are ended.
    SimFleet fleet;
    if (!fleet.start(count, dir, error))
        return -1;
    QStringList args{QStringLiteral("--all"), QStringLiteral("--quiet")};
    // Two devices give --all --quiet --port A --port B FILE.
    for (const QString &port : fleet.ports())
        args << QStringLiteral("--port") << port;
    args << file;

    QProcess upload;
    // Its error messages appear on our own standard error; standard output is kept back from the
    // terminal.
    upload.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    // Starting the simulators is not timed; starting vpod-upload is.
    timer.start();
    upload.start(QStringLiteral(VPOD_UPLOAD_PATH), args);
    // False after 5 minutes, and also when the program could not be started. Returning then
    // destroys the QProcess, which kills a process still running.
    if (!upload.waitForFinished(300000)) {
        *error = QStringLiteral("vpod-upload did not finish: ") + upload.errorString();
        return -1;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (upload.exitStatus() != QProcess::NormalExit || upload.exitCode() != 0) {
        *error = QStringLiteral("vpod-upload ended with status %1").arg(upload.exitCode());
        return -1;
    }
    // A time counts once the images have been compared; the comparison itself is no longer timed.
    return fleet.allHold(image, error) ? seconds : -1;
}

// The time the image's bytes of both directions need on the wire, 10 bits a byte.
double wireSeconds(int imageSize)
{
    // Rounds up, so a partial last block counts: 129 bytes are 2 blocks, 32768 are 256.
    const qint64 blocks = (imageSize + 127) / 128;
    // The image's own length plus 2 bytes per block and 53 that do not depend on it: 32768 + 512 +
    // 53 = 33333.
    const qint64 hostBytes = 16 + 7 + 16 + imageSize + 2 * blocks + 14;
    const qint64 deviceBytes = 2 * (3 + blocks);
    // (33333 + 518) * 10 / 115200 is about 2.94 s.
    return double(hostBytes + deviceBytes) * 10.0 / Baud;
}

QString reproduce(const QList<int> &counts)
{
    QStringList numbers;
    for (int count : counts)
        numbers << QString::number(count);
    return QStringLiteral("`build/bench/vpod-bench-many --counts %1`").arg(numbers.join(QLatin1Char(',')));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times vpod-upload --all over several simulated flight controllers at once."));
    parser.addHelpOption();
    const QCommandLineOption output({"o", "output"},
                                    QStringLiteral("Write the report into its section of FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption counts({"c", "counts"}, QStringLiteral("Numbers of flight controllers at once."),
                                    QStringLiteral("N,N,..."), QStringLiteral("1,2,4,8"));
    const QCommandLineOption runs({"r", "runs"}, QStringLiteral("Runs per figure (best counts)."),
                                  QStringLiteral("N"), QStringLiteral("3"));
    const QCommandLineOption size({"s", "size"}, QStringLiteral("Bytes of the firmware image."),
                                  QStringLiteral("BYTES"), QStringLiteral("32768"));
    parser.addOptions({output, counts, runs, size});
    parser.process(app);

    QList<int> countList;
    for (const QString &text : parser.value(counts).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const int count = text.toInt();
        // Text that is no number converts to 0 and lands here as well; showHelp() ends the program
        // with status 2 and does not return.
        if (count < 1)
            parser.showHelp(2);
        countList << count;
    }
    // std::unique() drops neighbouring duplicates alone, so the list is sorted first: 8,1,8
    // becomes 1,8.
    std::sort(countList.begin(), countList.end());
    countList.erase(std::unique(countList.begin(), countList.end()), countList.end());
    const int runCount = std::max(1, parser.value(runs).toInt());
    const int imageSize = std::max(1, parser.value(size).toInt());

    QTextStream err(stderr);
    QTemporaryDir dir;
    const QByteArray image = benchImage(imageSize);
    const QString file = dir.filePath(QStringLiteral("firmware.bin"));
    QFile fileOut(file);
    if (!dir.isValid() || !fileOut.open(QIODevice::WriteOnly) || fileOut.write(image) != image.size()) {
        err << "vpod-bench-many: cannot write the firmware image" << Qt::endl;
        return 1;
    }
    // Closing writes the buffer out before vpod-upload reads the file.
    fileOut.close();

    // Keyed by the count, so the table's rows come out in ascending order.
    std::map<int, double> best;
    for (int count : countList) {
        err << count << " flight controller(s) at once, " << runCount << " run(s)..." << Qt::endl;
        for (int run = 0; run < runCount; ++run) {
            QString error;
            const double seconds = uploadToMany(count, dir.path(), file, image, &error);
            if (seconds < 0) {
                err << "vpod-bench-many: " << error << Qt::endl;
                return 1;
            }
            // C++17 evaluates the right side first, so best.count() looks before best[count] on
            // the left inserts its entry. Without the test, std::min() would pick the 0.0 of a new
            // entry.
            best[count] = best.count(count) ? std::min(best[count], seconds) : seconds;
        }
    }

    QString report;
    QTextStream out(&report);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    out << "## Many flight controllers at once\n\n"
        << "Measured by `build/bench/vpod-bench-many -o docs/performance.md` (after `scripts/setup`), on "
        << QDate::currentDate().toString(Qt::ISODate) << ", " << QThread::idealThreadCount() << " cores, "
        << cpuModel() << ". Each flight controller is a `vpod-sim --baud " << Baud
        << " --sessions 1` process of its own, on a pseudo-terminal with an emulated " << Baud
        << "-baud wire; one `vpod-upload --all --quiet --port PORT1 --port PORT2 ... FILE` writes the same "
        << QString::number(imageSize / 1024.0, 'g', 4)
        << " KiB image to all of them at once, and every simulated flash is compared "
        << "with the image afterwards. A time is the wall time of the whole `vpod-upload` process (start-up, "
        << "opening the ports, the uploads, the table of results), the best of " << runCount << " runs.\n\n"
        << "| flight controllers at once | total time | against one | target | | reproduce |\n"
        << "|---|---|---|---|---|---|\n";
    // Without a run for one device there is no ratio: best[1] would insert 0.0 and be divided by.
    const bool haveOne = best.count(1) > 0;
    for (const auto &[count, seconds] : best) {
        out.setRealNumberPrecision(2);
        out << "| " << count << " | " << seconds << " s | ";
        if (haveOne)
            out << seconds / best[1] << QStringLiteral("× | ");
        else
            out << "| ";
        // The target is set for eight devices alone. With 3.20 s for one, eight may take 3.84 s.
        if (count == 8 && haveOne) {
            const bool met = seconds <= TargetRatio * best[1];
            out << QStringLiteral("≤ 1.2× the time of one | ") << (met ? "met" : "**not met**") << " | "
                << reproduce({1, 8}) << " |\n";
        } else {
            // The command includes a count of 1 because the ratio needs it; for the row of one
            // itself, {1, 1} would name it twice.
            out << "| | " << reproduce(count == 1 ? QList<int>{1} : QList<int>{1, count}) << " |\n";
        }
    }
    out.setRealNumberPrecision(2);
    out << "\nThe image's bytes alone, both directions, need " << wireSeconds(imageSize) << " s on a " << Baud
        << "-baud wire; the rest of the time for one is the emulated link's cost per block, the start-up of "
           "`vpod-upload` and the worker's first look for its port (200 ms). By hand: start "
           "`build/sim/vpod-sim --baud 115200 &` once per flight controller (each prints its port), then "
           "`time build/cli/vpod-upload --all --port PORT1 --port PORT2 ... FILE`.\n";
    out.flush();

    return publishReport(QStringLiteral("vpod-bench-many"), parser.value(output), QStringLiteral("many"), report);
}
