/*
 * Runs the firmware upgrade worker against scripted port lists, with no device present, and checks
 * how it scans, chooses a port, aborts and reports its end. A test fills a CountingSource, hands
 * it to RunRecorder, which starts the run and records its signals, and in most cases waits for
 * gone() before it compares what was recorded. The device paths lead nowhere, so a run that takes
 * a port ends as PortUnusable, and that outcome names the port chosen. The last two tests check
 * the worker's settings and its meta-object interface instead.
 */
#include "runrecorder.h"

#include <QAtomicInt>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Sets only the two names; a test that needs USB ids or a serial number puts them on the result.
PortInfo port(const QString &name, const QString &friendly)
{
    PortInfo p;
    p.portName = name;
    p.friendlyName = friendly;
    return p;
}

// A port list that counts its enumerations and may act on each.
struct CountingSource : PortSource
{
    // Atomic because abortDuringTheScan polls it while the run is still enumerating.
    QAtomicInt passes;
    // The default finds nothing, so a run keeps scanning until it is aborted. Replace it before
    // the run starts, since the run calls it without a lock.
    std::function<QList<PortInfo>(int pass)> list = [](int) { return QList<PortInfo>(); };
    // The fetch returns the old count, so the first call gets pass 1, and the counter already
    // includes the current pass when list runs.
    QList<PortInfo> ports() override { return list(passes.fetchAndAddOrdered(1) + 1); }
};

// The worker's "ports seen:" lines, from whichever thread writes them.
QMutex seenLock;
// Guarded by seenLock and not cleared between runs, so the lines of both runs in
// portsSeenWhileWaiting add up here.
QStringList seenLines;
// The handler that was active before keepSeenLines: other messages are passed on to it, and it is
// put back at the end.
QtMessageHandler testHandler = nullptr;

void keepSeenLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Matching lines are kept for the comparison and do not reach the test log.
    if (message.startsWith(QLatin1String("ports seen:"))) {
        QMutexLocker lock(&seenLock);
        seenLines << message;
        return;
    }
    testHandler(type, context, message);
}

} // namespace

// QtTest can hold these types in data columns and fetch them only once they are known as
// metatypes.
Q_DECLARE_METATYPE(QList<PortInfo>)
Q_DECLARE_METATYPE(FirmwareFileProblem::Kind)

class TestWorker : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls this before the other slots; a slot ending in _data supplies the rows for the
    // slot of the same name.
    void initTestCase();
    void abortBeforeTheRun();
    void abortDuringTheScan();
    void abortInThePassThatFindsThePort();
    void choiceOfPort_data();
    void choiceOfPort();
    void portsSeenWhileWaiting();
    void givenPortIsTakenAtOnce();
    void unusableFileEndsBeforeTheScan_data();
    void unusableFileEndsBeforeTheScan();
    void settings();
    void interfaceOrder();

private:
    QTemporaryDir m_dir;
    QString m_firmware;
};

void TestWorker::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_firmware = m_dir.filePath("fw.firmware");
    QFile f(m_firmware);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The file only has to exist and hold something, since no run here gets as far as sending it.
    f.write(QByteArray(300, 'x'));
}

void TestWorker::abortBeforeTheRun()
{
    auto source = std::make_shared<CountingSource>();
    RunRecorder run;
    // The callback gets the worker before the scan begins, so the abort is already set at the
    // first look and no pass is made.
    run.start(m_firmware, source, [](HmxFirmwareUpgradeWorker *w) { w->abortUpload(); });
    QTRY_VERIFY(run.gone());
    QCOMPARE(run.outcome, std::optional<bool>(false));
    QCOMPARE(source->passes.loadAcquire(), 0);
    QCOMPARE(run.progress, QList<int>({0}));
    QVERIFY(run.endedFirst);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::Aborted);
    QVERIFY(!run.ended->portTaken);
    QVERIFY(run.aliveAtOutcome);
}

