#include "uploadsession.h"

#include "exitcode.h"
#include "failurewords.h"
#include "firmwarefile.h"
#include "hmxfirmwareupgradeworker.h"
#include "portsource.h"
#include "progressrelay.h"
#include "sessionview.h"
#include "systemnames.h"
#include "uploadrecord.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace {

// A port as the system knows it, so that a second name for one (a link) is no new port.
QString canonicalPort(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// A port the rule does not take, and why, as messages name it.
QString notTakenReason(const PortInfo &port)
{
    QString text = QStringLiteral("%1 \"%2\"").arg(port.portName, port.friendlyName);
    if (port.vendorId != 0 || port.productId != 0)
        text += QStringLiteral(" (%1)").arg(usbIdText(port));
    if (qualification(port) == portrule::Qualification::Debugger)
        return text + QStringLiteral(": a debugger's port");
    return text + QStringLiteral(": neither \"%1\" in its name nor USB id %2")
                      .arg(nameMarkText(), flightControllerIdsText());
}

} // namespace

UploadSession::UploadSession(SessionView *view, std::shared_ptr<PortSource> ports, QObject *parent)
    : QObject(parent), m_view(view), m_ports(std::move(ports))
{
    connect(&m_scanTimer, &QTimer::timeout, this, &UploadSession::scan);
    // A device event comes before the system has set the device up for listing (its name, its ids): the
    // look it asks for is a little later, and one more follows for a device set up slowly (where no udev
    // tells when it is done), before the timed listing would find it.
    m_eventScan.setSingleShot(true);
    m_eventScan.setInterval(EventScanDelayMs);
    connect(&m_eventScan, &QTimer::timeout, this, &UploadSession::scan);
    m_eventRecheck.setSingleShot(true);
    m_eventRecheck.setInterval(EventRecheckMs);
    connect(&m_eventRecheck, &QTimer::timeout, this, &UploadSession::scan);
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &UploadSession::onWaitExpired);
}

UploadSession::~UploadSession()
{
    if (m_listening)
        m_ports->setChangeListener({});
}

