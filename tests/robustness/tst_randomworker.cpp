// Whole worker runs against the simulated flight controller with random faults, over a real
// pseudo-terminal and in real time. The faults are the ones that cost little time: wrong
// acknowledgements, hang-ups, and in some runs one reply that is half or wholly missing (one time-out of
// a second); never a missing erase reply (20 s).

#include "failuretext.h"
#include "portcheck.h"
#include "runrecorder.h"
#include "seeds.h"
#include "simdevice.h"
#include "uploader.h"

#include <QTemporaryDir>
#include <QtTest>

#include <random>

namespace {

using Step = SimOptions::Step;
using Kind = SimOptions::FaultKind;

struct Plan
{
    QByteArray image;
    SimOptions device;
    // What the run must end with: empty for success, else the start of the failure after the port's name.
    QString failure;
};

// The reason and its facts, as the failure's words give them in English.
QString reasonOf(Kind kind, Step step)
{
    if (kind == Kind::WrongAck)
        return QStringLiteral(
            "The flight controller gave an unexpected answer. It answered 0x12 0x11 instead of "
            "the acknowledgement 0x12 0x10.");
    return step == Step::ClearFlag
               ? QStringLiteral("The flight controller does not answer. No reply came within 1 s.")
               : QStringLiteral("The flight controller stopped answering. No reply came within 1 s.");
}

// Where the upload must stop, following the simulator's documented rules: a fault on a command ends the
// upload there; a block fails once six attempts met faults (their counts add up, in the order given); a
// hang-up ends it when its block comes.
QString expectedFailure(const SimOptions &device, int blocks)
{
    const QList<QPair<Step, QString>> commands{{Step::ClearFlag, "clearing the boot flag"},
                                               {Step::Erase, "erasing the flash"},
                                               {Step::Announce, "announcing the block count"}};
    for (const auto &[step, name] : commands) {
        for (const SimOptions::Fault &f : device.faults) {
            if (f.step != step)
                continue;
            // A refused block count is told apart: the image may not fit the device.
            if (step == Step::Announce && f.kind == Kind::WrongAck)
                return name + QStringLiteral(": The flight controller refused the firmware");
            return name + QStringLiteral(": ") + reasonOf(f.kind, step);
        }
    }
    for (int block = 1; block <= blocks; ++block) {
        const QString where = QStringLiteral("writing block %1 of %2: ").arg(block).arg(blocks);
        if (device.hangupAtBlock == block)
            return where + QStringLiteral("The connection to the flight controller was lost.");
        int attemptsLeft = Uploader::Retries + 1;
        for (const SimOptions::Fault &f : device.faults) {
            if (f.step != Step::Block || f.block != block)
                continue;
            // The device took the block and answered late or twice: the host must not go on.
            if (f.kind == Kind::Late || f.kind == Kind::Extra)
                return where + QStringLiteral("The flight controller's answers got out of step");
            if (f.times >= attemptsLeft)
                return where + reasonOf(f.kind, Step::Block) +
                       QStringLiteral(" %1 attempts were made.").arg(Uploader::Retries + 1);
            attemptsLeft -= f.times;
        }
    }
    return QString();
}

Plan plan(quint32 seed)
{
    std::mt19937 random(seed);
    auto upTo = [&](int limit) { return std::uniform_int_distribution<int>(0, limit)(random); };
    Plan p;
    static const int edges[] = {1, 127, 128, 129, 256};
    const int size = upTo(1) ? edges[upTo(int(std::size(edges)) - 1)] : 1 + upTo(16 * Uploader::BlockSize);
    p.image.resize(size);
    for (char &c : p.image)
        c = char(upTo(255));
    const int blocks = (size + Uploader::BlockSize - 1) / Uploader::BlockSize;

    p.device.latencyMs = upTo(2);
    p.device.eraseMs = upTo(20);
    p.device.baud = upTo(3) == 0 ? 115200 : 0;
    int slowFaults = upTo(1);
    for (int n = upTo(3); n > 0; --n) {
        SimOptions::Fault f;
        static const Step steps[] = {Step::ClearFlag, Step::Erase, Step::Announce};
        const int where = upTo(14);
        f.step = where < 3 ? steps[where] : Step::Block;
        f.block = 1 + upTo(blocks - 1);
        f.kind = Kind::WrongAck;
        f.times = f.step == Step::Block ? 1 + upTo(Uploader::Retries + 1) : 1;
        if (slowFaults > 0 && f.step != Step::Erase && upTo(1)) {
            f.kind = upTo(1) ? Kind::HalfAck : Kind::NoReply;
            f.times = 1;
            --slowFaults;
        } else if (f.step == Step::Block && upTo(3) == 0) {
            f.kind = upTo(1) ? Kind::Late : Kind::Extra;
            f.times = 1;
        }
        p.device.faults << f;
    }
    p.device.hangupAtBlock = upTo(2) == 0 ? 1 + upTo(blocks - 1) : 0;
    p.failure = expectedFailure(p.device, blocks);
    return p;
}

QString describe(const Plan &p)
{
    static const char *const steps[] = {"clear", "erase", "down", "block", "jump"};
    QStringList faults;
    for (const SimOptions::Fault &f : p.device.faults) {
        faults << QStringLiteral("%1%2:%3:%4")
                      .arg(QLatin1String(steps[int(f.step)]))
                      .arg(f.step == Step::Block ? QStringLiteral(":%1").arg(f.block) : QString())
                      .arg(QLatin1String(faultKindName(f.kind)))
                      .arg(f.times);
    }
    return QStringLiteral("%1 bytes; faults: %2; hang-up at block %3; latency %4 ms, erase %5 ms, baud %6")
        .arg(p.image.size())
        .arg(faults.isEmpty() ? QStringLiteral("none") : faults.join(' '))
        .arg(p.device.hangupAtBlock)
        .arg(p.device.latencyMs)
        .arg(p.device.eraseMs)
        .arg(p.device.baud);
}

} // namespace

