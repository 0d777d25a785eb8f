#include "workerrun.h"

#include <QThread>

WorkerRun::WorkerRun(QObject *parent) : QObject(parent) {}

void WorkerRun::start(const QString &file, const QByteArray &image, std::shared_ptr<PortSource> ports)
{
    WorkerSetup setup;
    setup.portSource = std::move(ports);
    setup.image = image;
    // Called in the worker thread, before any of the upload's progress is queued to this one.
    setup.onPortChosen = [this](const PortInfo &port) {
        QElapsedTimer taken;
        taken.start();
        QMetaObject::invokeMethod(
            this,
            [this, port, taken] {
                m_hasPort = true;
                m_port = port;
                m_portTaken = taken;
            },
            Qt::QueuedConnection);
    };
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
        connect(ProgressRelay::follow(worker), &ProgressRelay::progressChanged, this,
                &WorkerRun::progressChanged);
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
