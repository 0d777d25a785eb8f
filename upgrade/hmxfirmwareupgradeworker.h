#pragma once

#include "portsource.h"
#include "progressrelay.h"
#include "serialport.h"
#include "uploadoutcome.h"
#include "uploadphase.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcWorker)

class HmxFirmwareUpgradeWorker;

// The port as an outcome names it: opened by devicePath(port).
TakenPort takenPortOf(const PortInfo &port);

// What a front end may choose for a run beyond the four arguments of startInThread.
struct WorkerSetup
{
    // Where the scan looks for ports; the process default when empty.
    std::shared_ptr<PortSource> portSource;
    // The port to write, when the front end has listed it already: the run takes it at once, without a
    // look at the ports of its own.
    std::optional<PortInfo> port;
    // Called in the creating thread once the worker is in its thread and before that thread starts:
    // connections made here miss none of the run's signals.
    std::function<void(HmxFirmwareUpgradeWorker *)> beforeStart;
    // The firmware to write, read by the front end (which may share one reading between several runs
    // and describe the very bytes sent); when empty the worker reads its file itself.
    QByteArray image;
};

// Carries one upload attempt in a thread of its own: waits for the flight controller's port, opens it,
// runs the uploader on the firmware file and reports progress and outcome.
//
// Both desktop front ends run it through UploadSession, which watches the ports itself and hands each
// run its port (WorkerSetup::port): they use startInThread(), abortUpload(), upgradeProgressChanged and
// phaseChanged (through a ProgressRelay) and outcomeReady, nothing else. The rest stays as the worker's
// interface has always been, members, signals and their order, for what drives a worker directly (its
// tests, an embedding program): the worker's own port scan (a run without WorkerSetup::port, with
// portSource), validPortFound, loadFinished, the status and detection signals that it never emits
// (detectionStatusChanged, upgradeStatusChanged, detectFinished), startContinuousScan() and the setters.
class HmxFirmwareUpgradeWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultBoardId = 5;
    // How often ports are listed when nothing tells of their changes: a drone plugged in is seen within
    // this.
    static constexpr int ScanIntervalMs = 200;
    // How often a session that is told of changes (the system's device events, see PortSource::Changes)
    // lists the ports all the same: a safety net for an event lost or a device set up late, slow enough
    // that an idle station costs next to nothing.
    static constexpr int SafetyNetScanMs = 5000;

    HmxFirmwareUpgradeWorker();
    ~HmxFirmwareUpgradeWorker() override;

    static HmxFirmwareUpgradeWorker *startInThread(const QString &filename, const QString &port, int boardId,
                                                   bool abortOnError);
    static HmxFirmwareUpgradeWorker *startInThread(const QString &filename, const QString &port, int boardId,
                                                   bool abortOnError, const WorkerSetup &setup);

    // The port source of runs whose setup names none; the system listing unless replaced.
    static void setDefaultPortSource(std::shared_ptr<PortSource> source);
    static std::shared_ptr<PortSource> defaultPortSource();

    QString configuredPortName() const { return configuredPort; }
    int configuredBoardId() const { return boardId; }
    bool abortsOnError() const { return abortOnError; }
    QString firmwareFile() const { return filename; }

signals:
    void detectionStatusChanged(const QString &status);
    void upgradeStatusChanged(const QString &status);
    // For every block written, so mostly the same percent again: a front end in another thread follows
    // it through a ProgressRelay, which hands each value over once.
    void upgradeProgressChanged(int percent);
    void validPortFound(const QString &portName);
    void loadFinished(bool success);
    void detectFinished(bool success, int board_id, const QString &boardName, const QString &bootLoader);
    void finished();
    // How the run ended, all of it, once: queued to the front end just before loadFinished(bool).
    void outcomeReady(const UploadOutcome &outcome);
    // Waiting, then the port found, then the uploader's phases; a front end in another thread follows
    // it through a ProgressRelay. How the run ended is loadFinished's.
    void phaseChanged(const UploadPhase &phase);

public slots:
    void startContinuousScan();
    void abortUpload();
    void setFilename(const QString &filename);
    void loadFirmware();
    void detectBoards();
    void setBoardId(int id);
    void setAbortOnError(bool abort);
    void setPort(const QString &port);
    void abort();

private:
    bool readImage(QByteArray *image, UploadOutcome *outcome);
    bool scanForPort(PortInfo *target);
    void endRun(UploadOutcome outcome);

    std::atomic_bool scanStopRequested{false};
    std::atomic_bool abortRequested{false};
    bool abortOnError = false;
    int boardId = DefaultBoardId;
    QString configuredPort;
    SerialPort *serialPort = nullptr;
    QString filename;

    WorkerSetup m_setup;
    // Set once a run has let its port go. A worker whose thread is over may be deleted from another
    // thread (the window does so as it goes); Qt's own hand-over is invisible to the thread sanitizer,
    // this one is not.
    std::atomic_bool m_runEnded{false};
};

Q_DECLARE_METATYPE(UploadOutcome)