class TestRandomWorker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void misbehavingDevice();

private:
    QTemporaryDir m_dir;
};

void TestRandomWorker::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
}

void TestRandomWorker::misbehavingDevice()
{
    for (const quint32 seed : randomSeeds(10)) {
        const Plan p = plan(seed);
        SimDevice sim(p.device);
        QString error;
        QVERIFY2(sim.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("seed-%1.firmware").arg(seed));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(p.image) == p.image.size());
        out.close();

        RunRecorder run;
        run.start(file, std::make_shared<FixedPortSource>(sim.devicePath()));
        auto report = [&](const char *check) {
            return QStringLiteral("%1 failed\n%2\n%3\noutcome %4, failure \"%5\"")
                .arg(QLatin1String(check), replayHint(seed), describe(p))
                .arg(run.outcome ? (*run.outcome ? "success" : "failure") : "none")
                .arg(run.ended ? failureLine(run.ended->failure, QString::fromStdString(run.ended->linkError))
                               : QString());
        };
#define CHECK_RUN(condition) VERIFY_RUN(condition, report)

        // Only a detector of a hung run: the slowest plan takes about a second.
        QTRY_VERIFY2_WITH_TIMEOUT(run.gone(), qPrintable(report("the run ends")), 30000);

        const bool success = p.failure.isEmpty();
        CHECK_RUN(run.outcome == std::optional<bool>(success));
        CHECK_RUN(run.progress.value(0, -1) == 0 && std::is_sorted(run.progress.begin(), run.progress.end()));
        CHECK_RUN((run.progress.last() == 100) == success);
        if (success) {
            CHECK_RUN(run.ended && run.ended->succeeded());
            CHECK_RUN(sim.completedSessions() == 1 && sim.writtenImage() == p.image);
        } else {
            CHECK_RUN(run.ended && run.ended->kind == UploadOutcome::Kind::DeviceFailed);
            CHECK_RUN(failureLine(run.ended->failure, QString::fromStdString(run.ended->linkError))
                          .startsWith(p.failure));
            CHECK_RUN(sim.completedSessions() == 0);
            CHECK_RUN(!sim.received().contains("iap_jump_app"));
        }
        const QString leftBehind = portLeftBehind(sim);
        QVERIFY2(leftBehind.isEmpty(), qPrintable(report("port released") + "\n" + leftBehind));
#undef CHECK_RUN
    }
}

QTEST_GUILESS_MAIN(TestRandomWorker)
#include "tst_randomworker.moc"
