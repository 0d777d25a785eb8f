// The uploader against a bootloader that misbehaves at random, on a virtual clock: many runs in a moment,
// each one replayable from its seed.

#include "failuretext.h"
#include "randomdevice.h"
#include "seeds.h"
#include "simdriver.h"

#include <QtTest>

namespace {

// The longest a run may take: every reply byte may use up its whole time-out, every block all its attempts
// with a listen for stray bytes before each repeat and after the acknowledged one, and one before the jump.
qint64 longestRunMs(int imageSize)
{
    const qint64 blocks = (imageSize + Uploader::BlockSize - 1) / Uploader::BlockSize;
    const qint64 reply = Uploader::ReplyTimeoutMs;
    const qint64 grace = Uploader::GraceMs;
    return 2 * reply + 2 * Uploader::EraseTimeoutMs + 2 * reply +
           blocks * (Uploader::Retries + 1) * (2 * reply + grace) + grace;
}

// The host failed at the step the device last received; or at the one after it, when the line went right
// after an acknowledgement.
bool failedWhereTheDeviceWas(UploadFailure::Step failed, SimStep last, bool lineGone)
{
    static const UploadFailure::Step steps[] = {UploadFailure::Step::ClearFlag, UploadFailure::Step::Erase,
                                                UploadFailure::Step::Announce, UploadFailure::Step::Block,
                                                UploadFailure::Step::Jump};
    const UploadFailure::Step at = steps[int(last)];
    return failed == at || (lineGone && int(failed) == int(at) + 1);
}

bool rising(const QList<int> &values)
{
    return std::is_sorted(values.begin(), values.end());
}

} // namespace

class TestRandomUploader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void misbehavingDevice();
    void misbehavingDeviceAgainstTheCore();
};

void TestRandomUploader::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
}

namespace {

// What a host reported about one run.
struct Observed
{
    int status;
    UploadFailure failure;
    QString message;
    QList<int> progress;
};

SimOptions deviceOf(const Plan &p)
{
    auto device = std::make_shared<RandomDevice>(p);
    SimOptions options;
    options.policy = [device](const SimRequest &request) { return device->respond(request); };
    return options;
}

// The checks every host must pass on every run. Fails the test function that calls it, which must then
// return.
void checkRun(quint32 seed, const Plan &p, const Observed &o, const SimLine &line, qint64 elapsedMs)
{
    const QByteArray jump("iap_jump_app\r\n");
    const int status = o.status;
    const UploadFailure &failure = o.failure;
    const QList<int> &progress = o.progress;
    const bool success = status == Uploader::Ok;
    const bool outOfStep = failure.cause == UploadFailure::Cause::OutOfStep;
    const bool linkLost = failure.cause == UploadFailure::Cause::LinkLost;

    // The message is built only when a check fails.
    auto report = [&](const char *check) {
        QStringList faults;
        for (Fault f : p.faults)
            faults << QLatin1String(faultName(f));
        return QStringLiteral(
                   "%1 failed\n%2\n%3 bytes, fault chance %4 (%5)%6; status %7 \"%8\" after %9 ms; "
                   "the device:\n  %10")
            .arg(QLatin1String(check), replayHint(seed))
            .arg(p.image.size())
            .arg(p.faultChance)
            .arg(faults.join(", "))
            .arg(p.hangUpBeforeJump ? ", hang-up before the jump" : "")
            .arg(status)
            .arg(o.message)
            .arg(elapsedMs)
            .arg(line.log().join("\n  "));
    };
#define CHECK_RUN(condition) VERIFY_RUN(condition, report)

    CHECK_RUN(success || line.faultsMet() > 0); // a device that behaves gets its image
    CHECK_RUN(status == Uploader::Ok || status == Uploader::WrongAck || status == Uploader::NoReply);
    CHECK_RUN(failure.failed() != success && failure.status == status);
    CHECK_RUN(failure.step != UploadFailure::Step::Block || outOfStep || linkLost ||
              failure.attempts == Uploader::Retries + 1);
    CHECK_RUN(elapsedMs <= longestRunMs(p.image.size()));
    // All blocks through means 100, whether or not the jump could follow.
    const bool allBlocks = !progress.isEmpty() && progress.last() == 100;
    CHECK_RUN(rising(progress) && (!success || allBlocks));
    CHECK_RUN(!allBlocks || success || failure.step == UploadFailure::Step::Block ||
              failure.step == UploadFailure::Step::Jump);
    // No false success: the host reports one only when the device holds the image and took the jump
    // after it, the last thing the host sent, once. A failure never lets the jump out.
    if (success) {
        CHECK_RUN(line.completedSessions() == 1 && line.lastFlash() == p.image && line.jumpedCleanly());
        CHECK_RUN(line.wire().endsWith(jump) && line.wire().count(jump) == 1);
    } else {
        CHECK_RUN(!line.wire().contains(jump) && line.completedSessions() == 0);
    }
    // Against a line that is gone, no time-out is sat out.
    if (linkLost)
        CHECK_RUN(line.hangUpAtMs() >= 0 && elapsedMs == line.hangUpAtMs());
    // A failure that is not put down to replies out of step names the step the device was at, and every
    // block the host counted as acknowledged is in the flash. (The device may have taken the failing
    // block itself, and its repeat as the next, when the acknowledgement was lost.)
    if (!success && !outOfStep) {
        CHECK_RUN(failedWhereTheDeviceWas(failure.step, line.lastRequest().step, linkLost));
        if (failure.step == UploadFailure::Step::Jump)
            CHECK_RUN(line.flash() == p.image);
        CHECK_RUN(linkLost == (line.hangUpAtMs() >= 0));
        if (failure.step == UploadFailure::Step::Block) {
            // One further when the line went right after the last acknowledgement.
            CHECK_RUN(failure.block <= line.lastRequest().block + (linkLost ? 1 : 0));
            CHECK_RUN(line.flash().startsWith(p.image.left((failure.block - 1) * Uploader::BlockSize)));
        }
    }
#undef CHECK_RUN
}

// Uploader on the simulated port, as the desktop runs it.
Observed upload(const Plan &p, SimPort *port, VirtualClock *clock)
{
    Uploader uploader(port, p.image, clock);
    QList<int> progress;
    QObject::connect(&uploader, &Uploader::signal_upgradeProgressChanged,
                     [&progress](int v) { progress << v; });
    const int status = uploader.upload();
    // The words for a lost line are the port's, which the core's runs do not have.
    return {status, uploader.failure(), failureLine(uploader.failure(), QString()), progress};
}

// Everything a run shows, to compare two hosts' runs.
QString summary(const Observed &o, const SimLine &line, qint64 elapsedMs)
{
    const UploadFailure &f = o.failure;
    QStringList progress;
    for (int value : o.progress)
        progress << QString::number(value);
    return QStringLiteral(
               "status %1 after %2 ms: %3\ncause %4, status %5, block %6 of %7, %8 bytes, %9 attempts, "
               "time-out %10, reply %11 %12 (%13)\nprogress %14\nwire %15\n  %16")
        .arg(o.status)
        .arg(elapsedMs)
        .arg(o.message)
        .arg(int(f.cause))
        .arg(f.status)
        .arg(f.block)
        .arg(f.blocks)
        .arg(f.imageSize)
        .arg(f.attempts)
        .arg(f.timeoutMs)
        .arg(f.reply[0])
        .arg(f.reply[1])
        .arg(f.replySize)
        .arg(progress.join(QLatin1Char(' ')))
        .arg(QString::fromLatin1(line.wire().toHex()))
        .arg(line.log().join(QStringLiteral("\n  ")));
}

} // namespace