void UploadSession::start(const SessionPlan &plan)
{
    m_plan = plan;
    m_settle = SettleRule(plan.mode == SessionPlan::Mode::Station ? plan.settleMs : 0);
    m_sinceStart.start();

    // One look at the file for all: a file that cannot be used stops the run before any port is opened,
    // and every upload sends, and every record describes, these very bytes.
    m_firmwareState = FileState::of(plan.file);
    UploadOutcome unusable;
    unusable.kind = UploadOutcome::Kind::FileUnusable;
    // Bytes of the name that are not UTF-8 are shown as the other messages show them.
    unusable.firmware = withBytesShown(plan.file).toStdString();
    if (plan.image.isEmpty())
        unusable.file = readFirmware(plan.file, &m_image);
    else
        m_image = plan.image;
    if (!unusable.file.isNone()) {
        const FailureWords words = failureWords(unusable);
        m_view->error(QString::fromStdString(english(words.reason)));
        m_view->error(QString::fromStdString(english(words.nextStep)));
        conclude(ExitCode::Usage, false);
        return;
    }
    // The firmware and the record named the wrong way round: the drones would get the text.
    if (beginsLikeRecord(m_image)) {
        m_view->error(
            QStringLiteral("%1 is a record of uploads, not a firmware image; are the firmware file and "
                           "--record the wrong way round?")
                .arg(plan.file));
        conclude(ExitCode::Usage, false);
        return;
    }
    m_view->setFirmware(plan.file, m_image);

    // The named ports as the system lists them, from one listing for all (a listing costs milliseconds).
    // A station looks at its named ports as they come, and leaves a debugger's alone then.
    QList<PortInfo> namedPorts;
    if (!plan.ports.isEmpty() && plan.mode != SessionPlan::Mode::Station) {
        const QList<PortInfo> listed = m_ports->ports();
        for (const QString &name : plan.ports) {
            const QString path = resolvePortPath(name);
            namedPorts << listedPort(path, listed).value_or(unlistedPort(path));
        }
    }

    // The bootloader's commands sent to a debugger's port go into the debugger, and its failure would
    // then blame the drone's cable: refused before anything is sent, unless the user insists.
    for (const PortInfo &port : namedPorts) {
        const QString refusal = refusedAsDebugger(port);
        if (!refusal.isEmpty()) {
            m_view->error(refusal);
            conclude(ExitCode::Usage, false);
            return;
        }
    }

    // A station watches its named ports for its whole run: another station on them would race it for
    // every drone.
    if (plan.mode == SessionPlan::Mode::Station) {
        for (const QString &name : plan.ports) {
            qint64 holder = 0;
            if (!m_claims.claim(resolvePortPath(name), &holder)) {
                m_view->error(
                    QStringLiteral("%1 is watched by another station (%2); stop that station first, "
                                   "or give this one other ports")
                        .arg(name, holder > 0 ? QStringLiteral("pid %1").arg(holder)
                                              : QStringLiteral("its process is unknown")));
                conclude(ExitCode::NoDevice, false);
                return;
            }
        }
    }

    if (!plan.ports.isEmpty() && plan.mode != SessionPlan::Mode::Station) {
        // Named ports are written to at once; one that is not there says so in its outcome. A port named
        // twice, in whatever form, is written once.
        QSet<QString> named;
        for (const PortInfo &port : namedPorts) {
            const QString identity = identityOf(devicePath(port));
            if (!named.contains(identity)) {
                named.insert(identity);
                startUpload(port, identity);
            }
        }
        return;
    }

    for (const QString &held : plan.heldPorts) {
        m_taken.insert(portKey(held), nullptr);
        m_plugOf.insert(portKey(held), plugIdentity(held));
    }
    m_watching = true;
    switch (plan.mode) {
    case SessionPlan::Mode::One:
        scan();
        if (!m_uploads.empty())
            return;
        if (plan.waitMs == 0) {
            m_view->error(
                QStringLiteral("no flight controller present (no %1); connect the drone's USB cable, "
                               "give --wait SECONDS to wait for it, or name its port with --port")
                    .arg(qualifyingPortText()));
            concludeNoneFound();
            return;
        }
        m_view->info(
            QStringLiteral("Waiting for the flight controller (a %1)... connect the drone's USB cable")
                .arg(qualifyingPortText()));
        startTellingNotTaken();
        break;
    case SessionPlan::Mode::All:
        if (plan.waitMs > 0)
            m_view->info(QStringLiteral("Taking every flight controller that appears within %1 s (a %2)")
                             .arg(plan.waitMs / 1000.0)
                             .arg(qualifyingPortText()));
        // Those present are taken in any case; only with a wait are those that appear later.
        scan();
        m_watching = plan.waitMs > 0;
        if (!m_watching && m_uploads.empty()) {
            m_view->error(QStringLiteral("no flight controller present (no %1); connect the drones' USB "
                                         "cables, give --wait SECONDS to wait for them, or name their ports "
                                         "with --port")
                              .arg(qualifyingPortText()));
            concludeNoneFound();
            return;
        }
        if (m_watching)
            startTellingNotTaken();
        break;
    case SessionPlan::Mode::Station:
        m_view->info(plan.ports.isEmpty()
                         ? QStringLiteral("Station: writing %1 to every flight controller plugged in (a %2); "
                                          "Ctrl-C stops")
                               .arg(plan.file, qualifyingPortText())
                         : QStringLiteral("Station: writing %1 to %2 whenever a drone is plugged in there; "
                                          "Ctrl-C stops")
                               .arg(plan.file, plan.ports.join(QStringLiteral(", "))));
        scan();
        startTellingNotTaken();
        break;
    }
    if (m_watching) {
        // A source that announces its changes tells all of them; the system's events are about another
        // listing.
        if (m_ports->changes() != PortSource::Changes::Announced) {
            m_portEvents = std::make_unique<PortWatcher>();
            connect(m_portEvents.get(), &PortWatcher::portsChanged, this, &UploadSession::onPortsChanged);
        } else {
            // Queued: the look comes after the source is done changing, and a source may outlive us.
            m_listening = true;
            m_ports->setChangeListener([self = QPointer<UploadSession>(this)] {
                if (self)
                    QMetaObject::invokeMethod(self.data(), &UploadSession::onPortsChanged,
                                              Qt::QueuedConnection);
            });
        }
        m_scanTimer.start(changesAreTold() ? HmxFirmwareUpgradeWorker::SafetyNetScanMs
                                           : HmxFirmwareUpgradeWorker::ScanIntervalMs);
        if (plan.waitMs > 0)
            m_waitTimer.start(plan.waitMs);
    }
}

