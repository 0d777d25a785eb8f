/*
 * Runs a real upgrade worker against a simulated device and compares what the worker emits with
 * what the relay passes on. The raw percents are recorded by direct connection in the worker's
 * thread, under a mutex, while the relay's signals and the outcome arrive through this thread's
 * event loop. Once worker and thread are gone, the lists are checked for dropped repeats, for
 * order, and for having been complete when the outcome came. The data rows cover success, two
 * failures part-way and a missing image file.
 */
#include "progressrelay.h"
#include "runrecorder.h"
#include "simdevice.h"

#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray sampleImage(int size)
{
    // The step of 13 is odd, so the bytes repeat only after 256, which is two blocks of 128, and
    // neighbouring blocks therefore differ.
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 13 + 5) & 0xff);
    return image;
}

// Drops only neighbouring repeats: 15, 15, 16, 15 becomes 15, 16, 15, so a percent that went
// backwards would still show.
QList<int> withoutRepeats(const QList<int> &values)
{
    QList<int> result;
    for (int v : values) {
        if (result.isEmpty() || result.last() != v)
            result << v;
    }
    return result;
}

} // namespace

Q_DECLARE_METATYPE(SimOptions)

// The relay between a real worker, writing into the simulated flight controller, and this thread.
class TestProgressRelay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void eachValueOnceBeforeTheOutcome_data();
    void eachValueOnceBeforeTheOutcome();

private:
    QTemporaryDir m_dir;
};

void TestProgressRelay::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
}

void TestProgressRelay::eachValueOnceBeforeTheOutcome_data()
{
    QTest::addColumn<SimOptions>("options");
    // Decides whether the image file exists; the simulated device is started for every row.
    QTest::addColumn<bool>("deviceThere");
    QTest::addColumn<bool>("success");

    // 320 blocks: each percent is reported for three or four blocks in a row.
    QTest::newRow("clean run") << SimOptions() << true << true;

    // The last value handed over is that of the last block acknowledged.
    SimOptions refused;
    SimOptions::Fault fault;
    fault.step = SimOptions::Step::Block;
    fault.block = 200;
    // Must cover every try the worker gives a block, or a later try would be acknowledged and the
    // run could go on.
    fault.times = 6;
    fault.kind = SimOptions::FaultKind::WrongAck;
    refused.faults << fault;
    QTest::newRow("block 200 refused") << refused << true << false;

    SimOptions unplugged;
    unplugged.hangupAtBlock = 150;
    QTest::newRow("unplugged at block 150") << unplugged << true << false;

    // The run's first report, and nothing after it.
    QTest::newRow("no such file") << SimOptions() << false << false;
}

