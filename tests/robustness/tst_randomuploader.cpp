// The uploader against a bootloader that misbehaves at random, on a virtual clock: many runs in a moment,
// each one replayable from its seed.

#include "failuretext.h"
#include "randomdevice.h"
#include "seeds.h"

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
};

void TestRandomUploader::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
}

void TestRandomUploader::misbehavingDevice()
{
    const QByteArray jump("iap_jump_app\r\n");
    for (const quint32 seed : randomSeeds(10000)) {
        const Plan p = plan(seed);
        auto device = std::make_shared<RandomDevice>(p);
        SimOptions options;
        options.policy = [device](const SimRequest &request) { return device->respond(request); };
        VirtualClock clock;
        SimPort port(&clock, options);
        Uploader uploader(&port, p.image, &clock);
        QList<int> progress;
        connect(&uploader, &Uploader::signal_upgradeProgressChanged, this, [&](int v) { progress << v; });
        const int status = uploader.upload();
        const UploadFailure &failure = uploader.failure();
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
                .arg(describeFailure(failure, uploader.linkError()))
                .arg(clock.nowMs())
                .arg(port.log().join("\n  "));
        };
#define CHECK_RUN(condition) VERIFY_RUN(condition, report)

        CHECK_RUN(success || port.faultsMet() > 0); // a device that behaves gets its image
        CHECK_RUN(status == Uploader::Ok || status == Uploader::WrongAck || status == Uploader::NoReply);
        CHECK_RUN(failure.failed() != success && failure.status == status);
        CHECK_RUN(failure.step != UploadFailure::Step::Block || outOfStep || linkLost ||
                  failure.attempts == Uploader::Retries + 1);
        CHECK_RUN(clock.nowMs() <= longestRunMs(p.image.size()));
        // All blocks through means 100, whether or not the jump could follow.
        const bool allBlocks = !progress.isEmpty() && progress.last() == 100;
        CHECK_RUN(rising(progress) && (!success || allBlocks));
        CHECK_RUN(!allBlocks || success || failure.step == UploadFailure::Step::Block ||
                  failure.step == UploadFailure::Step::Jump);
        // No false success: the host reports one only when the device holds the image and took the jump
        // after it, the last thing the host sent, once. A failure never lets the jump out.
        if (success) {
            CHECK_RUN(port.completedSessions() == 1 && port.lastFlash() == p.image && port.jumpedCleanly());
            CHECK_RUN(port.wire().endsWith(jump) && port.wire().count(jump) == 1);
        } else {
            CHECK_RUN(!port.wire().contains(jump) && port.completedSessions() == 0);
        }
        // Against a line that is gone, no time-out is sat out.
        if (linkLost)
            CHECK_RUN(port.hangUpAtMs() >= 0 && clock.nowMs() == port.hangUpAtMs());
        // A failure that is not put down to replies out of step names the step the device was at, and every
        // block the host counted as acknowledged is in the flash. (The device may have taken the failing
        // block itself, and its repeat as the next, when the acknowledgement was lost.)
        if (!success && !outOfStep) {
            CHECK_RUN(failedWhereTheDeviceWas(failure.step, port.lastRequest().step, linkLost));
            if (failure.step == UploadFailure::Step::Jump)
                CHECK_RUN(port.flash() == p.image);
            CHECK_RUN(linkLost == (port.hangUpAtMs() >= 0));
            if (failure.step == UploadFailure::Step::Block) {
                // One further when the line went right after the last acknowledgement.
                CHECK_RUN(failure.block <= port.lastRequest().block + (linkLost ? 1 : 0));
                CHECK_RUN(port.flash().startsWith(p.image.left((failure.block - 1) * Uploader::BlockSize)));
            }
        }
#undef CHECK_RUN
    }
}

QTEST_GUILESS_MAIN(TestRandomUploader)
#include "tst_randomuploader.moc"