bool UploadSession::changesAreTold() const
{
    // Named ports may be a pseudo-terminal or a link that no device event tells of.
    if (!m_plan.ports.isEmpty())
        return false;
    switch (m_ports->changes()) {
    case PortSource::Changes::Announced:
        return true;
    case PortSource::Changes::SystemDevices:
        return m_portEvents && m_portEvents->isWatching();
    case PortSource::Changes::Unannounced:
        break;
    }
    return false;
}

void UploadSession::onPortsChanged()
{
    if (!m_watching)
        return;
    m_eventScan.start();
    m_eventRecheck.start();
}

QString UploadSession::refusedAsDebugger(const PortInfo &port) const
{
    if (m_plan.force || qualification(port) != portrule::Qualification::Debugger)
        return QString();
    return QStringLiteral(
               "%1 is a debugger's port (\"%2\", USB id %3), not the flight controller's: the "
               "bootloader's commands would go into the debugger. Name the flight controller's port "
               "(vpod-upload --list-ports shows it), or give --force to write to this port anyway")
        .arg(devicePath(port), port.friendlyName, usbIdText(port));
}

QString UploadSession::portKey(const QString &path) const
{
    // A station goes by the names the ports are listed under: a link that outlives its device (a
    // drone unplugged from /dev/serial/by-id) must not turn into a new port.
    return m_plan.mode == SessionPlan::Mode::Station ? path : canonicalPort(path);
}

QString UploadSession::identityOf(const QString &path) const
{
    const QString identity = portIdentity(path);
    return identity.isEmpty() ? QStringLiteral("name:") + portKey(path) : identity;
}

QList<PortInfo> UploadSession::presentPorts()
{
    const QList<PortInfo> listed = m_ports->ports();
    if (m_plan.ports.isEmpty()) {
        QList<PortInfo> notTaken;
        for (const PortInfo &port : listed) {
            if (!port.portName.isEmpty() && !isFlightControllerPort(port))
                notTaken << port;
        }
        noteNotTaken(notTaken);
        return flightControllerPorts(listed);
    }
    // A named port is plugged in while the system lists it, or while its device file is there (a
    // simulator's, or a port the listing does not know).
    QList<PortInfo> present;
    for (const QString &name : m_plan.ports) {
        const QString path = resolvePortPath(name);
        if (const std::optional<PortInfo> port = listedPort(path, listed)) {
            // A debugger plugged in where a station waits for drones is left alone, and said once.
            const QString refusal = refusedAsDebugger(*port);
            if (refusal.isEmpty())
                present << *port;
            else if (!m_toldRefused.contains(path)) {
                m_toldRefused.insert(path);
                m_view->error(refusal);
            }
        } else if (QFileInfo::exists(path))
            present << unlistedPort(path);
    }
    return present;
}

void UploadSession::noteNotTaken(const QList<PortInfo> &ports)
{
    QStringList texts;
    for (const PortInfo &port : ports)
        texts << notTakenReason(port);
    if (texts == m_notTaken)
        return;
    m_notTaken = texts;
    m_view->portsNotTaken(ports);
    if (m_tellingNotTaken)
        tellNotTaken();
}

void UploadSession::startTellingNotTaken()
{
    m_tellingNotTaken = true;
    tellNotTaken();
}

void UploadSession::tellNotTaken()
{
    if (!m_notTaken.isEmpty())
        m_view->info(QStringLiteral("Seen, not taken: %1").arg(m_notTaken.join(QStringLiteral("; "))));
}

void UploadSession::concludeNoneFound()
{
    if (!m_notTaken.isEmpty())
        m_view->error(QStringLiteral("seen, not taken: %1").arg(m_notTaken.join(QStringLiteral("; "))));
    conclude(ExitCode::NoDevice, false);
}

