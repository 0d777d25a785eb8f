// vpod-bench-shipped: the time per block of the programs as a user runs them, each a whole process
// against an instant vpod-sim of its own (or, with --device raw, the minimal device vpod-bench-rawdevice),
// beside the minimal host (vpod-bench-rawhost) on the same link:
//   - vpod-upload -q --port PATH FILE (the command line: worker thread, event loop, console)
//   - vpod-window-upload PATH FILE (the window's real start-up and MainWindow, offscreen, with its run
//     log and its progress bar)
// Per block = (time of a large image - time of a one-block image) / (blocks - 1): start-up, the port
// scan and the ending cancel out. The hosts take turns, the order reversed every other round; the
// figures are medians over the rounds. CPU is the user and system time the child used (wait4).
// Writes its section of the performance record, each figure beside its target.

#include "benchimage.h"
#include "reportfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Both front ends run the same session and worker around the upload, so both keep to one margin over the
// minimal host; the window's run log, with its diagnostic lines, has to fit within it.
const double CommandLineTarget = 1.10;

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double seconds(const timeval &tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// The arguments and environment of a child, kept alive until it has been spawned.
struct Command
{
    std::vector<std::string> args;
    std::vector<std::string> extraEnv; // NAME=VALUE, in front of the bench's own environment
    bool silent = false;               // stderr to /dev/null as well as stdout
};

// Spawns the command with its stdout on the given descriptor (or /dev/null when -1). posix_spawn, not
// QProcess: the bench reaps its children itself, with wait4 for their CPU times.
pid_t spawn(const Command &command, int stdoutFd)
{
    std::vector<char *> argv;
    for (const std::string &a : command.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : command.extraEnv)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
        const bool replaced =
            std::any_of(command.extraEnv.begin(), command.extraEnv.end(),
                        [&](const std::string &x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
        if (!replaced)
            envp.push_back(*e);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (command.silent)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// One instant device serving one session: vpod-sim, or the minimal device (rawDevice); it prints its
// device path first.
class Sim
{
public:
    ~Sim() { stop(); }

    bool start(qint64 flashBytes, bool rawDevice, QString *error)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            *error = QStringLiteral("no pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        Command command;
        if (rawDevice)
            command.args = {VPOD_RAWDEVICE_PATH};
        else
            command.args = {VPOD_SIM_PATH, "--quiet",      "--sessions",
                            "1",           "--flash-size", std::to_string(flashBytes)};
        m_pid = spawn(command, fds[1]);
        ::close(fds[1]);
        std::string line;
        const double deadline = now() + 10;
        while (m_pid > 0 && line.find('\n') == std::string::npos && now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, size_t(n));
        }
        ::close(fds[0]);
        m_path = QString::fromLocal8Bit(line.substr(0, line.find('\n')).c_str());
        if (m_pid <= 0 || m_path.isEmpty()) {
            *error = QStringLiteral("the device did not start (%1)")
                         .arg(QString::fromStdString(command.args.front()));
            return false;
        }
        return true;
    }

    QString path() const { return m_path; }

    // After a completed upload the device ends by itself, having served its one session.
    bool servedItsSession()
    {
        const double deadline = now() + 10;
        int status = 0;
        while (m_pid > 0 && now() < deadline) {
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            usleep(2000);
        }
        return false;
    }

private:
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    QString m_path;
};

struct Host
{
    QString name;
    QString shown; // the command as a reader would run it, PATH and FILE standing for the arguments
    std::vector<std::string> before; // the arguments before PATH FILE, program first
    std::vector<std::string> env;
    bool silent = false;
    bool isFloor = false;
    bool isReference = false; // a minimal host too, with no target of its own
    bool isWindow = false;
    double target = CommandLineTarget; // the ratio to the minimal host it is to keep within
};

struct Run
{
    double wall = 0;
    double user = 0;
    double sys = 0;
    double voluntarySwitches = 0;   // the process gave up its processor: waited
    double involuntarySwitches = 0; // the system took the processor away
};

bool runOnce(const Host &host, const QString &file, qint64 flashBytes, bool rawDevice, Run *run,
             QString *error)
{
    Sim sim;
    if (!sim.start(flashBytes, rawDevice, error))
        return false;
    Command command;
    command.args = host.before;
    command.args.push_back(sim.path().toStdString());
    command.args.push_back(file.toStdString());
    command.extraEnv = host.env;
    command.silent = host.silent;

    const double start = now();
    const pid_t pid = spawn(command, -1);
    if (pid <= 0) {
        *error = QStringLiteral("cannot start %1").arg(QString::fromStdString(host.before.front()));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run->wall = now() - start;
    run->user = seconds(usage.ru_utime);
    run->sys = seconds(usage.ru_stime);
    run->voluntarySwitches = double(usage.ru_nvcsw);
    run->involuntarySwitches = double(usage.ru_nivcsw);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = QStringLiteral("%1 failed (status %2) on %3").arg(host.name).arg(status).arg(file);
        return false;
    }
    if (!sim.servedItsSession()) {
        *error = QStringLiteral("%1: the device did not complete its session").arg(host.name);
        return false;
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 0);
}

// The hosts of one build tree: its vpod-upload and, when it has one, its window driver.
void addBuild(std::vector<Host> *hosts, const QString &dir, const QString &suffix)
{
    const QString upload = QDir(dir).filePath(QStringLiteral("cli/vpod-upload"));
    const QString window = QDir(dir).filePath(QStringLiteral("bench/window/vpod-window-upload"));
    Host cli;
    cli.name = QStringLiteral("vpod-upload") + suffix;
    cli.shown =
        QStringLiteral("`%1 -q --port PATH FILE`").arg(QDir(QDir::currentPath()).relativeFilePath(upload));
    cli.before = {upload.toStdString(), "-q", "--port"};
    hosts->push_back(cli);
    if (QFileInfo(window).isExecutable()) {
        Host win;
        win.name = QStringLiteral("window") + suffix;
        win.shown = QStringLiteral("`QT_QPA_PLATFORM=offscreen %1 PATH FILE`")
                        .arg(QDir(QDir::currentPath()).relativeFilePath(window));
        win.before = {window.toStdString()};
        win.silent =
            true; // its diagnostic lines, which a window started from the desktop sends nowhere to see
        win.isWindow = true;
        hosts->push_back(win);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Times the shipped programs, whole processes, per block against the minimal host on vpod-sim."));
    parser.addHelpOption();
    const QCommandLineOption output({"o", "output"},
                                    QStringLiteral("Write the report into its section of FILE."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption rounds({"r", "rounds"}, QStringLiteral("Rounds (median counts)."),
                                    QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption size({"s", "size-kib"}, QStringLiteral("KiB of the large image."),
                                  QStringLiteral("KIB"), QStringLiteral("4096"));
    const QCommandLineOption other(
        {"b", "also-build"},
        QStringLiteral("Time the programs of another build tree as well (e.g. a build "
                       "before a change), in the same rounds."),
        QStringLiteral("DIR"));
    const QCommandLineOption noWindow(QStringLiteral("no-window"), QStringLiteral("Leave the window out."));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("sim: vpod-sim (the default); raw: the minimal device, vpod-bench-rawdevice, which "
                       "answers at once and costs the least per block."),
        QStringLiteral("KIND"), QStringLiteral("sim"));
    parser.addOptions({output, rounds, size, other, noWindow, device});
    parser.process(app);
    const int roundCount = std::max(1, parser.value(rounds).toInt());
    const bool rawDevice = parser.value(device) == QLatin1String("raw");
    if (!rawDevice && parser.value(device) != QLatin1String("sim")) {
        QTextStream(stderr) << "vpod-bench-shipped: --device is sim or raw" << Qt::endl;
        return 2;
    }
    const qint64 largeSize = std::max<qint64>(2, parser.value(size).toLongLong()) * 1024;
    const int blocks = int((largeSize + 127) / 128);
    QTextStream err(stderr);

    QTemporaryDir dir;
    const QString largeFile = dir.filePath(QStringLiteral("large.firmware"));
    const QString smallFile = dir.filePath(QStringLiteral("small.firmware"));
    for (const auto &[path, bytes] :
         {std::make_pair(largeFile, largeSize), std::make_pair(smallFile, qint64(128))}) {
        QFile f(path);
        const QByteArray content = benchImage(bytes);
        if (!dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            err << "vpod-bench-shipped: cannot write the firmware images" << Qt::endl;
            return 1;
        }
    }
    const qint64 flashBytes = std::max<qint64>(largeSize, 1 << 20);

    std::vector<Host> hosts;
    Host floor;
    floor.name = QStringLiteral("minimal host");
    floor.shown = QStringLiteral("`build/bench/vpod-bench-rawhost PATH FILE`");
    floor.before = {VPOD_RAWHOST_PATH};
    floor.isFloor = true;
    hosts.push_back(floor);
    Host polling;
    polling.name = QStringLiteral("minimal host with a reply time-out");
    polling.shown = QStringLiteral("`build/bench/vpod-bench-rawhost --poll PATH FILE`");
    polling.before = {VPOD_RAWHOST_PATH, "--poll"};
    polling.isReference = true;
    hosts.push_back(polling);
    Host threaded;
    threaded.name = QStringLiteral("minimal host with a reply time-out, in a thread of its own");
    threaded.shown = QStringLiteral("`build/bench/vpod-bench-rawhost --poll --thread PATH FILE`");
    threaded.before = {VPOD_RAWHOST_PATH, "--poll", "--thread"};
    threaded.isReference = true;
    hosts.push_back(threaded);
    addBuild(&hosts, QStringLiteral(VPOD_BUILD_DIR), QString());
    if (parser.isSet(other))
        addBuild(&hosts, parser.value(other), QStringLiteral(" (") + parser.value(other) + ')');
    if (parser.isSet(noWindow))
        hosts.erase(std::remove_if(hosts.begin(), hosts.end(), [](const Host &h) { return h.isWindow; }),
                    hosts.end());
    // The window writes its run log and settings under the bench's temporary folder, not the user's.
    const std::string home = dir.path().toStdString();
    for (Host &h : hosts) {
        if (h.isWindow)
            h.env = {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + home + "/data",
                     "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache"};
    }

    // Every run of every host, in seconds.
    struct Runs
    {
        std::vector<Run> small, large;
    };
    std::vector<Runs> runs(hosts.size());
    const QString startLoad = loadAverage();
    const double n = blocks - 1;
    err << "per block over " << blocks << " blocks, " << roundCount << " rounds, load " << startLoad
        << Qt::endl;
    for (int round = 0; round < roundCount; ++round) {
        for (size_t i = 0; i < hosts.size(); ++i) {
            const size_t index = round % 2 ? hosts.size() - 1 - i : i;
            const Host &host = hosts[index];
            Run small, large;
            QString error;
            if (!runOnce(host, smallFile, flashBytes, rawDevice, &small, &error) ||
                !runOnce(host, largeFile, flashBytes, rawDevice, &large, &error)) {
                err << "vpod-bench-shipped: " << error << Qt::endl;
                return 1;
            }
            runs[index].small.push_back(small);
            runs[index].large.push_back(large);
            err << "round " << round + 1 << ' ' << host.name << ": " << large.wall << " s - " << small.wall
                << " s, cpu " << large.user + large.sys << " s - " << small.user + small.sys << " s -> "
                << (large.wall - small.wall) / n * 1e6 << " us/block" << Qt::endl;
        }
    }

    // Best: the least disturbed large run less the least disturbed one-block run, the machine being
    // shared; the median of the rounds beside it.
    auto least = [](const std::vector<Run> &list, double (*field)(const Run &)) {
        double m = field(list.front());
        for (const Run &r : list)
            m = std::min(m, field(r));
        return m;
    };
    auto bestPerBlock = [&](const Runs &r, double (*field)(const Run &)) {
        return (least(r.large, field) - least(r.small, field)) / n;
    };
    auto wall = [](const Run &r) { return r.wall; };
    auto cpu = [](const Run &r) { return r.user + r.sys; };
    auto user = [](const Run &r) { return r.user; };
    auto sys = [](const Run &r) { return r.sys; };
    auto voluntary = [](const Run &r) { return r.voluntarySwitches; };
    auto involuntary = [](const Run &r) { return r.involuntarySwitches; };
    auto medianPerBlock = [&](const Runs &r, double (*field)(const Run &)) {
        std::vector<double> perRound;
        for (size_t k = 0; k < r.large.size(); ++k)
            perRound.push_back((field(r.large[k]) - field(r.small[k])) / n);
        return median(perRound);
    };
    const double floorBest = bestPerBlock(runs[0], wall);
    // Each round's time per block against the minimal host's in the same round: the load of a shared
    // machine changes from minute to minute, and hosts that run close together meet the same.
    auto medianRatio = [&](const Runs &r) {
        std::vector<double> perRound;
        for (size_t k = 0; k < r.large.size(); ++k)
            perRound.push_back((r.large[k].wall - r.small[k].wall) /
                               (runs[0].large[k].wall - runs[0].small[k].wall));
        return median(perRound);
    };

    QString report;
    QTextStream out(&report);
    out.setRealNumberNotation(QTextStream::FixedNotation);
    const QString deviceShown = rawDevice ? QStringLiteral("minimal device, `vpod-bench-rawdevice`,")
                                          : QStringLiteral("`vpod-sim --quiet --sessions 1`");
    const QString devicePrinted =
        rawDevice ? QStringLiteral("`build/bench/vpod-bench-rawdevice`")
                  : QStringLiteral("`build/sim/vpod-sim --quiet --sessions 1 --flash-size 4M`");
    out << (rawDevice ? "## What ships, against a device that answers at once: time per block against the "
                        "minimal host\n\n"
                      : "## What ships: time per block of the whole programs against the minimal host\n\n")
        << "Measured by `build/bench/vpod-bench-shipped " << (rawDevice ? "--device raw " : "")
        << "-o docs/performance.md` (after `scripts/setup`), on "
        << QDate::currentDate().toString(Qt::ISODate) << ", " << QThread::idealThreadCount() << " cores, "
        << cpuModel() << ", load average " << startLoad << " at the start. "
        << "Each host is a whole process, started as a user starts it, writing into an instant "
        << deviceShown << " of its own over a pseudo-terminal"
        << (rawDevice ? " (no Qt, no model of faults or timing: it answers each command and frame the moment "
                        "it has read it, so that a host's own cost shows in full)"
                      : "")
        << ". Per block = (time of a " << largeSize / 1024 << " KiB image, " << blocks
        << " blocks, - time of a one-block image) / " << blocks - 1
        << ", so that start-up, the worker's port scan and the ending cancel out; CPU per "
        << "block likewise, from the child's user and system time (wait4). The hosts take turns, in "
        << "reverse order every other round, " << roundCount << " rounds. A figure is the best: the least "
        << "time of the large image less the least time of the one-block image over the rounds; the median "
        << "of the rounds' own figures is given beside it. The ratio to the minimal host is the median of "
        << "the rounds' ratios (each round's time per block against the minimal host's in that round), "
        << "which the target is judged by; the ratio of the best figures is given beside it.\n\n"
        << "| host | command | time per block, best (median) | CPU per block, best: user + sys | "
           "context switches per block, median: waiting + preempted | ratio to the minimal host, median "
           "(of the best) | target | |\n|---|---|---|---|---|---|---|---|\n";
    for (size_t i = 0; i < hosts.size(); ++i) {
        const Host &h = hosts[i];
        const double best = bestPerBlock(runs[i], wall);
        out.setRealNumberPrecision(1);
        out << "| " << h.name << " | " << h.shown << " | " << best * 1e6 << QStringLiteral(" µs (")
            << medianPerBlock(runs[i], wall) * 1e6 << QStringLiteral(" µs) | ")
            << bestPerBlock(runs[i], cpu) * 1e6 << QStringLiteral(" µs: ")
            << bestPerBlock(runs[i], user) * 1e6 << " + " << bestPerBlock(runs[i], sys) * 1e6 << " | ";
        out.setRealNumberPrecision(2);
        out << medianPerBlock(runs[i], voluntary) << " + " << medianPerBlock(runs[i], involuntary) << " | ";
        const double r = medianRatio(runs[i]);
        out << r << QStringLiteral("× (") << best / floorBest << QStringLiteral("×) | ");
        if (h.isFloor || h.isReference) {
            out << (h.isFloor ? QStringLiteral("the floor | |\n") : QStringLiteral("| |\n"));
            continue;
        }
        out << QStringLiteral("≤ ") << h.target << QStringLiteral("× | ")
            << (r <= h.target ? "met" : "**not met**") << " |\n";
    }
    out << "\nThe minimal host writes each frame in the same three writes as the protocol asks and blocks in "
           "`read()` for the reply; it never gives up on a silent device. The one with a reply time-out "
           "waits in "
           "`poll()` (1 s) before each `read()`, the usual way for a host that gives up on a silent device: "
           "one system call more per block. The shipped programs wait instead in a `read()` that the "
           "line's own time-out ends (termios VTIME), one system call as in the minimal host. The third "
           "also runs the upload in a second "
           "thread while the first waits, as both shipped programs do (their worker thread). A context "
           "switch \"waiting\" is the process giving up its processor (it waits for a reply, or hands work "
           "to another thread); \"preempted\" is the system taking the processor away, mostly at the writes "
           "to the pseudo-terminal. The window's figure is its real start-up and "
           "`MainWindow` (`bench/window/uploadprobe.cpp`, offscreen), with the run log it writes and the "
           "diagnostic lines it sends to its standard error (here /dev/null), the file typed into its path "
           "box, "
           "Auto Update pressed and the cable box answered at once; its process ends as the outcome shows. "
           "By hand: start "
        << devicePrinted
        << " (it prints PATH), then time one of the commands above on a 4 MiB FILE and on a 128-byte one.\n";
    out.flush();

    return publishReport(QStringLiteral("vpod-bench-shipped"), parser.value(output),
                         rawDevice ? QStringLiteral("shipped raw device") : QStringLiteral("shipped"),
                         report);
}
