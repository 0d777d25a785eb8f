// The uploader against a bootloader that misbehaves at random, on a virtual clock: many runs in a moment,
// each one replayable from its seed.

#include "faultybootloader.h"
#include "seeds.h"
#include "uploader.h"

#include <QtTest>

#include <random>

namespace {

using Fault = FaultyBootloader::Fault;

struct Plan
{
    QByteArray image;
    FaultyBootloader::Behaviour behaviour;
    quint32 deviceSeed = 0;
};

Plan plan(quint32 seed)
{
    std::mt19937 random(seed);
    auto upTo = [&](int limit) { return std::uniform_int_distribution<int>(0, limit)(random); };
    Plan p;
    // Sizes next to a block boundary are where a frame is cut wrong.
    static const int edges[] = {1, 2, 127, 128, 129, 255, 256, 257, 1024};
    const int size = upTo(1) ? edges[upTo(int(std::size(edges)) - 1)] : 1 + upTo(20 * Uploader::BlockSize);
    p.image.resize(size);
    for (char &c : p.image)
        c = char(upTo(255));
    static const double chances[] = {0.0, 0.02, 0.1, 0.3, 0.6};
    p.behaviour.faultChance = chances[upTo(int(std::size(chances)) - 1)];
    const QList<Fault> kinds{Fault::Drop, Fault::Wrong, Fault::Split, Fault::HalfLate,
                             Fault::Late, Fault::Extra, Fault::HangUp};
    for (Fault kind : kinds) {
        if (upTo(1))
            p.behaviour.faults << kind;
    }
    p.deviceSeed = quint32(random());
    return p;
}

// The longest a run may take: every reply byte may use up its whole time-out, every block all its attempts.
qint64 longestRunMs(int imageSize)
{
    const qint64 blocks = (imageSize + Uploader::BlockSize - 1) / Uploader::BlockSize;
    const qint64 reply = Uploader::ReplyTimeoutMs;
    return 2 * reply + 2 * Uploader::EraseTimeoutMs + 2 * reply +
           blocks * (Uploader::Retries + 1) * 2 * reply;
}

UploadFailure::Step stepOf(FaultyBootloader::Request request)
{
    switch (request) {
    case FaultyBootloader::Request::ClearFlag:
        return UploadFailure::Step::ClearFlag;
    case FaultyBootloader::Request::Erase:
        return UploadFailure::Step::Erase;
    case FaultyBootloader::Request::Announce:
        return UploadFailure::Step::Announce;
    case FaultyBootloader::Request::Block:
        return UploadFailure::Step::Block;
    case FaultyBootloader::Request::Noise:
        break;
    }
    return UploadFailure::Step::None;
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
    int runs = 0;
    int outOfStep = 0;
    int wrongSuccesses = 0;
    quint32 firstWrongSuccess = 0;
    for (const quint32 seed : randomSeeds(400)) {
        ++runs;
        const Plan p = plan(seed);
        VirtualClock clock;
        FaultyBootloader device(&clock, p.deviceSeed, p.behaviour);
        Uploader uploader(&device, p.image, &clock);
        QList<int> progress;
        connect(&uploader, &Uploader::signal_upgradeProgressChanged, this, [&](int v) { progress << v; });
        const int status = uploader.upload();
        const UploadFailure &failure = uploader.failure();
        const bool success = status == Uploader::Ok;

        // The message is built only when a check fails.
        auto report = [&](const char *check) {
            QStringList faults;
            for (Fault f : p.behaviour.faults)
                faults << FaultyBootloader::faultName(f);
            return QStringLiteral(
                       "%1 failed\n%2\n%3 bytes, fault chance %4 (%5); status %6 \"%7\" after %8 ms, "
                       "%9; the device:\n  %10")
                .arg(QLatin1String(check), replayHint(seed))
                .arg(p.image.size())
                .arg(p.behaviour.faultChance)
                .arg(faults.join(", "))
                .arg(status)
                .arg(failure.describe())
                .arg(clock.nowMs())
                .arg(device.outOfStep() ? "out of step" : "in step")
                .arg(device.log().join("\n  "));
        };
#define CHECK_RUN(condition) VERIFY_RUN(condition, report)

        CHECK_RUN(success || device.faultsMade() > 0); // a device that behaves gets its image
        CHECK_RUN(status == Uploader::Ok || status == Uploader::WrongAck || status == Uploader::NoReply);
        CHECK_RUN(failure.failed() != success && failure.status == status);
        CHECK_RUN(failure.step != UploadFailure::Step::Block || failure.attempts == Uploader::Retries + 1);
        CHECK_RUN(clock.nowMs() <= longestRunMs(p.image.size()));
        CHECK_RUN(rising(progress) && (!progress.isEmpty() && progress.last() == 100) == success);
        // The jump is the last thing a successful run sends, and nothing else ever sends it.
        CHECK_RUN(success ? device.written().endsWith(jump) && device.written().count(jump) == 1
                          : !device.written().contains(jump));
        // Against a line that is gone, no time-out is sat out.
        if (failure.linkLost)
            CHECK_RUN(device.hangUpAt() >= 0 && clock.nowMs() == device.hangUpAt());

        if (device.outOfStep()) {
            // The protocol numbers nothing: once the host has taken a late or extra byte for the reply to
            // its latest request, neither side can tell which request was answered, and the device takes
            // a resent frame for the next block. What remains to judge is judged above; the cost is counted.
            ++outOfStep;
            if (success && (device.completedSessions() != 1 || device.flashed() != p.image)) {
                if (wrongSuccesses++ == 0)
                    firstWrongSuccess = seed;
            }
            continue;
        }
        // While every reply the host reads is the one to its latest request, the host knows where the
        // device is: success means the device has exactly the image; a failure names the step the device
        // was at, and every block the host counted as acknowledged is in the flash. (The device may have
        // taken the failing block itself, and its resend as the next, when the acknowledgement was lost.)
        CHECK_RUN(success == (device.completedSessions() == 1));
        if (success) {
            CHECK_RUN(device.flashed() == p.image);
        } else {
            CHECK_RUN(failure.step == stepOf(device.lastRequest()));
            CHECK_RUN(failure.linkLost == (device.hangUpAt() >= 0));
            if (failure.step == UploadFailure::Step::Block) {
                CHECK_RUN(failure.block <= device.lastBlock() + 1);
                CHECK_RUN(device.flash().startsWith(p.image.left((failure.block - 1) * Uploader::BlockSize)));
            }
        }
#undef CHECK_RUN
    }
    qInfo("%d of %d runs went out of step; in %d of those the host reported success while the device does "
          "not hold the image (the first: seed %u)",
          outOfStep, runs, wrongSuccesses, firstWrongSuccess);
}

QTEST_GUILESS_MAIN(TestRandomUploader)
#include "tst_randomuploader.moc"
