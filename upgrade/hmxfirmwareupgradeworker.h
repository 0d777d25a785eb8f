#pragma once

#include "portsource.h"
#include "progressrelay.h"
#include "serialport.h"
#include "uploadphase.h"

#include <QLoggingCategory>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcWorker)

// Why a run ended without success, for front ends that tell the user more than "fail".
struct RunFailure
{
    enum class Kind {
        FileUnusable, // the firmware file cannot be used; nothing was sent
        PortUnusable, // the port cannot be opened; nothing was sent
        Device        // the device did not complete the update
    };
    Kind kind;
    QString message;
    // For PortUnusable: what the system said, so that a front end can advise.
    SerialPort::OpenError portError = SerialPort::OpenError::None;
    // What the user can do about it, when there is more to say than the message (see portadvice.h).
    QString advice{};
    // The step that failed, for records: "firmware file", "opening the port", or the device's step as
    // the message names it ("erase", "block 17 of 64", ...).
    QString step{};

    // What the user can do, in the words of every front end: the advice above, and after a device
    // failure the way to try again. One sentence each.
    QStringList whatToDo() const;
};

class HmxFirmwareUpgradeWorker;

// What a front end may choose for a run beyond the four arguments of startInThread.
struct WorkerSetup
{
    // Where the scan looks for ports; the process default when empty.
    std::shared_ptr<PortSource> portSource;
    // Called in the worker thread, before loadFinished(false), when a run fails for a reason other
    // than an abort.
    std::function<void(const RunFailure &)> onFailure;
    // Called in the creating thread once the worker is in its thread and before that thread starts:
    // connections made here miss none of the run's signals.
    std::function<void(HmxFirmwareUpgradeWorker *)> beforeStart;
    // The firmware to write, read by the front end (which may share one reading between several runs
    // and describe the very bytes sent); when empty the worker reads its file itself.
    QByteArray image;
    // Called in the worker thread with the port the scan took, before it is opened.
    std::function<void(const PortInfo &)> onPortChosen;
};

// Carries one upload attempt in a thread of its own: waits for the flight controller's port, opens it,
// runs the uploader on the firmware file and reports progress and outcome.
class HmxFirmwareUpgradeWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultBoardId = 5;
    static constexpr int ScanIntervalMs = 200;

    HmxFirmwareUpgradeWorker();
    ~HmxFirmwareUpgradeWorker() override;

    static HmxFirmwareUpgradeWorker *startInThread(const QString &filename, const QString &port, int boardId,
                                                   bool abortOnError);
    static HmxFirmwareUpgradeWorker *startInThread(const QString &filename, const QString &port, int boardId,
                                                   bool abortOnError, const WorkerSetup &setup);

    // Reads the whole firmware file; empty when it can be used, else why not ("... is empty"). Front
    // ends that start several runs on one file check it once with this before they begin.
    static QString readFirmwareFile(const QString &filename, QByteArray *image);

    // The port source of runs whose setup names none; the system listing unless replaced.
    static void setDefaultPortSource(std::shared_ptr<PortSource> source);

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
    bool readImage(QByteArray *image);
    bool scanForPort(PortInfo *target);
    void failRun(const RunFailure &failure);
    void endRun();

    std::atomic_bool scanStopRequested{false};
    std::atomic_bool abortRequested{false};
    bool abortOnError = false;
    int boardId = DefaultBoardId;
    QString configuredPort;
    SerialPort *serialPort = nullptr;
    QString filename;

    WorkerSetup m_setup;
};
