/*
 * Runs one firmware upload in a thread of its own, from reading the image to reporting the
 * outcome. startInThread() wires worker and thread together; the thread's start calls
 * loadFirmware(), which reads the image, takes or scans for a port, opens it and runs the
 * uploader. Every path through loadFirmware() leaves by endRun(), which sends the outcome, frees
 * the port and arranges for finished(), on which worker and thread go away. Aborts come from other
 * threads as atomic flags, which the waiting loops poll.
 */
#include "hmxfirmwareupgradeworker.h"

#include "failuretext.h"
#include "failurewords.h"
#include "firmwarefile.h"
#include "portadvice.h"
#include "serialport.h"
#include "uploader.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>

#include <cstdlib>

Q_LOGGING_CATEGORY(lcWorker, "vpod.worker")

namespace {

const char SourceFile[] = "hmxfirmwareupgradeworker.cpp";

// Each port with whether it qualifies and why, in the words of --list-ports.
QString portsSeenText(const QList<PortInfo> &ports)
{
    QStringList items;
    for (const PortInfo &port : ports) {
        const QString why = isFlightControllerPort(port)
                                ? QStringLiteral("qualifies by %1").arg(qualificationText(port))
                                : QStringLiteral("does not qualify (%1)").arg(qualificationText(port));
        // All four values go in through one arg() call, so a "%2" inside a port's friendly name is
        // not taken for a placeholder.
        items << QStringLiteral("\"%1\" \"%2\" %3 %4")
                     .arg(port.portName, port.friendlyName, usbIdText(port), why);
    }
    return items.isEmpty() ? QStringLiteral("none") : items.join(QStringLiteral("; "));
}

QMutex defaultSourceLock;
// Callers hold defaultSourceLock for as long as they use the reference, since it lets them replace
// the shared pointer itself.
std::shared_ptr<PortSource> &defaultSource()
{
    static std::shared_ptr<PortSource> source = std::make_shared<SystemPortSource>();
    return source;
}

} // namespace

TakenPort takenPortOf(const PortInfo &port)
{
    return TakenPort{port.portName.toStdString(), devicePath(port).toStdString(),
                     port.serialNumber.toStdString(), port.vendorId, port.productId};
}

HmxFirmwareUpgradeWorker::HmxFirmwareUpgradeWorker() : QObject(nullptr) {}

HmxFirmwareUpgradeWorker::~HmxFirmwareUpgradeWorker()
{
    // Covers a worker destroyed before its run ended; endRun() has otherwise deleted the port
    // already. The acquire load pairs with the release store there, so a thread that reads true
    // also sees everything done to the port before it.
    if (!m_runEnded.load(std::memory_order_acquire))
        delete serialPort;
}

void HmxFirmwareUpgradeWorker::setDefaultPortSource(std::shared_ptr<PortSource> source)
{
    QMutexLocker lock(&defaultSourceLock);
    defaultSource() = source ? std::move(source) : std::make_shared<SystemPortSource>();
}

std::shared_ptr<PortSource> HmxFirmwareUpgradeWorker::defaultPortSource()
{
    QMutexLocker lock(&defaultSourceLock);
    return defaultSource();
}

HmxFirmwareUpgradeWorker *HmxFirmwareUpgradeWorker::startInThread(const QString &filename,
                                                                  const QString &port, int boardId,
                                                                  bool abortOnError)
{
    return startInThread(filename, port, boardId, abortOnError, WorkerSetup());
}

HmxFirmwareUpgradeWorker *HmxFirmwareUpgradeWorker::startInThread(const QString &filename,
                                                                  const QString &port, int boardId,
                                                                  bool abortOnError, const WorkerSetup &setup)
{
    // The outcome crosses threads in queued signals, which need its type registered by name before
    // the first one is sent.
    qRegisterMetaType<UploadOutcome>("UploadOutcome");
    auto *worker = new HmxFirmwareUpgradeWorker;
    worker->filename = filename;
    worker->setPort(port);
    // A negative id leaves DefaultBoardId in place.
    if (boardId >= 0)
        worker->boardId = boardId;
    worker->abortOnError = abortOnError;
    worker->m_setup = setup;
    // The source is settled here, in the creating thread, so a later setDefaultPortSource() does
    // not change the source of this run.
    if (!worker->m_setup.portSource) {
        QMutexLocker lock(&defaultSourceLock);
        worker->m_setup.portSource = defaultSource();
    }

    auto *thread = new QThread;
    worker->moveToThread(thread);
    connect(thread, SIGNAL(started()), worker, SLOT(loadFirmware()));
    // The QThread object belongs to the creating thread, so quit() runs in that thread's event
    // loop, while the worker's deletion is posted to its own thread. The thread object goes last,
    // after its own finished().
    connect(worker, SIGNAL(finished()), thread, SLOT(quit()));
    connect(worker, SIGNAL(finished()), worker, SLOT(deleteLater()));
    connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater()));
    if (setup.beforeStart)
        setup.beforeStart(worker);
    thread->start();
    // The worker deletes itself after finished(), so a caller that keeps this pointer beyond that
    // needs a guarded one.
    return worker;
}

