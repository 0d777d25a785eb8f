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
    // Ctrl-C or SIGTERM. While the scan waits it stops the wait; an upload cannot be stopped, so the
    // first interrupt during one only warns and the second gives up on it.
    void interrupt();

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
        Interrupted
    };

    void onListing(const QList<PortInfo> &ports);
    void onProgress(int percent);
    void onLoadFinished(bool success);
    void onWaitExpired();
    void stopWaiting(StopReason reason);
    int exitCodeOfFailure();
    void finishWhenDone();

    Console *m_console;
    QString m_file;
    QString m_port;
    int m_waitMs = -1;
    WorkerRun m_run;
    QTimer m_waitTimer;
    State m_state = State::Waiting;
    StopReason m_stopReason = StopReason::None;
    bool m_scanAnnounced = false;
    bool m_warnedAboutUpload = false;
    int m_exitCode = 0;
};
