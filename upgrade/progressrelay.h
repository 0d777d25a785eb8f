#pragma once

#include "uploadphase.h"

#include <QObject>

class HmxFirmwareUpgradeWorker;

// Passes a worker's progress on to a front end in another thread, each value once. The worker reports
// its progress for every block it writes, thousands of times with the same few percentages; every
// report that crosses to the front end's thread wakes that thread up. The relay listens in the
// worker's own thread and sends on only a value that differs from the one it sent last: at most one
// hand-over per percent. Receivers connect to progressChanged as they would to the worker's
// upgradeProgressChanged; the values they get, and the order, are the same, without the repeats.
//
// The worker's phases go the same way, each one: the uploader reports the blocks written only when the
// percent moves on, so they too cross at most about a hundred times a run.
//
// The relay lives in the worker's thread and goes with the worker. What it sends is queued to the
// receiver's thread as the worker's own signals are, in the order given: every value comes before the
// loadFinished that follows it, and the last one is never held back.
class ProgressRelay : public QObject
{
    Q_OBJECT
public:
    // Creates the relay of a worker that has been moved to its thread but not yet started, as
    // WorkerSetup::beforeStart has it; the worker owns it.
    static ProgressRelay *follow(HmxFirmwareUpgradeWorker *worker);

signals:
    void progressChanged(int percent);
    // An UploadPhase, in types that Qt itself copies from thread to thread (see UploadPhase::fromParts).
    void phaseChanged(int step, int blocksWritten, int blocks, const QString &port);

private:
    ProgressRelay() = default;
    void take(int percent);
    void takePhase(const UploadPhase &phase);

    bool m_sentAny = false;
    int m_lastSent = 0;
};
