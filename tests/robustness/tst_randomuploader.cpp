// The uploader against a bootloader that misbehaves at random, on a virtual clock: many runs in a moment,
// each one replayable from its seed.

#include "seeds.h"
#include "simport.h"
#include "uploader.h"

#include <QtTest>

#include <memory>
#include <random>

namespace {

static_assert(HostReplyTimeoutNs == qint64(Uploader::ReplyTimeoutMs) * 1000 * 1000 &&
                  HostEraseTimeoutNs == qint64(Uploader::EraseTimeoutMs) * 1000 * 1000,
              "the simulated device's idea of late must be the uploader's");

// What a request meets. Each is drawn with equal chance among those a run allows.
enum class Fault
{
    None,       // taken; the acknowledgement within the time-out, its two bytes at random moments
    Drop,       // not taken; nothing comes back
    Wrong,      // not taken; two bytes that are not the acknowledgement, within the time-out
    Half,       // not taken; 0x12 alone
    Split,      // taken; 0x12 at once, 0x10 later but within the time-out
    HalfLate,   // taken; 0x12 within the time-out, 0x10 after it, while the host still listens
    Late,       // taken; the whole acknowledgement after the time-out, up to three time-outs late
    Extra,      // taken; the acknowledgement, then one to four more bytes right behind it
    HangUp,     // not taken; the line goes at once
    HangUpAfter // taken; the acknowledgement, then the line goes
};

const char *faultName(Fault fault)
{
    static const char *const names[] = {"ack",       "drop", "wrong", "half",    "split",
                                        "half-late", "late", "extra", "hang-up", "hang-up after the ack"};
    return names[int(fault)];
}

struct Plan
{
    QByteArray image;
    double faultChance = 0; // per request
    QList<Fault> faults;
    bool hangUpBeforeJump = false; // the line goes right after the last block is acknowledged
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
    p.faultChance = chances[upTo(int(std::size(chances)) - 1)];
    for (int kind = int(Fault::Drop); kind <= int(Fault::HangUpAfter); ++kind) {
        if (upTo(1))
            p.faults << Fault(kind);
    }
    p.hangUpBeforeJump = upTo(9) == 0;
    p.deviceSeed = quint32(random());
    return p;
}

// The device's side of a plan: a policy that draws each request's fate from the plan's seed.
//
// Two things stay out, because no host can tell them from a device that behaves: a fault on the jump,
// which has no reply; and a reply that arrives after the host's next request went out and after the host
// stopped listening for stray bytes (tst_replysync's replyBehindTheNextRequest shows what the host sees
// then). So extra bytes come right behind the acknowledgement; the second half of a half-late reply comes
// while the host still listens; a request that comes while an earlier reply is still on its way gets no
// delay of its own, since its answer would come after the host took the earlier one for it and moved on;
// and a late acknowledgement of the last block comes while the host still listens, since the repeat is no
// request to a device that has all its blocks and brings no answer that would give the late one away.
class RandomDevice
{
public:
    explicit RandomDevice(const Plan &plan)
        : m_random(plan.deviceSeed), m_plan(plan),
          m_blocks((plan.image.size() + Uploader::BlockSize - 1) / Uploader::BlockSize)
    {
    }

