#pragma once

#include "hmxfirmwareupgradeworker.h"
#include "portinfo.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class Console;
class QThread;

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
    void onFailure(const RunFailure &failure);
    void onProgress(int percent);
    void onLoadFinished(bool success);
    void onWaitExpired();
    void onThreadFinished();
    void stopWaiting(StopReason reason);
    int exitCodeOfFailure();
    void finishWhenDone();

    Console *m_console;
    QString m_file;
    QString m_port;
    int m_waitMs = -1;
    QPointer<HmxFirmwareUpgradeWorker> m_worker;
    QPointer<QThread> m_thread;
    QTimer m_waitTimer;
    State m_state = State::Waiting;
    StopReason m_stopReason = StopReason::None;
    bool m_scanAnnounced = false;
    bool m_warnedAboutUpload = false;
    bool m_hasFailure = false;
    RunFailure m_failure{RunFailure::Kind::Device, QString()};
    int m_exitCode = 0;
    bool m_threadDone = false;
};
