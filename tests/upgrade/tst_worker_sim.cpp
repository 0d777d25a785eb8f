#include "failuretext.h"
#include "failurewords.h"
#include "runrecorder.h"
#include "simdevice.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

QByteArray sampleImage(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 31 + 7) & 0xff);
    return image;
}

std::shared_ptr<PortSource> simPort(const SimDevice &sim)
{
    const QString path = sim.devicePath();
    return std::make_shared<FunctionPortSource>([path] {
        PortInfo port;
        port.portName = path;
        port.friendlyName = QStringLiteral("STM32 Virtual ComPort (simulated)");
        return QList<PortInfo>{port};
    });
}

SimOptions::Fault fault(SimOptions::Step step, int block, int times, SimOptions::FaultKind kind)
{
    SimOptions::Fault f;
    f.step = step;
    f.block = block;
    f.times = times;
    f.kind = kind;
    return f;
}

} // namespace

Q_DECLARE_METATYPE(SimOptions)

// Whole runs of the worker over a real pseudo-terminal against the simulated flight controller.
class TestWorkerWithDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void uploadsTheImage();
    void deviceFaults_data();
    void deviceFaults();
    void staleInputIsDiscarded();
    void strayBytesBeforeTheFirstCommand();

private:
    QString writeImage(const QByteArray &image);
    QTemporaryDir m_dir;
};

void TestWorkerWithDevice::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
}