    SimResponse respond(const SimRequest &request)
    {
        const qint64 nowMs = request.atNs / (1000 * 1000);
        SimResponse response = draw(request, nowMs);
        for (const SimResponse::Chunk &chunk : response.reply)
            m_busyUntilMs = std::max(m_busyUntilMs, nowMs + chunk.delayNs / (1000 * 1000));
        return response;
    }

private:
    SimResponse draw(const SimRequest &request, qint64 nowMs)
    {
        if (request.step == SimStep::Jump)
            return SimResponse::onTime(request);
        if (m_plan.hangUpBeforeJump && request.step == SimStep::Block && request.block == m_blocks &&
            request.acknowledged())
            return SimResponse::hangUpAfterAnswer(request);
        Fault fault = Fault::None;
        if (!m_plan.faults.isEmpty() && std::bernoulli_distribution(m_plan.faultChance)(m_random))
            fault = m_plan.faults.at(int(upTo(m_plan.faults.size() - 1)));
        if ((fault == Fault::Late || fault == Fault::HalfLate) && nowMs < m_busyUntilMs)
            fault = Fault::None;

        const qint64 timeout = hostTimeoutNs(request.step) / (1000 * 1000);
        const qint64 inTime = timeout - 1;
        const QByteArray &answer = request.answer;
        SimResponse response;
        switch (fault) {
        case Fault::None: {
            const qint64 first = upTo(inTime);
            response = SimResponse::custom(true, {SimResponse::atMs(first, answer.left(1)),
                                                  SimResponse::atMs(first + upTo(inTime), answer.mid(1))});
            response.fault = nullptr;
            return response;
        }
        case Fault::Drop:
            return SimResponse::drop();
        case Fault::Wrong: {
            const char first = upTo(1) ? char(0x12) : char(upTo(255));
            char second = char(upTo(255));
            if (first == 0x12 && second == 0x10)
                second = 0x11;
            const qint64 at = upTo(inTime);
            return SimResponse::custom(false,
                                       {SimResponse::atMs(at, QByteArray(1, first)),
                                        SimResponse::atMs(at + upTo(inTime), QByteArray(1, second))},
                                       "wrong");
        }
        case Fault::Half:
            return SimResponse::custom(false, {SimResponse::atMs(upTo(inTime), QByteArray(1, 0x12))}, "half");
        case Fault::Split:
            return SimResponse::split(request, (1 + upTo(inTime - 1)) * 1000 * 1000);
        case Fault::HalfLate: {
            // The host waits a time-out for the second byte, then listens one more before it repeats.
            const qint64 first = upTo(inTime);
            const qint64 second = first + timeout + 1 + upTo(Uploader::GraceMs - 1);
            return SimResponse::custom(
                true, {SimResponse::atMs(first, answer.left(1)), SimResponse::atMs(second, answer.mid(1))},
                "half-late");
        }
        case Fault::Late: {
            const bool last = request.step == SimStep::Block && request.block == m_blocks;
            const qint64 spread = last ? Uploader::GraceMs - 1 : 2 * timeout;
            return SimResponse::late(request, (timeout + 1 + upTo(spread)) * 1000 * 1000);
        }
        case Fault::Extra: {
            QByteArray more = upTo(1) ? QByteArray("\x12\x10", 2) : QByteArray();
            for (qint64 n = more.isEmpty() ? 1 + upTo(3) : 0; n > 0; --n)
                more += char(upTo(255));
            response = SimResponse::extra(request, more);
            response.reply.first().delayNs = upTo(inTime) * 1000 * 1000;
            return response;
        }
        case Fault::HangUp:
            return SimResponse::hangUpNow();
        case Fault::HangUpAfter:
            response = SimResponse::hangUpAfterAnswer(request);
            response.reply.first().delayNs = upTo(inTime) * 1000 * 1000;
            return response;
        }
        return SimResponse::onTime(request);
    }

    qint64 upTo(qint64 limit) { return std::uniform_int_distribution<qint64>(0, limit)(m_random); }

    std::mt19937 m_random;
    const Plan &m_plan;
    const qint64 m_blocks;
    qint64 m_busyUntilMs = 0; // when the last reply scheduled so far will have arrived
};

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
                .arg(failure.describe())
                .arg(clock.nowMs())
                .arg(port.log().join("\n  "));
        };
#define CHECK_RUN(condition) VERIFY_RUN(condition, report)

        CHECK_RUN(success || port.faultsMet() > 0); // a device that behaves gets its image
        CHECK_RUN(status == Uploader::Ok || status == Uploader::WrongAck || status == Uploader::NoReply);
        CHECK_RUN(failure.failed() != success && failure.status == status);
        CHECK_RUN(failure.step != UploadFailure::Step::Block || failure.outOfStep || failure.linkLost ||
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
        if (failure.linkLost)
            CHECK_RUN(port.hangUpAtMs() >= 0 && clock.nowMs() == port.hangUpAtMs());
        // A failure that is not put down to replies out of step names the step the device was at, and every
        // block the host counted as acknowledged is in the flash. (The device may have taken the failing
        // block itself, and its repeat as the next, when the acknowledgement was lost.)
        if (!success && !failure.outOfStep) {
            CHECK_RUN(failedWhereTheDeviceWas(failure.step, port.lastRequest().step, failure.linkLost));
            if (failure.step == UploadFailure::Step::Jump)
                CHECK_RUN(port.flash() == p.image);
            CHECK_RUN(failure.linkLost == (port.hangUpAtMs() >= 0));
            if (failure.step == UploadFailure::Step::Block) {
                // One further when the line went right after the last acknowledgement.
                CHECK_RUN(failure.block <= port.lastRequest().block + (failure.linkLost ? 1 : 0));
                CHECK_RUN(port.flash().startsWith(p.image.left((failure.block - 1) * Uploader::BlockSize)));
            }
        }
#undef CHECK_RUN
    }
}

QTEST_GUILESS_MAIN(TestRandomUploader)
#include "tst_randomuploader.moc"