void UploadSession::scan()
{
    if (m_done || !m_watching)
        return;
    if (m_plan.mode == SessionPlan::Mode::Station)
        watchFirmware();
    const QList<PortInfo> present = presentPorts();

    // In a station a port that has gone is free again: when it comes back it is another drone. So is a
    // port whose device is another plug-in than the one taken, however briefly it was gone (a jig that
    // swaps drones faster than one scan). An upload that runs on it fails by itself; it frees the port
    // once its outcome is known. A held port (SessionPlan::heldPorts) goes free the same way.
    if (m_plan.mode == SessionPlan::Mode::Station || !m_plan.heldPorts.isEmpty()) {
        QHash<QString, QString> presentPlugs;
        for (const PortInfo &port : present)
            presentPlugs.insert(portKey(devicePath(port)), plugIdentity(devicePath(port)));
        for (auto it = m_taken.begin(); it != m_taken.end();) {
            // A device that cannot be looked at this moment is not taken for another one.
            const auto plug = presentPlugs.constFind(it.key());
            if (plug != presentPlugs.constEnd() && (plug->isEmpty() || *plug == m_plugOf.value(it.key()))) {
                ++it;
                continue;
            }
            Upload *upload = it.value();
            if (upload && !upload->concluded) {
                upload->vanished = true;
                ++it;
            } else {
                m_plugOf.remove(it.key());
                if (m_plan.ports.isEmpty())
                    m_claims.release(it.key());
                it = m_taken.erase(it);
            }
        }
    }

    // One device may be reached by several names (the device file, a link to it in /dev/serial/by-id):
    // it is written once, through the first of them, and held by all of them while one is taken.
    QStringList identities;
    QSet<QString> busy;
    for (const PortInfo &port : present) {
        const QString path = devicePath(port);
        identities << identityOf(path);
        if (m_taken.contains(portKey(path)))
            busy.insert(identities.last());
    }

    for (int i = 0; i < present.size(); ++i) {
        const PortInfo &port = present[i];
        if (busy.contains(identities[i]))
            continue;
        busy.insert(identities[i]);
        if (!claimed(port))
            continue;
        if (holdBack(port, portKey(devicePath(port)), identities[i]))
            continue;
        if (single()) {
            stopWatching();
            m_view->info(QStringLiteral("Found the flight controller: %1").arg(port.friendlyName));
        }
        startUpload(port, identities[i]);
        if (single())
            return;
    }
}

bool UploadSession::claimed(const PortInfo &port)
{
    // A station with --port has claimed its ports at the start; one without claims each port it takes.
    if (m_plan.mode != SessionPlan::Mode::Station || !m_plan.ports.isEmpty())
        return true;
    const QString path = devicePath(port);
    qint64 holder = 0;
    if (m_claims.claim(portKey(path), &holder)) {
        m_toldClaimed.remove(path);
        return true;
    }
    if (!m_toldClaimed.contains(path)) {
        m_toldClaimed.insert(path);
        m_view->info(QStringLiteral("%1 is left to another station (%2)")
                         .arg(path, holder > 0 ? QStringLiteral("pid %1").arg(holder)
                                               : QStringLiteral("its process is unknown")));
    }
    return false;
}

bool UploadSession::holdBack(const PortInfo &port, const QString &key, const QString &identity)
{
    qint64 sinceMs = 0;
    if (!m_settle.holdsBack(key, identity, port.serialNumber, m_sinceStart.elapsed(), &sinceMs))
        return false;
    // Held like a drone left plugged in: the next one is what comes after it is pulled out. Shown and
    // recorded, so that a second drone with the same serial number is never skipped unseen.
    m_taken.insert(key, nullptr);
    m_plugOf.insert(key, plugIdentity(devicePath(port)));
    PortResult held;
    held.port = devicePath(port);
    held.portInfo = port;
    held.outcome = PortResult::Outcome::HeldBack;
    held.heldBackReason =
        QStringLiteral(
            "came back %1 s after the drone with this serial number was written through this port, "
            "within --settle %2 s: taken for that drone restarting with its new firmware, and not "
            "written. If it is another drone, pull it out and plug it in again after %2 s")
            .arg(double(sinceMs) / 1000.0, 0, 'f', 1)
            .arg(m_settle.settleMs() / 1000.0);
    if (!m_view->uploadEnded(held))
        stopForUnkeptRecord();
    return true;
}