QString TestWorkerWithDevice::writeImage(const QByteArray &image)
{
    const QString path = m_dir.filePath(QStringLiteral("image-%1.firmware").arg(image.size()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return QString();
    return path;
}

void TestWorkerWithDevice::uploadsTheImage()
{
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QByteArray image = sampleImage(1000);

    RunRecorder run;
    run.start(writeImage(image), simPort(sim));
    QTRY_VERIFY_WITH_TIMEOUT(run.gone(), 10000);

    QCOMPARE(run.outcome, std::optional<bool>(true));
    QVERIFY(run.aliveAtOutcome);
    QVERIFY(run.endedFirst);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::Succeeded);
    QVERIFY(run.ended->portTaken);
    QVERIFY(run.finishedSeen);
    QCOMPARE(run.progress, QList<int>({0, 15, 25, 36, 47, 58, 69, 80, 91, 100}));
    QCOMPARE(sim.completedSessions(), 1);
    QCOMPARE(sim.writtenImage(), image);
}

void TestWorkerWithDevice::deviceFaults_data()
{
    using Step = SimOptions::Step;
    using Kind = SimOptions::FaultKind;
    QTest::addColumn<SimOptions>("options");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("lostAtStart"); // advised as a port taken away as it appeared

    SimOptions hangUp;
    hangUp.hangupAtBlock = 3;
    QTest::newRow("unplugged at block 3")
        << hangUp << false << "writing block 3 of 8: The connection to the flight controller was lost."
        << false;

    SimOptions takenAway;
    takenAway.hangupAtBlock = 1;
    QTest::newRow("unplugged at block 1")
        << takenAway << false << "writing block 1 of 8: The connection to the flight controller was lost."
        << true;

    SimOptions refused;
    refused.faults << fault(Step::Block, 2, 6, Kind::WrongAck);
    QTest::newRow("block never acknowledged")
        << refused << false
        << "writing block 2 of 8: The flight controller gave an unexpected answer. It answered 0x12 0x11 "
           "instead of the acknowledgement 0x12 0x10. 6 attempts were made."
        << false;

    SimOptions recovered;
    recovered.faults << fault(Step::Block, 2, 2, Kind::WrongAck) << fault(Step::Block, 8, 5, Kind::WrongAck);
    QTest::newRow("blocks acknowledged on retries") << recovered << true << QString() << false;

    // Out of step: the device took block 3, answered after the time-out, then took the repeat as block 4.
    SimOptions late;
    late.faults << fault(Step::Block, 3, 1, Kind::Late);
    QTest::newRow("late acknowledgement")
        << late << false << "writing block 3 of 8: The flight controller's answers got out of step" << false;

    SimOptions twice;
    twice.faults << fault(Step::Block, 5, 1, Kind::Extra);
    QTest::newRow("acknowledged twice")
        << twice << false << "writing block 5 of 8: The flight controller's answers got out of step" << false;

    SimOptions lostReply;
    lostReply.faults << fault(Step::Block, 4, 1, Kind::NoReply);
    QTest::newRow("lost reply, repeat acknowledged") << lostReply << true << QString() << false;

    SimOptions clearRefused;
    clearRefused.faults << fault(Step::ClearFlag, 0, 1, Kind::WrongAck);
    QTest::newRow("clear flag refused")
        << clearRefused << false
        << "clearing the boot flag: The flight controller gave an unexpected answer. It answered 0x12 0x11 "
           "instead of the acknowledgement 0x12 0x10."
        << false;
}

void TestWorkerWithDevice::deviceFaults()
{
    QFETCH(SimOptions, options);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(bool, lostAtStart);
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QByteArray image = sampleImage(1000);

    RunRecorder run;
    run.start(writeImage(image), simPort(sim));
    QTRY_VERIFY_WITH_TIMEOUT(run.gone(), 10000);

    QCOMPARE(run.outcome, std::optional<bool>(success));
    if (success) {
        QCOMPARE(sim.writtenImage(), image);
        QCOMPARE(run.progress.last(), 100);
    } else {
        QVERIFY(run.endedFirst);
        QCOMPARE(run.ended->kind, UploadOutcome::Kind::DeviceFailed);
        QCOMPARE(QString::fromStdString(run.ended->port.path), sim.devicePath());
        const QString described =
            failureLine(run.ended->failure, QString::fromStdString(run.ended->linkError));
        QVERIFY2(described.startsWith(message), qPrintable(described));
        // A port taken away as the upload begins points at what takes ports on this system.
        const std::string next = english(failureWords(*run.ended, WordsPlatform::Linux).nextStep);
        QCOMPARE(next.find("udev rule") != std::string::npos, lostAtStart);
        QCOMPARE(sim.completedSessions(), 0);
        QVERIFY(!sim.received().contains("iap_jump_app"));
    }
}

void TestWorkerWithDevice::staleInputIsDiscarded()
{
    // A line that holds an old acknowledgement from an earlier session, and a device that says nothing.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
    const QString path = QString::fromLocal8Bit(ptsname(master));
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    QCOMPARE(::write(master, "\x12\x10", 2), ssize_t(2));

    RunRecorder run;
    run.start(writeImage(sampleImage(10)), std::make_shared<FixedPortSource>(path));
    QTRY_VERIFY_WITH_TIMEOUT(run.gone(), 10000);
    ::close(slave);
    ::close(master);

    // Taken as the reply, the old bytes would have let the host go on to the erase.
    QVERIFY(run.ended);
    QCOMPARE(failureLine(run.ended->failure, QString()),
             QStringLiteral(
                 "clearing the boot flag: The flight controller does not answer. No reply came within 1 s."));
}

// The device program leaves an acknowledgement on the line before the host opens it; the host's port
// drops it as it opens, so the upload goes as on a clean line. Taken as the clear flag's reply, it would
// put every later reply one behind and end the upload out of step.
void TestWorkerWithDevice::strayBytesBeforeTheFirstCommand()
{
    const QString flash = m_dir.filePath(QStringLiteral("flash-out"));
    QProcess sim;
    sim.start(QStringLiteral(VPOD_SIM_EXE), {"--quiet", "--stray", "1210", "--flash-out", flash});
    QVERIFY(sim.waitForStarted());
    QVERIFY(sim.waitForReadyRead(5000) && sim.canReadLine());
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();

    // The bytes are there for whoever opens the line. The kernel moves them across the pseudo-terminal
    // in a work queue of its own, so on a busy machine they may take a moment to arrive.
    const auto waiting = [&path] {
        const int look = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
        int count = -1;
        if (look >= 0 && ::ioctl(look, FIONREAD, &count) != 0)
            count = -1;
        if (look >= 0)
            ::close(look);
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(waiting(), 2, 5000);

    const QByteArray image = sampleImage(300);
    RunRecorder run;
    run.start(writeImage(image), std::make_shared<FixedPortSource>(path));
    QTRY_VERIFY_WITH_TIMEOUT(run.gone(), 10000);
    QVERIFY(run.ended);
    QVERIFY2(run.ended->succeeded(), qPrintable(failureLine(run.ended->failure, QString())));
    QCOMPARE(run.outcome, std::optional<bool>(true));
    QTRY_COMPARE_WITH_TIMEOUT(sim.state(), QProcess::NotRunning, 10000);
    QCOMPARE(sim.exitCode(), 0); // its one session served
    QFile written(flash);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), image);
}

QTEST_GUILESS_MAIN(TestWorkerWithDevice)
#include "tst_worker_sim.moc"