// Blocks its thread until abort() sets scanStopRequested, then closes the port and ends the whole
// process with status 0. abortUpload() does not end this wait, as it sets only the other flag.
void HmxFirmwareUpgradeWorker::startContinuousScan()
{
    scanStopRequested = false;
    while (!scanStopRequested)
        QThread::msleep(100);
    if (serialPort) {
        serialPort->close();
        delete serialPort;
        serialPort = nullptr;
    }
    std::exit(0);
}

void HmxFirmwareUpgradeWorker::abortUpload()
{
    qCDebug(lcWorker) << "Worker asked to abort upload";
    abortRequested = true;
}

void HmxFirmwareUpgradeWorker::setFilename(const QString &name)
{
    filename = name;
}

void HmxFirmwareUpgradeWorker::loadFirmware()
{
    qCDebug(lcWorker) << SourceFile << __LINE__ << "LOADING FW" << filename;
    emit upgradeProgressChanged(0);

    UploadOutcome outcome;
    outcome.firmware = filename.toStdString();
    // The image is read once, before anything else: an unusable file never reaches the device.
    QByteArray image;
    if (!readImage(&image, &outcome)) {
        endRun(outcome);
        return;
    }

    emit phaseChanged(UploadPhase());
    PortInfo target;
    if (m_setup.port) {
        target = *m_setup.port;
    } else if (!scanForPort(&target)) {
        // The request is used up here, so that it does not also stop a later scan by this worker.
        abortRequested = false;
        outcome.kind = UploadOutcome::Kind::Aborted;
        endRun(outcome);
        return;
    }

    const QString path = devicePath(target);
    QElapsedTimer sinceTaken;
    // The clock starts once a port is taken, so the seconds reported leave out the wait for a
    // drone to be plugged in but include opening the port.
    sinceTaken.start();
    outcome.portTaken = true;
    outcome.startedMs = QDateTime::currentMSecsSinceEpoch();
    outcome.port = takenPortOf(target);
    emit validPortFound(target.portName);
    UploadPhase found;
    found.step = UploadPhase::Step::PortFound;
    found.port = target.portName;
    emit phaseChanged(found);
    qCDebug(lcWorker) << "port name:" << target.portName;
    qCDebug(lcWorker) << "friendly name:" << target.friendlyName;
    qCDebug(lcWorker) << "physical name:" << target.physName;
    qCDebug(lcWorker) << "enumerator name:" << target.enumName;
    qCDebug(lcWorker) << "vendor ID:" << target.vendorId;
    qCDebug(lcWorker) << "product ID:" << target.productId;
    qCDebug(lcWorker) << "===================================";

    qCDebug(lcWorker) << "UPLOAD ATTEMPT";

    if (!serialPort) {
        serialPort = new SerialPort;
        qCDebug(lcWorker) << "xxxxxx";
    } else {
        qCDebug(lcWorker) << "ssssss";
    }
    serialPort->close();
    serialPort->setPortName(path);

    if (!serialPort->open()) {
        qCDebug(lcWorker).noquote()
            << QStringLiteral("cannot open %1: %2").arg(path, serialPort->openErrorText());
        outcome.kind = UploadOutcome::Kind::PortUnusable;
        outcome.portProblem.kind = serialPort->openError();
        outcome.portProblem.systemError = serialPort->openErrorText().toStdString();
        // Who holds the port matters only when it is busy, so the lookup is left out for the other
        // kinds.
        if (outcome.portProblem.kind == PortOpenProblem::Kind::Busy)
            outcome.portProblem.holders = portHolders(path).toStdString();
        outcome.seconds = double(sinceTaken.elapsed()) / 1000.0;
        endRun(outcome);
        return;
    }
    serialPort->discardInput();

    qCDebug(lcWorker) << "Starting uploader";
    qCDebug(lcWorker) << image.size();

    int status;
    QString linkError;
    {
        // The block ends the uploader's life before endRun() deletes the serial port it works on.
        // Its failure and link error are therefore copied out before the closing brace.
        Uploader uploader(serialPort, image);
        connect(&uploader, SIGNAL(signal_upgradeProgressChanged(int)), this,
                SIGNAL(upgradeProgressChanged(int)));
        connect(&uploader, &Uploader::signal_phaseChanged, this, &HmxFirmwareUpgradeWorker::phaseChanged);
        status = uploader.upload();
        outcome.failure = uploader.failure();
        linkError = uploader.linkError();
    }
    outcome.seconds = double(sinceTaken.elapsed()) / 1000.0;

    if (status != Uploader::Ok) {
        outcome.kind = UploadOutcome::Kind::DeviceFailed;
        outcome.linkError = linkError.toStdString();
        qCDebug(lcWorker).noquote() << "upload failed:"
                                    << QString::fromStdString(englishSummary(failureWords(outcome)));
        endRun(outcome);
        return;
    }
    outcome.kind = UploadOutcome::Kind::Succeeded;
    endRun(outcome);
}