void TestWorker::abortDuringTheScan()
{
    auto source = std::make_shared<CountingSource>();
    RunRecorder run;
    run.start(m_firmware, source);
    // Two empty passes show that the run is in its scan loop when the abort comes.
    QTRY_VERIFY(source->passes.loadAcquire() >= 2);
    QVERIFY(!run.outcome);
    const int passesAtAbort = source->passes.loadAcquire();
    run.worker->abortUpload();
    QTRY_VERIFY(run.gone());
    QCOMPARE(run.outcome, std::optional<bool>(false));
    // One more pass may begin between reading the count and the abort taking effect: with 2 read,
    // 3 is allowed and 4 is not.
    QVERIFY(source->passes.loadAcquire() <= passesAtAbort + 1);
}

void TestWorker::abortInThePassThatFindsThePort()
{
    auto source = std::make_shared<CountingSource>();
    RunRecorder run;
    // Aborts from inside the enumeration, so the flag is set before the same pass returns a port
    // that qualifies.
    source->list = [&run](int) {
        run.worker->abortUpload();
        return QList<PortInfo>{port(QStringLiteral("/nonexistent/ttyACM9"), QStringLiteral("STM32 port"))};
    };
    run.start(m_firmware, source);
    QTRY_VERIFY(run.gone());
    // The match is tested before the flag: the upload went ahead and failed at the missing port.
    QVERIFY(run.endedFirst);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::PortUnusable);
    QCOMPARE(source->passes.loadAcquire(), 1);
}

void TestWorker::choiceOfPort_data()
{
    QTest::addColumn<QList<PortInfo>>("ports");
    QTest::addColumn<QString>("chosen");
    const PortInfo other = port("/nonexistent/a", "Prolific USB-Serial (ttyUSB0)");
    const PortInfo lower = port("/nonexistent/b", "stm32 virtual comport");
    const PortInfo first = port("/nonexistent/c", "STM32 Virtual ComPort STMicroelectronics (ttyACM0)");
    const PortInfo second = port("/nonexistent/d", "STM32 Virtual ComPort STMicroelectronics (ttyACM1)");
    const PortInfo inside = port("/nonexistent/e", "XSTMY");
    const PortInfo unnamed = port("", "STM32 Virtual ComPort");
    // Both STM32 ports qualify, so the order of the list decides.
    QTest::newRow("first qualifying wins") << QList<PortInfo>{other, first, second} << first.portName;
    QTest::newRow("lower case does not qualify") << QList<PortInfo>{lower, second} << second.portName;
    // XSTMY holds STM in capitals in mid-word, which is enough for a match.
    QTest::newRow("inside a longer word") << QList<PortInfo>{other, inside} << inside.portName;
    // The friendly name would qualify, but without a port name there is nothing to open, so the
    // choice moves on to the next entry.
    QTest::newRow("empty port name skipped") << QList<PortInfo>{unnamed, second} << second.portName;
}

void TestWorker::choiceOfPort()
{
    QFETCH(QList<PortInfo>, ports);
    QFETCH(QString, chosen);
    auto source = std::make_shared<CountingSource>();
    source->list = [ports](int) { return ports; };
    RunRecorder run;
    run.start(m_firmware, source);
    QTRY_VERIFY(run.gone());
    QVERIFY(run.endedFirst);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::PortUnusable);
    // Taken and NotFound together mean the port was chosen first and failed only when it was
    // opened.
    QVERIFY(run.ended->portTaken);
    QCOMPARE(QString::fromStdString(run.ended->port.path), chosen);
    QCOMPARE(run.ended->portProblem.kind, PortOpenProblem::Kind::NotFound);
    QVERIFY(!run.ended->portProblem.systemError.empty());
}