void TestRandomUploader::misbehavingDevice()
{
    for (const quint32 seed : randomSeeds(10000)) {
        const Plan p = plan(seed);
        VirtualClock clock;
        SimPort port(&clock, deviceOf(p));
        const Observed o = upload(p, &port, &clock);
        checkRun(seed, p, o, port, clock.nowMs());
        if (QTest::currentTestFailed())
            return;
    }
}

// The protocol core alone, woken by the line as a browser's loop would be: reply bytes reach it the moment
// they are due, on every third seed one at a time, and on every fifth its waits wake every few
// milliseconds for nothing. It must pass the same checks, and end every run as Uploader does on SimPort,
// where bytes come in only when the host waits.
void TestRandomUploader::misbehavingDeviceAgainstTheCore()
{
    // What the runs came to, for a long search's log: successes and failures by cause.
    QMap<QString, int> tally;
    for (const quint32 seed : randomSeeds(10000)) {
        const Plan p = plan(seed);
        VirtualClock clock;
        SimLine line(&clock, deviceOf(p));
        CoreDriving how;
        how.piece = seed % 3 == 0 ? 1 : 0;
        how.napMs = seed % 5 == 0 ? 7 : 0;
        const CoreOutcome outcome = runCore(p.image, &line, &clock, how);
        const Observed o{outcome.status, outcome.failure, failureLine(outcome.failure, QString()),
                         outcome.progress};
        checkRun(seed, p, o, line, clock.nowMs());
        if (QTest::currentTestFailed())
            return;

        VirtualClock uploaderClock;
        SimPort port(&uploaderClock, deviceOf(p));
        const Observed byUploader = upload(p, &port, &uploaderClock);
        const QString core = summary(o, line, clock.nowMs());
        const QString blocking = summary(byUploader, port, uploaderClock.nowMs());
        if (core != blocking)
            QFAIL(qPrintable(
                QStringLiteral("%1\nthe core:\n%2\nUploader:\n%3").arg(replayHint(seed), core, blocking)));
        static const char *const causes[] = {"success: the device holds the image and took the jump",
                                             "failed: no reply",
                                             "failed: wrong reply",
                                             "failed: out of step",
                                             "failed: line lost",
                                             "failed: jump not handed over"};
        ++tally[QLatin1String(causes[int(o.failure.cause)])];
    }
    for (auto it = tally.cbegin(); it != tally.cend(); ++it)
        qInfo("%d runs: %s", it.value(), qPrintable(it.key()));
}

QTEST_GUILESS_MAIN(TestRandomUploader)
#include "tst_randomuploader.moc"
