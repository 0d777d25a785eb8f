#pragma once

#include "hmxfirmwareupgradeworker.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <optional>

// Starts one worker run and records, in the test's thread, everything it reports.
class RunRecorder : public QObject
{
    Q_OBJECT
public:
    QList<int> progress;
    std::optional<bool> outcome;
    // The worker's one outcome, and whether it came before loadFinished().
    std::optional<UploadOutcome> ended;
    bool endedFirst = false;
    bool finishedSeen = false;
    // Whether the worker still existed when its outcome arrived here (a guarded pointer may be used).
    bool aliveAtOutcome = false;
    QPointer<HmxFirmwareUpgradeWorker> worker;
    QPointer<QThread> thread;

    // The hook runs before the thread starts, so nothing the run emits is missed.
    void start(const QString &file, std::shared_ptr<PortSource> source,
               std::function<void(HmxFirmwareUpgradeWorker *)> beforeStart = {},
               std::optional<PortInfo> port = std::nullopt)
    {
        WorkerSetup setup;
        setup.portSource = std::move(source);
        setup.port = std::move(port);
        setup.beforeStart = [this, beforeStart](HmxFirmwareUpgradeWorker *w) {
            worker = w;
            thread = w->thread();
            connect(w, &HmxFirmwareUpgradeWorker::upgradeProgressChanged, this,
                    [this](int p) { progress << p; });
            connect(w, &HmxFirmwareUpgradeWorker::outcomeReady, this,
                    [this](const UploadOutcome &o) { ended = o; });
            connect(w, &HmxFirmwareUpgradeWorker::loadFinished, this, [this](bool ok) {
                outcome = ok;
                endedFirst = ended.has_value() && ended->succeeded() == ok;
                aliveAtOutcome = !worker.isNull();
            });
            connect(w, &HmxFirmwareUpgradeWorker::finished, this, [this] { finishedSeen = true; });
            if (beforeStart)
                beforeStart(w);
        };
        HmxFirmwareUpgradeWorker::startInThread(file, QString(""), 0, false, setup);
    }

    bool gone() const { return worker.isNull() && thread.isNull(); }
};