void TestWorker::portsSeenWhileWaiting()
{
    // The name contains STM, so the name alone would qualify; the USB ids mark it as a debugger.
    PortInfo stLink = port("COM3", "STMicroelectronics STLink Virtual COM Port (COM3)");
    stLink.vendorId = 0x483;
    stLink.productId = 0x374B;
    // This name has no STM in it, so only the ids 0483:5740 can qualify the port.
    PortInfo inBox = port("/nonexistent/COM5", "USB Serial Device (COM5)");
    inBox.vendorId = 0x483;
    inBox.productId = 0x5740;
    // Passes: nothing twice, the debugger twice, then the flight controller beside it.
    auto source = std::make_shared<CountingSource>();
    // Passes 1 and 2 give an empty list, 3 and 4 the debugger, 5 both ports. Five passes must
    // yield three lines, as an unchanged list is not reported again.
    source->list = [=](int pass) {
        QList<PortInfo> ports;
        if (pass >= 3)
            ports << stLink;
        if (pass >= 5)
            ports << inBox;
        return ports;
    };
    testHandler = qInstallMessageHandler(keepSeenLines);
    // A failed check returns from the function early; the guard restores the handler then too.
    auto restore = qScopeGuard([] { qInstallMessageHandler(testHandler); });

    RunRecorder waiting;
    waiting.start(m_firmware, source);
    QTRY_VERIFY(waiting.gone());
    QVERIFY(waiting.ended);
    QCOMPARE(waiting.ended->port.path, std::string("/nonexistent/COM5"));
    // A run that finds its port at once has nothing to tell.
    RunRecorder atOnce;
    atOnce.start(m_firmware, std::make_shared<FunctionPortSource>([=] {
                     return QList<PortInfo>{stLink, inBox};
                 }));
    QTRY_VERIFY(atOnce.gone());

    QMutexLocker lock(&seenLock);
    // Ids appear as four lower-case hex digits: 0x483 as 0483, 0x374B as 374b.
    const QString debugger =
        R"x("COM3" "STMicroelectronics STLink Virtual COM Port (COM3)" 0483:374b does not qualify (debugger))x";
    const QString both =
        debugger + R"x(; "/nonexistent/COM5" "USB Serial Device (COM5)" 0483:5740 qualifies by USB id)x";
    // Had the second run reported its ports, a fourth line would be here.
    QCOMPARE(seenLines, QStringList({"ports seen: none", "ports seen: " + debugger, "ports seen: " + both}));
}

void TestWorker::givenPortIsTakenAtOnce()
{
    // The front end has listed the port: the run neither lists again nor waits a scan interval.
    auto source = std::make_shared<CountingSource>();
    PortInfo given = port("/nonexistent/ttyACM3", "any name");
    given.serialNumber = "SN7";
    given.vendorId = 0x483;
    given.productId = 0x5740;
    RunRecorder run;
    // The empty braces stand for no callback; the last argument is the port already chosen.
    run.start(m_firmware, source, {}, given);
    QTRY_VERIFY(run.gone());
    QCOMPARE(source->passes.loadAcquire(), 0);
    QVERIFY(run.endedFirst);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::PortUnusable);
    QCOMPARE(run.ended->port.path, std::string("/nonexistent/ttyACM3"));
    QCOMPARE(run.ended->port.serialNumber, std::string("SN7"));
    QCOMPARE(run.ended->port.vendorId, 0x483);
    QVERIFY(run.ended->seconds >= 0);
}

void TestWorker::unusableFileEndsBeforeTheScan_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<FirmwareFileProblem::Kind>("problem");
    // This file is never created; the empty file and the folder are made in the test body.
    QTest::newRow("missing") << "missing.firmware" << FirmwareFileProblem::Kind::Missing;
    QTest::newRow("empty") << "empty.firmware" << FirmwareFileProblem::Kind::Empty;
    QTest::newRow("folder") << "folder.firmware" << FirmwareFileProblem::Kind::Folder;
    QTest::newRow("no name") << "" << FirmwareFileProblem::Kind::NoName;
}

void TestWorker::unusableFileEndsBeforeTheScan()
{
    QFETCH(QString, file);
    QFETCH(FirmwareFileProblem::Kind, problem);
    // The temporary QFile closes at the end of the statement and leaves a file of zero bytes.
    // Repeating this for each row does no harm.
    QFile(m_dir.filePath("empty.firmware")).open(QIODevice::WriteOnly);
    QDir(m_dir.path()).mkpath("folder.firmware");

    auto source = std::make_shared<CountingSource>();
    // This port would qualify in the first pass, so a count of 0 shows that the file check came
    // before the scan.
    source->list = [](int) { return QList<PortInfo>{port("/nonexistent/x", "STM32")}; };
    RunRecorder run;
    // For an empty name, filePath() would return the folder itself and test the wrong problem.
    run.start(file.isEmpty() ? QString() : m_dir.filePath(file), source);
    QTRY_VERIFY(run.gone());
    QCOMPARE(run.outcome, std::optional<bool>(false));
    QVERIFY(run.endedFirst);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::FileUnusable);
    QCOMPARE(run.ended->file.kind, problem);
    QVERIFY(!run.ended->portTaken);
    QVERIFY(run.aliveAtOutcome);
    QCOMPARE(source->passes.loadAcquire(), 0);
}