bool HmxFirmwareUpgradeWorker::readImage(QByteArray *image, UploadOutcome *outcome)
{
    // An image handed in by the front end wins over the file name: the file is not opened, and
    // outcome->file stays as it was.
    if (!m_setup.image.isEmpty()) {
        *image = m_setup.image;
        return true;
    }
    outcome->file = readFirmware(filename, image);
    if (outcome->file.isNone())
        return true;
    outcome->kind = UploadOutcome::Kind::FileUnusable;
    qCDebug(lcWorker).noquote() << "firmware file unusable:"
                                << QString::fromStdString(englishSummary(failureWords(*outcome)));
    return false;
}

bool HmxFirmwareUpgradeWorker::scanForPort(PortInfo *target)
{
    const bool byUser = m_setup.portSource->chosenByUser();
    // Once a pass has found nothing, each change in what the system lists is told, with whether each
    // port qualifies and why: the run log then shows why the drone was not taken.
    QString seen;
    while (!abortRequested) {
        // The sleep comes before the listing, so even a port already present is taken only after
        // 200 ms, and an abort during the sleep is noticed when the pass ends.
        QThread::msleep(ScanIntervalMs);
        const QList<PortInfo> ports = m_setup.portSource->ports();
        const PortInfo *port = chosenPort(ports, byUser);
        // A port found on the first pass is taken without logging the list. Otherwise seen is
        // filled, with "none" when no port is listed, so it is no longer empty and later changes
        // are logged up to the pass that finds the port.
        if (!byUser && (!port || !seen.isEmpty())) {
            const QString now = portsSeenText(ports);
            if (now != seen)
                qCDebug(lcWorker).noquote() << "ports seen:" << now;
            seen = now;
        }
        // The pointer leads into this pass's list, so the port is copied out before the list is
        // destroyed.
        if (port) {
            *target = *port;
            return true;
        }
    }
    return false;
}

// The detour at the end goes through thread(), whose object lives in the creating thread. If that
// thread does not run its event loop, finished() is not emitted, and worker and thread stay alive.
void HmxFirmwareUpgradeWorker::endRun(UploadOutcome outcome)
{
    // Stamped here, in the thread that ran it: the receivers may get to it much later.
    outcome.endedMs = QDateTime::currentMSecsSinceEpoch();
    emit outcomeReady(outcome);
    emit loadFinished(outcome.succeeded());

    // Nothing stays behind per attempt: the port is closed here, in the thread that used it, and
    // finished() takes worker and thread away.
    delete serialPort;
    serialPort = nullptr;
    m_runEnded.store(true, std::memory_order_release);

    // The outcome is still on its way to the receivers in the creating thread, which hold a guarded
    // pointer to the worker and may call abortUpload() until they have it. So finished() waits for that
    // thread to catch up: the call below reaches it after the outcome, and only then comes back here.
    QMetaObject::invokeMethod(
        thread(),
        [this] {
            QMetaObject::invokeMethod(this, &HmxFirmwareUpgradeWorker::finished, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void HmxFirmwareUpgradeWorker::detectBoards() {}

void HmxFirmwareUpgradeWorker::setBoardId(int id)
{
    boardId = id;
}

void HmxFirmwareUpgradeWorker::setAbortOnError(bool abort)
{
    abortOnError = abort;
}

void HmxFirmwareUpgradeWorker::setPort(const QString &port)
{
    // Any text containing "Automatic", with that capital, is kept as an empty name.
    if (port.contains(QLatin1String("Automatic")))
        configuredPort.clear();
    else
        configuredPort = port;
}

void HmxFirmwareUpgradeWorker::abort()
{
    scanStopRequested = true;
    abortRequested = true;
}