void UploadSession::watchFirmware()
{
    if (m_toldFirmwareChanged)
        return;
    const FileState now = FileState::of(m_plan.file);
    if (now == m_firmwareState)
        return;
    m_toldFirmwareChanged = true;
    m_view->error(
        QStringLiteral("the firmware file %1 %2 since the station started; it goes on writing the %3 "
                       "bytes read then (SHA-256 %4); restart the station to write the file as it is now")
            .arg(m_plan.file,
                 now.exists ? QStringLiteral("has changed") : QStringLiteral("has been removed or renamed"))
            .arg(m_image.size())
            .arg(QString::fromLatin1(QCryptographicHash::hash(m_image, QCryptographicHash::Sha256).toHex())));
}

void UploadSession::startUpload(const PortInfo &port, const QString &identity)
{
    if (m_done)
        return;
    const QString path = devicePath(port);
    m_uploads.push_back(std::make_unique<Upload>());
    Upload *upload = m_uploads.back().get();
    upload->key = portKey(path);
    upload->identity = identity;
    upload->result.port = path;
    upload->result.portInfo = port;
    m_taken.insert(upload->key, upload);
    if (m_plan.mode == SessionPlan::Mode::Station)
        m_plugOf.insert(upload->key, plugIdentity(path));
    m_view->uploadStarted(path);
    // Beyond the open files the process may have, an upload waits for another to end: run out of them,
    // the process would be ended before any table or record.
    upload->waiting = true;
    if (!roomForOneMore()) {
        m_waiting << upload;
        return;
    }
    launch(upload);
}

int UploadSession::launchedCount() const
{
    return int(std::count_if(m_uploads.begin(), m_uploads.end(), [](const std::unique_ptr<Upload> &upload) {
        return !upload->waiting && !upload->threadDone;
    }));
}

bool UploadSession::roomForOneMore()
{
    const int launched = launchedCount();
    if (launched == 0) {
        m_uploadsAtOnce = DescriptorBudget::uploadsAtOnce();
        return true;
    }
    return launched < m_uploadsAtOnce;
}

void UploadSession::launchWaiting()
{
    while (!m_waiting.isEmpty() && !m_done && roomForOneMore())
        launch(m_waiting.takeFirst());
}

void UploadSession::launch(Upload *upload)
{
    upload->waiting = false;
    WorkerSetup setup;
    // The worker takes this very port, as the listing showed it or as it was named: it looks for none.
    setup.port = upload->result.portInfo;
    setup.image = m_image;
    // Connected before the thread starts: a run that fails at once reports before startInThread returns.
    setup.beforeStart = [this, upload](HmxFirmwareUpgradeWorker *worker) {
        upload->worker = worker;
        ProgressRelay *relay = ProgressRelay::follow(worker);
        connect(relay, &ProgressRelay::progressChanged, this, [this, upload](int percent) {
            if (!upload->concluded && !m_done) {
                upload->percent = percent;
                m_view->progress(upload->result.port, percent);
            }
        });
        connect(relay, &ProgressRelay::phaseChanged, this,
                [this, upload](int step, int written, int blocks, const QString &port) {
                    if (!upload->concluded && !m_done)
                        m_view->phase(upload->result.port,
                                      UploadPhase::fromParts(step, written, blocks, port));
                });
        connect(worker, &HmxFirmwareUpgradeWorker::outcomeReady, this,
                [this, upload](const UploadOutcome &ended) { onConcluded(upload, ended); });
        connect(worker->thread(), &QThread::finished, this, [this, upload] {
            upload->threadDone = true;
            onThreadFinished(upload);
        });
    };
    upload->clock.start();
    HmxFirmwareUpgradeWorker::startInThread(m_plan.file, QString(""), 0, false, setup);
}