void TestProgressRelay::eachValueOnceBeforeTheOutcome()
{
    QFETCH(SimOptions, options);
    QFETCH(bool, deviceThere);
    QFETCH(bool, success);

    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString path = sim.devicePath();
    // The path is captured by value, so the source does not depend on a local of this function.
    auto source = std::make_shared<FunctionPortSource>([path] {
        PortInfo port;
        port.portName = path;
        port.friendlyName = QStringLiteral("STM32 Virtual ComPort (simulated)");
        return QList<PortInfo>{port};
    });
    QString file = m_dir.filePath(QStringLiteral("missing.firmware"));
    if (deviceThere) {
        file = m_dir.filePath(QStringLiteral("image.firmware"));
        // Closed at the end of this scope, which flushes the image to disk before the worker is
        // started.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(sampleImage(320 * 128)), qint64(320 * 128));
    }

    // What the worker emitted, in its thread; what the relay handed over, and when the outcome came, here.
    QMutex lock;
    QList<int> emitted;
    QList<int> handedOver;
    bool allHereInThisThread = true;
    bool allSentFromTheWorkersThread = true; // this thread is not woken to throw repeats away
    // Stays -1 if no outcome arrives, which can never equal a list size in the checks below.
    int handedAtOutcome = -1;
    QList<UploadPhase> phases;
    int phasesAtOutcome = -1;
    QPointer<ProgressRelay> relay;
    RunRecorder run;
    run.start(file, source, [&](HmxFirmwareUpgradeWorker *worker) {
        // A direct connection runs the lambda in the emitting thread, so this list holds every raw
        // value, and needs the lock because the test reads it from another thread.
        connect(
            worker, &HmxFirmwareUpgradeWorker::upgradeProgressChanged, worker,
            [&](int percent) {
                QMutexLocker locked(&lock);
                emitted << percent;
            },
            Qt::DirectConnection);
        relay = ProgressRelay::follow(worker);
        // Also direct, so the current thread inside the lambda is the one the relay emits from.
        connect(
            relay, &ProgressRelay::progressChanged, worker,
            [&, workerThread = worker->thread()] {
                QMutexLocker locked(&lock);
                allSentFromTheWorkersThread =
                    allSentFromTheWorkersThread && QThread::currentThread() == workerThread;
            },
            Qt::DirectConnection);
        // The receiver lives in the test's thread, so signals sent from the worker's thread are
        // queued to it. Progress, phases and the outcome share this receiver and arrive in the
        // order they were posted, which gives the sizes taken at loadFinished their meaning.
        connect(relay, &ProgressRelay::progressChanged, this, [&](int percent) {
            allHereInThisThread = allHereInThisThread && QThread::currentThread() == thread();
            handedOver << percent;
        });
        connect(relay, &ProgressRelay::phaseChanged, this,
                [&](int step, int written, int blocks, const QString &port) {
                    allHereInThisThread = allHereInThisThread && QThread::currentThread() == thread();
                    phases << UploadPhase::fromParts(step, written, blocks, port);
                });
        connect(worker, &HmxFirmwareUpgradeWorker::loadFinished, this, [&] {
            handedAtOutcome = handedOver.size();
            phasesAtOutcome = phases.size();
        });
    });
    // Waiting here runs the event loop that delivers the queued signals; a plain blocking wait
    // would leave the lists empty.
    QTRY_VERIFY_WITH_TIMEOUT(run.gone(), 20000);

    QCOMPARE(run.outcome, std::optional<bool>(success));
    QVERIFY(allHereInThisThread);
    QVERIFY(allSentFromTheWorkersThread);
    QMutexLocker locked(&lock);
    QCOMPARE(handedOver, withoutRepeats(emitted));
    if (!deviceThere)
        QCOMPARE(handedOver, QList<int>{0});
    else if (success)
        QCOMPARE(handedOver.last(), 100);
    else
        QVERIFY2(handedOver.last() > 15 && handedOver.last() < 100, "stopped part-way through the blocks");
    QCOMPARE(handedAtOutcome, handedOver.size());
    // Without many repeats in the input, the comparison with withoutRepeats would pass even for a
    // relay that filtered nothing.
    if (deviceThere)
        QVERIFY2(emitted.size() > 2 * handedOver.size(), "the run should have repeated its values");
    // The percents 0 to 100 are 101 different values.
    QVERIFY(handedOver.size() <= 101);

    // The phases, in order and each before the outcome: the port, the erase, the blocks written as the
    // percent moves on (not for every block), and the start of the new firmware only after them all.
    using Step = UploadPhase::Step;
    QCOMPARE(phasesAtOutcome, phases.size());
    if (!deviceThere) {
        QVERIFY(phases.isEmpty());
    } else {
        QVERIFY(phases.size() >= 5);
        QCOMPARE(phases.at(0).step, Step::WaitingForDevice);
        QCOMPARE(phases.at(1).step, Step::PortFound);
        QCOMPARE(phases.at(1).port, path);
        QCOMPARE(phases.at(2).step, Step::Erasing);
        QCOMPARE(phases.at(3).step, Step::Writing);
        QCOMPARE(phases.at(3).blocksWritten, 0);
        // Takes off the three phases before writing and, on success, the final StartingApp. In the
        // clean run percents 16 to 100 give 85 entries and the 0 of 320 one more, so writing is 86
        // of 90 phases, at indexes 3 to 88.
        const int writing = phases.size() - 3 - (success ? 1 : 0);
        for (int i = 3; i < 3 + writing; ++i) {
            QCOMPARE(phases.at(i).step, Step::Writing);
            QCOMPARE(phases.at(i).blocks, 320);
            if (i > 3)
                QVERIFY(phases.at(i).blocksWritten > phases.at(i - 1).blocksWritten);
        }
        QCOMPARE(writing, handedOver.size() - 1); // one for each percent after 15, and the 0 of 320
        const UploadPhase lastWriting = phases.at(2 + writing);
        if (success) {
            QCOMPARE(lastWriting.blocksWritten, 320);
            QCOMPARE(phases.last().step, Step::StartingApp);
        } else {
            // Holds for both failing rows: at most 199 blocks are acknowledged before the refusal
            // at 200, and fewer before the hang-up at 150.
            QVERIFY(lastWriting.blocksWritten < 200);
        }
    }
    // Gone with the worker.
    QVERIFY(relay.isNull());
}

QTEST_GUILESS_MAIN(TestProgressRelay)
#include "tst_progressrelay.moc"
