#include "workerrun.h"

#include <QThread>

WorkerRun::WorkerRun(QObject *parent) : QObject(parent) {}

void WorkerRun::start(const QString &file, std::shared_ptr<PortSource> ports)
{
    WorkerSetup setup;
    setup.portSource = std::move(ports);
    // Called in the worker thread, before its loadFinished(false) is queued to this one.
    setup.onFailure = [this](const RunFailure &failure) {
        QMetaObject::invokeMethod(
            this,
            [this, failure] {
                m_hasFailure = true;
                m_failure = failure;
            },
            Qt::QueuedConnection);
    };
    // Connected before the thread starts: a run that fails at once reports before startInThread returns.
    setup.beforeStart = [this](HmxFirmwareUpgradeWorker *worker) {
        m_worker = worker;
        connect(worker, &HmxFirmwareUpgradeWorker::upgradeProgressChanged, this, &WorkerRun::progressChanged);
        connect(worker, &HmxFirmwareUpgradeWorker::loadFinished, this, &WorkerRun::concluded);
        connect(worker->thread(), &QThread::finished, this, [this] {
            m_threadDone = true;
            emit threadFinished();
        });
    };
    HmxFirmwareUpgradeWorker::startInThread(file, QString(""), 0, false, setup);
}

void WorkerRun::abort()
{
    if (m_worker)
        m_worker->abortUpload();
}