void UploadSession::onConcluded(Upload *upload, const UploadOutcome &ended)
{
    if (m_done)
        return;
    upload->concluded = true;
    PortResult &result = upload->result;
    result.outcome = ended.succeeded() ? PortResult::Outcome::Succeeded : PortResult::Outcome::Failed;
    result.ended = ended;
    result.seconds = ended.portTaken ? ended.seconds : secondsOf(*upload);
    if (!ended.succeeded() && m_plan.mode == SessionPlan::Mode::Station)
        m_failures << result;
    if (ended.succeeded() && m_plan.mode == SessionPlan::Mode::Station &&
        !m_settle.written(upload->key, upload->identity, result.portInfo.serialNumber,
                          m_sinceStart.elapsed()) &&
        m_plan.settleMs > 0 && !m_toldSerialsNotUnique) {
        m_toldSerialsNotUnique = true;
        m_view->error(
            QStringLiteral("serial number %1 has been written twice: these drones' USB serial numbers "
                           "are not unique, so from now on a drone that comes back within --settle is "
                           "written, not held back")
                .arg(result.portInfo.serialNumber));
    }

    if (!m_view->uploadEnded(result))
        stopForUnkeptRecord();
    if (upload->vanished && m_taken.value(upload->key) == upload) {
        m_taken.remove(upload->key);
        m_plugOf.remove(upload->key);
        if (m_plan.mode == SessionPlan::Mode::Station && m_plan.ports.isEmpty())
            m_claims.release(upload->key);
    }
    finishWhenDone();
}

void UploadSession::stopForUnkeptRecord()
{
    if (m_recordFailed)
        return;
    m_recordFailed = true;
    if (m_watching) {
        stopWatching();
        m_view->error(
            QStringLiteral("no more flight controllers are taken, as their uploads could not be recorded"));
    }
}

void UploadSession::onThreadFinished(Upload *upload)
{
    // A station keeps no more of a finished upload than its port while the drone stays plugged in.
    if (m_plan.mode == SessionPlan::Mode::Station && upload->concluded && !m_done) {
        if (m_taken.value(upload->key) == upload)
            m_taken.insert(upload->key, nullptr);
        m_uploads.erase(
            std::find_if(m_uploads.begin(), m_uploads.end(),
                         [upload](const std::unique_ptr<Upload> &u) { return u.get() == upload; }));
    }
    launchWaiting();
    finishWhenDone();
}

double UploadSession::secondsOf(const Upload &upload)
{
    // The worker takes the port it is given as it starts; one that never started took no time.
    return upload.clock.isValid() ? double(upload.clock.elapsed()) / 1000.0 : 0.0;
}

void UploadSession::onWaitExpired()
{
    stopWatching();
    if (!m_uploads.empty()) {
        finishWhenDone();
        return;
    }
    m_view->error(
        single() ? QStringLiteral("no flight controller appeared within %1 s (no %2); connect the drone's "
                                  "USB cable or name its port with --port")
                       .arg(m_plan.waitMs / 1000.0)
                       .arg(qualifyingPortText())
                 : QStringLiteral("no flight controller appeared within %1 s (no %2); connect the drones' "
                                  "USB cables or name their ports with --port")
                       .arg(m_plan.waitMs / 1000.0)
                       .arg(qualifyingPortText()));
    concludeNoneFound();
}

void UploadSession::stopWatching()
{
    m_watching = false;
    m_scanTimer.stop();
    m_eventScan.stop();
    m_eventRecheck.stop();
    m_portEvents.reset();
    if (m_listening)
        m_ports->setChangeListener({});
    m_listening = false;
    m_waitTimer.stop();
}

int UploadSession::runningCount() const
{
    return int(std::count_if(m_uploads.begin(), m_uploads.end(),
                             [](const std::unique_ptr<Upload> &upload) { return !upload->concluded; }));
}

bool UploadSession::threadsDone() const
{
    return std::all_of(m_uploads.begin(), m_uploads.end(),
                       [](const std::unique_ptr<Upload> &upload) { return upload->threadDone; });
}

bool UploadSession::anyUploadBegun() const
{
    // A station forgets finished uploads; it has begun as soon as it watches.
    return !m_uploads.empty() || m_plan.mode == SessionPlan::Mode::Station;
}

