#pragma once

#include "hmxfirmwareupgradeworker.h"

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

    // Starts a worker in a thread of its own on FILE, with the ports that source lists.
    void start(const QString &file, std::shared_ptr<PortSource> ports);
    // Stops the scan for a port; an upload that has begun runs to its end.
    void abort();

    // Set before concluded(false) for a run that failed other than by an abort.
    bool hasFailure() const { return m_hasFailure; }
    const RunFailure &failure() const { return m_failure; }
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
};
