#include "progressrelay.h"

#include "hmxfirmwareupgradeworker.h"

#include <QThread>

ProgressRelay *ProgressRelay::follow(HmxFirmwareUpgradeWorker *worker)
{
    auto *relay = new ProgressRelay;
    // In the worker's thread, as its child: the worker's signal reaches it directly, and it is deleted
    // with the worker, in that thread.
    relay->moveToThread(worker->thread());
    relay->setParent(worker);
    connect(worker, &HmxFirmwareUpgradeWorker::upgradeProgressChanged, relay, &ProgressRelay::take,
            Qt::DirectConnection);
    connect(worker, &HmxFirmwareUpgradeWorker::phaseChanged, relay, &ProgressRelay::takePhase,
            Qt::DirectConnection);
    return relay;
}

void ProgressRelay::take(int percent)
{
    if (m_sentAny && percent == m_lastSent)
        return;
    m_sentAny = true;
    m_lastSent = percent;
    emit progressChanged(percent);
}

void ProgressRelay::takePhase(const UploadPhase &phase)
{
    emit phaseChanged(int(phase.step), phase.blocksWritten, phase.blocks, phase.port);
}