void UploadSession::interrupt()
{
    if (m_done)
        return;
    stopWatching();
    const int running = runningCount();
    if (running == 0) {
        if (!anyUploadBegun()) {
            m_view->error(
                single()
                    ? QStringLiteral("interrupted while waiting for the flight controller; nothing was sent")
                    : QStringLiteral("interrupted while waiting for flight controllers; nothing was sent"));
            conclude(ExitCode::Interrupted, false);
        } else {
            finishWhenDone();
        }
        return;
    }
    if (!m_warnedAboutUploads) {
        m_warnedAboutUploads = true;
        if (single())
            m_view->error(QStringLiteral("an upload is running; interrupting now leaves the device in its "
                                         "bootloader; press Ctrl-C again to quit"));
        else
            m_view->error(QStringLiteral("%1%2 upload(s) running; interrupting now leaves those flight "
                                         "controllers in their bootloader; press Ctrl-C again to quit")
                              .arg(m_plan.mode == SessionPlan::Mode::Station
                                       ? QStringLiteral("no more flight controllers are taken; ")
                                       : QString())
                              .arg(running));
        return;
    }
    abandonRunning();
    m_view->error(
        single() ? QStringLiteral("upload abandoned; the device stays in its bootloader")
                 : QStringLiteral("uploads abandoned; those flight controllers stay in their bootloader"));
    conclude(ExitCode::Interrupted, true);
}

void UploadSession::terminate(int signalNumber)
{
    // Left alone once every upload has its outcome and nothing more is taken: the threads end at once.
    if (m_done || (!m_watching && anyUploadBegun() && runningCount() == 0))
        return;
    stopWatching();
    const QString name = ExitCode::signalName(signalNumber);
    const int running = runningCount();
    if (!anyUploadBegun()) {
        m_view->error(
            single() ? QStringLiteral("ended by %1 while waiting for the flight controller; nothing was "
                                      "sent")
                           .arg(name)
                     : QStringLiteral("ended by %1 while waiting for flight controllers; nothing was sent")
                           .arg(name));
    } else if (running > 0 && single()) {
        const Upload &upload = *m_uploads.front();
        m_view->error(
            QStringLiteral("%1: upload ended by %2 at %3 %; the device stays in its bootloader; run the "
                           "update again")
                .arg(upload.result.port, name)
                .arg(std::max(upload.percent, 0)));
    } else if (running > 0) {
        m_view->error(
            QStringLiteral("ended by %1; %2 upload(s) abandoned, those flight controllers stay in their "
                           "bootloader; run the update again for them")
                .arg(name)
                .arg(running));
    }
    abandonRunning();
    conclude(ExitCode::ofSignal(signalNumber), !threadsDone());
}

void UploadSession::abandon()
{
    if (m_done)
        return;
    stopWatching();
    abandonRunning();
    conclude(ExitCode::Interrupted, !threadsDone());
}

void UploadSession::abandonRunning()
{
    QList<PortResult> abandoned;
    for (const auto &upload : m_uploads) {
        if (!upload->concluded) {
            // One that waited for room never started: nothing of it is left to wait for.
            if (upload->waiting)
                upload->threadDone = true;
            upload->concluded = true;
            upload->result.outcome = PortResult::Outcome::Abandoned;
            upload->result.seconds = secondsOf(*upload);
            abandoned << upload->result;
        }
    }
    m_waiting.clear();
    m_view->uploadsAbandoned(abandoned);
}

QList<PortResult> UploadSession::results() const
{
    QList<PortResult> list;
    for (const auto &upload : m_uploads)
        list << upload->result;
    return list;
}

int UploadSession::exitCode() const
{
    // A station ends when it is stopped: that alone is no failure, and what failed on the way says it.
    int code = m_plan.mode == SessionPlan::Mode::Station
                   ? (m_failures.isEmpty() ? ExitCode::Success : exitCodeOfResults(m_failures))
                   : exitCodeOfResults(results());
    if (code == ExitCode::Success && m_recordFailed)
        code = ExitCode::DeviceFailed;
    return code;
}

void UploadSession::finishWhenDone()
{
    // Every worker's thread ends shortly after its outcome; waiting for them lets the process end cleanly.
    if (m_done || m_watching || runningCount() > 0 || !threadsDone())
        return;
    conclude(exitCode(), false);
}

void UploadSession::conclude(int exitCode, bool workersRunning)
{
    m_done = true;
    stopWatching();
    // Nothing more is taken: the ports are another station's to take.
    m_claims.releaseAll();
    m_view->close(results());
    // Queued: the first outcome may come before the event loop runs, which would miss an exit asked now.
    QMetaObject::invokeMethod(
        this, [this, exitCode, workersRunning] { emit finished(exitCode, workersRunning); },
        Qt::QueuedConnection);
}