void TestWorker::settings()
{
    HmxFirmwareUpgradeWorker worker;
    QCOMPARE(worker.configuredBoardId(), 5);
    worker.setPort("COM3");
    QCOMPARE(worker.configuredPortName(), QStringLiteral("COM3"));
    worker.setPort("Automatic (first STM port)");
    QCOMPARE(worker.configuredPortName(), QString());
    // The match is case-sensitive: in lower case the word is kept as a port name, while the
    // capitalised text gives an empty name.
    worker.setPort("automatic");
    QCOMPARE(worker.configuredPortName(), QStringLiteral("automatic"));
    // The setter stores a negative id as given, unlike the creation function below.
    worker.setBoardId(-1);
    QCOMPARE(worker.configuredBoardId(), -1);

    // Through the creation function a negative board id leaves the default.
    for (const auto &[given, kept] : {std::pair{-1, 5}, std::pair{0, 0}}) {
        RunRecorder run;
        // The starting values differ from the expected ones, so a callback that never ran fails
        // the checks.
        int boardId = -2;
        bool abortOnError = false;
        QString portName = "unset";
        HmxFirmwareUpgradeWorker::startInThread(m_firmware, "Automatic", given, true,
                                                WorkerSetup{std::make_shared<CountingSource>(),
                                                            std::nullopt,
                                                            [&](HmxFirmwareUpgradeWorker *w) {
                                                                boardId = w->configuredBoardId();
                                                                abortOnError = w->abortsOnError();
                                                                portName = w->configuredPortName();
                                                                // The run does not go through run.start(), so the
                                                                // worker and its thread are entered by hand for
                                                                // gone().
                                                                run.worker = w;
                                                                run.thread = w->thread();
                                                                // The source lists no ports, so without the abort
                                                                // the scan would not end.
                                                                w->abortUpload();
                                                            },
                                                            {}});
        // Compared without waiting: the callback must have run by the time startInThread()
        // returns.
        QCOMPARE(boardId, kept);
        QVERIFY(abortOnError);
        QCOMPARE(portName, QString());
        QTRY_VERIFY(run.gone());
    }
}

void TestWorker::interfaceOrder()
{
    const QMetaObject &mo = HmxFirmwareUpgradeWorker::staticMetaObject;
    QCOMPARE(mo.className(), "HmxFirmwareUpgradeWorker");
    // Order counts as well as content: moc numbers signals before slots, each in order of
    // declaration, so adding, removing or moving one fails here.
    const QStringList expected = {"detectionStatusChanged(QString)",
                                  "upgradeStatusChanged(QString)",
                                  "upgradeProgressChanged(int)",
                                  "validPortFound(QString)",
                                  "loadFinished(bool)",
                                  "detectFinished(bool,int,QString,QString)",
                                  "finished()",
                                  "outcomeReady(UploadOutcome)",
                                  "phaseChanged(UploadPhase)",
                                  "startContinuousScan()",
                                  "abortUpload()",
                                  "setFilename(QString)",
                                  "loadFirmware()",
                                  "detectBoards()",
                                  "setBoardId(int)",
                                  "setAbortOnError(bool)",
                                  "setPort(QString)",
                                  "abort()"};
    QStringList actual;
    // Starting at methodOffset() leaves out the methods inherited from QObject.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        actual << QString::fromLatin1(mo.method(i).methodSignature());
    QCOMPARE(actual, expected);
}

// Needs no display, yet provides the application object and the event processing that the QTRY_
// macros rely on.
QTEST_GUILESS_MAIN(TestWorker)
#include "tst_worker.moc"
