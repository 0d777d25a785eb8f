/*
 * Runs one firmware upload per flight controller port, side by side, and ends with a single exit
 * code and a result table. start() checks the file, then gives startUpload() either the named
 * ports or those scan() finds, which looks again on each timer tick while a wait is on. Outcomes
 * come back through onConcluded() and thread ends through finishWhenDone(), which ends the session
 * once nothing is watched, running or still winding down. Each ending, early ones by signal
 * included, goes through conclude(), whose m_done flag makes later outcomes and signals count for
 * nothing.
 */
#include "multiuploadsession.h"

#include "exitcode.h"
#include "interruptwatcher.h"
#include "portinfo.h"
#include "progressblock.h"
#include "workerrun.h"

#include <QFileInfo>

#include <algorithm>

namespace {

// The identity of a port in m_taken. Symbolic links are resolved, so a link and the device it
// points to give the same key. canonicalFilePath() is empty for a path that does not exist as a
// file, and then the path itself is the key.
QString portKey(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

MultiUploadSession::MultiUploadSession(ProgressBlock *display, QObject *parent)
    : QObject(parent), m_display(display)
{
    m_scanTimer.setInterval(HmxFirmwareUpgradeWorker::ScanIntervalMs);
    connect(&m_scanTimer, &QTimer::timeout, this, &MultiUploadSession::scan);
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &MultiUploadSession::onWaitExpired);
}

MultiUploadSession::~MultiUploadSession() = default;

void MultiUploadSession::start(const QString &file, const QStringList &ports, int waitMs)
{
    m_file = file;
    m_waitMs = waitMs;

    // One look at the file for all: a file that cannot be used stops the run before any port is opened.
    QByteArray image;
    // Only a check: the bytes are dropped, and each run is given the path.
    const QString problem = HmxFirmwareUpgradeWorker::readFirmwareFile(file, &image);
    if (!problem.isEmpty()) {
        m_display->error(problem);
        conclude(ExitCode::Usage, false);
        return;
    }

    // Named ports are taken once, without a timer: waitMs plays no part, and a port named twice is
    // dropped by startUpload().
    if (!ports.isEmpty()) {
        // Named as the worker finds them, so that the table and the messages name the same path.
        for (const QString &port : ports)
            startUpload(resolvePortPath(port));
        return;
    }

    if (waitMs > 0) {
        // Set before the first scan(), because finishWhenDone() would otherwise be free to end the
        // session while more ports are still awaited.
        m_watching = true;
        m_display->info(QStringLiteral("Taking every flight controller that appears within %1 s (a serial "
                                       "port whose name contains \"STM\")")
                            .arg(waitMs / 1000.0));
    }
    scan();
    // During a wait an empty first scan is no failure yet; onWaitExpired() decides that later.
    if (m_watching) {
        m_scanTimer.start();
        m_waitTimer.start(waitMs);
    } else if (m_uploads.empty()) {
        m_display->error(QStringLiteral("no flight controller present (no serial port whose name contains "
                                        "\"STM\"); connect the drones' USB cables, give --wait SECONDS to "
                                        "wait for them, or name their ports with --port"));
        conclude(ExitCode::NoDevice, false);
    }
}

// Offers every qualifying port on each call and leaves it to startUpload() to drop those already
// taken.
void MultiUploadSession::scan()
{
    for (const PortInfo &port : listSerialPorts()) {
        if (isFlightControllerPort(port))
            startUpload(devicePath(port));
    }
}

// Takes a port once per session. Its key stays in m_taken after the upload has ended, so a device
// that comes back under the same path is not written a second time.
void MultiUploadSession::startUpload(const QString &port)
{
    if (m_done || m_taken.contains(portKey(port)))
        return;
    m_taken.insert(portKey(port));

    // Each Upload has its own allocation, so the pointer captured below stays valid when a later
    // port makes m_uploads grow. Entries are not removed while the session lives.
    m_uploads.push_back(std::make_unique<Upload>());
    Upload *upload = m_uploads.back().get();
    upload->port = port;
    upload->result.port = port;
    upload->run = new WorkerRun(this);
    m_display->addPort(port);
    connect(upload->run, &WorkerRun::progressChanged, this,
            [this, port](int percent) { m_display->progress(port, percent); });
    connect(upload->run, &WorkerRun::concluded, this,
            [this, upload](bool success) { onConcluded(upload, success); });
    connect(upload->run, &WorkerRun::threadFinished, this, &MultiUploadSession::finishWhenDone);
    // The run starts last: its entry, its line in the display and the connections must exist
    // before it can report anything.
    upload->clock.start();
    upload->run->start(m_file, std::make_shared<FixedPortSource>(port));
}

// Records one outcome. After conclude() it is ignored, so an abandoned upload keeps that outcome.
void MultiUploadSession::onConcluded(Upload *upload, bool success)
{
    if (m_done)
        return;
    // Must be set before finishWhenDone() below, which would otherwise still count this upload as
    // running.
    upload->concluded = true;
    upload->result.seconds = double(upload->clock.elapsed()) / 1000.0;
    upload->result.outcome = success ? PortResult::Outcome::Succeeded : PortResult::Outcome::Failed;
    // A failure without details gets a general message, so that the table has something to show.
    // Its kind stays at the default, Device, which gives DeviceFailed as the exit code.
    if (upload->run->hasFailure())
        upload->result.failure = upload->run->failure();
    else if (!success)
        upload->result.failure.message = QStringLiteral("the update failed for an unknown reason");
    m_display->conclude(upload->port, success ? QStringLiteral("ok") : QStringLiteral("failed"));
    if (!success) {
        m_display->error(upload->result.failure.message);
        if (!upload->result.failure.advice.isEmpty())
            m_display->error(upload->result.failure.advice);
    }
    finishWhenDone();
}

// The end of the wait stops the search, not the uploads.
void MultiUploadSession::onWaitExpired()
{
    stopWatching();
    if (m_uploads.empty()) {
        m_display->error(
            QStringLiteral("no flight controller appeared within %1 s (no serial port whose name "
                           "contains \"STM\"); connect the drones' USB cables or name their "
                           "ports with --port")
                .arg(m_waitMs / 1000.0));
        conclude(ExitCode::NoDevice, false);
        return;
    }
    // Uploads that concluded during the wait could not end the session while m_watching was set,
    // so it is tested again here.
    finishWhenDone();
}

void MultiUploadSession::stopWatching()
{
    m_watching = false;
    m_scanTimer.stop();
    m_waitTimer.stop();
}

// Counts uploads without an outcome, not live threads: a concluded upload may still have a thread
// that is ending, which threadsDone() tells.
int MultiUploadSession::runningCount() const
{
    return int(std::count_if(m_uploads.begin(), m_uploads.end(),
                             [](const std::unique_ptr<Upload> &upload) { return !upload->concluded; }));
}

void MultiUploadSession::interrupt()
{
    if (m_done)
        return;
    stopWatching();
    const int running = runningCount();
    if (running == 0) {
        if (m_uploads.empty()) {
            m_display->error(
                QStringLiteral("interrupted while waiting for flight controllers; nothing was sent"));
            conclude(ExitCode::Interrupted, false);
        } else {
            // All outcomes are known and decide the exit code. If a thread is still ending, its
            // threadFinished signal completes the session.
            finishWhenDone();
        }
        return;
    }
    // With three uploads of which one has concluded, the first Ctrl-C reports 2 running and
    // returns; the next one goes on to abandon them.
    if (!m_warnedAboutUploads) {
        m_warnedAboutUploads = true;
        m_display->error(QStringLiteral("%1 upload(s) running; interrupting now leaves those flight "
                                        "controllers in their bootloader; press Ctrl-C again to quit")
                             .arg(running));
        return;
    }
    // Comes before conclude(), which prints the table from these results.
    abandonRunning();
    m_display->error(QStringLiteral("uploads abandoned; those flight controllers stay in their bootloader"));
    conclude(ExitCode::Interrupted, true);
}

void MultiUploadSession::terminate(int signalNumber)
{
    // Left alone once every upload has its outcome and nothing more is taken: the threads end at once.
    if (m_done || (!m_watching && !m_uploads.empty() && runningCount() == 0))
        return;
    stopWatching();
    const QString name = InterruptWatcher::signalName(signalNumber);
    const int running = runningCount();
    // When the watch was still on but every upload had concluded, neither message applies; the
    // session still ends with the signal's status.
    if (m_uploads.empty())
        m_display->error(
            QStringLiteral("ended by %1 while waiting for flight controllers; nothing was sent").arg(name));
    else if (running > 0)
        m_display->error(
            QStringLiteral("ended by %1; %2 upload(s) abandoned, those flight controllers stay in "
                           "their bootloader; run the update again for them")
                .arg(name)
                .arg(running));
    abandonRunning();
    // Asks for the threads rather than the outcomes, since a concluded upload can still have a
    // live thread. Without uploads threadsDone() is true, so no worker is reported.
    conclude(ExitCode::ofSignal(signalNumber), !threadsDone());
}

// Changes the results only; the workers are not stopped. The time recorded is the time until the
// upload was given up.
void MultiUploadSession::abandonRunning()
{
    for (const auto &upload : m_uploads) {
        if (!upload->concluded) {
            upload->result.outcome = PortResult::Outcome::Abandoned;
            upload->result.seconds = double(upload->clock.elapsed()) / 1000.0;
        }
    }
}

bool MultiUploadSession::threadsDone() const
{
    return std::all_of(m_uploads.begin(), m_uploads.end(),
                       [](const std::unique_ptr<Upload> &upload) { return upload->run->threadDone(); });
}

// Called after each event that could be the last one awaited: an outcome, a thread's end, the end
// of the wait or an interrupt. Whichever completes the conditions ends the session.
void MultiUploadSession::finishWhenDone()
{
    // Every worker's thread ends shortly after its outcome; waiting for them lets the process end cleanly.
    if (m_done || m_watching || runningCount() > 0 || !threadsDone())
        return;
    conclude(exitCodeOfResults(results()), false);
}

QList<PortResult> MultiUploadSession::results() const
{
    QList<PortResult> list;
    for (const auto &upload : m_uploads)
        list << upload->result;
    return list;
}

void MultiUploadSession::conclude(int exitCode, bool workersRunning)
{
    m_done = true;
    stopWatching();
    // Closed before the table is printed, so that the table goes below the last progress lines
    // instead of replacing them.
    m_display->close();
    if (!m_uploads.empty())
        m_display->info(formatResultTable(results()).trimmed());
    // Queued: the first outcome may come before the event loop runs, which would miss an exit asked now.
    QMetaObject::invokeMethod(
        this, [this, exitCode, workersRunning] { emit finished(exitCode, workersRunning); },
        Qt::QueuedConnection);
}
