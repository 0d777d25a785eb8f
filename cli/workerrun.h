#pragma once

#include "hmxfirmwareupgradeworker.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <memory>

class QThread;

// One upload worker as the terminal follows it: its signals, and the reason for a failure, arrive in
// the thread that started it, in the order the worker gave them.
class WorkerRun : public QObject
{
    Q_OBJECT
public:
    explicit WorkerRun(QObject *parent = nullptr);

    // Starts a worker in a thread of its own writing IMAGE, read from FILE, through the port that source
    // lists.
    void start(const QString &file, const QByteArray &image, std::shared_ptr<PortSource> ports);
    // Stops the scan for a port; an upload that has begun runs to its end.
    void abort();

    // Set before concluded(false) for a run that failed other than by an abort.
    bool hasFailure() const { return m_hasFailure; }
    const RunFailure &failure() const { return m_failure; }
    // The port the worker took, once it has taken one, and the time since it took it: how long the
    // upload through it has taken.
    bool hasPort() const { return m_hasPort; }
    const PortInfo &port() const { return m_port; }
    qint64 msSincePortTaken() const { return m_portTaken.elapsed(); }
    // The worker's thread has ended: nothing of the run is left.
    bool threadDone() const { return m_threadDone; }

signals:
    void progressChanged(int percent);
    void concluded(bool success);
    void threadFinished();

private:
    QPointer<HmxFirmwareUpgradeWorker> m_worker;
    bool m_hasFailure = false;
    RunFailure m_failure{RunFailure::Kind::Device, QString()};
    bool m_threadDone = false;
    bool m_hasPort = false;
    PortInfo m_port;
    QElapsedTimer m_portTaken;
};
