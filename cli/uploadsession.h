#pragma once

#include "portinfo.h"
#include "workerrun.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class Console;

// Follows one upload worker from the start to its outcome, tells the user what happens and turns the
// outcome into an exit status.
class UploadSession : public QObject
{
    Q_OBJECT
public:
    explicit UploadSession(Console *console, QObject *parent = nullptr);

    // An empty port waits for the flight controller's port; a negative waitMs waits until interrupted.
    void start(const QString &file, const QString &port, int waitMs);

public slots:
    // Ctrl-C. While the scan waits it stops the wait; an upload cannot be stopped, so the first
    // interrupt during one only warns and the second gives up on it.
    void interrupt();
    // SIGTERM or SIGHUP: the process ends now, with the status 128 + the signal's number. A wait is
    // stopped; an upload is given up on. Once the outcome is known it stands.
    void terminate(int signalNumber);

signals:
    // workerRunning: the worker is still writing to the device and cannot be waited for; the process
    // has to end without the usual clean-up.
    void finished(int exitCode, bool workerRunning);

private:
    enum class State
    {
        Waiting,
        Uploading,
        Concluded
    };
    enum class StopReason
    {
        None,
        TimedOut,
        Interrupted,
        Terminated
    };

    void onListing(const QList<PortInfo> &ports);
    void onProgress(int percent);
    void onLoadFinished(bool success);
    void onWaitExpired();
    void stopWaiting(StopReason reason);
    // Said when a wait stopped by the user has ended; the exit status that goes with it.
    int reportStoppedWait();
    int exitCodeOfFailure();
    void finishWhenDone();

    Console *m_console;
    QString m_file;
    QString m_port;
    int m_waitMs = -1;
    QString m_devicePath; // of the port being written to
    int m_percent = 0;
    WorkerRun m_run;
    QTimer m_waitTimer;
    State m_state = State::Waiting;
    StopReason m_stopReason = StopReason::None;
    bool m_scanAnnounced = false;
    bool m_portsSeen = false;   // the scan has looked at the present ports once
    bool m_waitExpired = false; // before the scan's first look
    int m_signal = 0;           // for StopReason::Terminated
    bool m_warnedAboutUpload = false;
    int m_exitCode = 0;
};
