// Replies that do not line up with the host's requests: the upload must fail before the jump instead of
// reporting a success the device does not hold.

#include "scripteddevice.h"
#include "uploader.h"

#include <QtTest>

namespace {

using Reply = ScriptedDevice::Reply;

QByteArray image(int blocks)
{
    QByteArray bytes(blocks * Uploader::BlockSize, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 + i / 128);
    return bytes;
}

Reply bytesAt(qint64 delayMs, const QByteArray &bytes)
{
    Reply reply;
    for (char c : bytes)
        reply << ScriptedDevice::TimedByte{delayMs, c};
    return reply;
}

const QByteArray Ack("\x12\x10", 2);

// What the device does differently from a prompt acknowledgement: at a step, on an attempt.
struct Deviation
{
    QString step;
    int attempt;
    Reply reply;
};
using Script = QList<Deviation>;

struct Outcome
{
    int status;
    UploadFailure failure;
    QStringList steps;
    qint64 elapsedMs;
};

Outcome run(const Script &script, int blocks = 4, const QString &hangUpStep = QString())
{
    VirtualClock clock;
    ScriptedDevice device(&clock);
    device.setResponder([&](const QString &step, int attempt) {
        for (const Deviation &d : script) {
            if (d.step == step && d.attempt == attempt)
                return d.reply;
        }
        return ScriptedDevice::ack();
    });
    if (!hangUpStep.isEmpty())
        device.hangUpAt(hangUpStep);
    Uploader uploader(&device, image(blocks), &clock);
    const int status = uploader.upload();
    return {status, uploader.failure(), device.steps(), clock.nowMs()};
}

} // namespace

Q_DECLARE_METATYPE(Script)

class TestReplySync : public QObject
{
    Q_OBJECT
private slots:
    void outOfStepFailsBeforeTheJump_data();
    void outOfStepFailsBeforeTheJump();
    void irregularButInStepSucceeds_data();
    void irregularButInStepSucceeds();
    void cleanRunWaitsForNothing();
    void jumpMustBeHandedOver();
    void wrongReplyNamesItsBytes_data();
    void wrongReplyNamesItsBytes();
};

void TestReplySync::outOfStepFailsBeforeTheJump_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("failedStep");
    QTest::addColumn<int>("failedBlock");

    const int block = int(UploadFailure::Step::Block);
    // Late: answered after the time-out, within the listen before the repeat; the repeat never goes.
    QTest::newRow("late ack") << Script{{"block 1", 0, ScriptedDevice::ack(1300)}} << block << 2;
    // So late that the repeat went: the late ack is taken for the repeat's, and the repeat's own answer
    // shows up behind it.
    QTest::newRow("very late ack") << Script{{"block 1", 0, ScriptedDevice::ack(2500)}} << block << 2;
    QTest::newRow("second byte late") << Script{{"block 1", 0, bytesAt(0, "\x12") + bytesAt(1400, "\x10")}}
                                      << block << 2;
    // Twice: a second acknowledgement right behind the first.
    QTest::newRow("ack twice, block") << Script{{"block 2", 0, bytesAt(0, Ack + Ack)}} << block << 3;
    QTest::newRow("ack twice, erase") << Script{{"erase", 0, bytesAt(5, Ack + Ack)}}
                                      << int(UploadFailure::Step::Erase) << 0;
    QTest::newRow("stray byte behind the erase ack")
        << Script{{"erase", 0, bytesAt(5, Ack + "\x55")}} << int(UploadFailure::Step::Erase) << 0;
    QTest::newRow("three-byte refusal") << Script{{"block 0", 0, bytesAt(0, "\x12\x11\x11")}} << block << 1;
    // A wrong reply makes the run irregular; an answer that came twice later on is then looked for
    // before the jump, even when it arrives after the next request went out.
    QTest::newRow("left over at the end")
        << Script{{"block 0", 0, bytesAt(0, "\x12\x11")}, {"block 3", 0, ScriptedDevice::ack() + bytesAt(300, Ack)}}
        << block << 4;
}

void TestReplySync::outOfStepFailsBeforeTheJump()
{
    QFETCH(Script, script);
    QFETCH(int, failedStep);
    QFETCH(int, failedBlock);

    const Outcome o = run(script);
    QCOMPARE(o.status, int(Uploader::WrongAck));
    QVERIFY(o.failure.outOfStep);
    QCOMPARE(int(o.failure.step), failedStep);
    if (failedStep == int(UploadFailure::Step::Block))
        QCOMPARE(o.failure.block, failedBlock);
    QVERIFY(!o.steps.contains("jump"));
    QVERIFY(o.failure.describe().contains("got out of step"));
    QVERIFY(o.failure.describe().contains("reconnect the drone and upload again"));
    QVERIFY(!o.failure.describe().contains("refused"));
}

void TestReplySync::irregularButInStepSucceeds_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<qint64>("elapsedMs");

    // Each costs its time-outs, a listen before a repeat, one after the acknowledged repeat and one
    // before the jump; nothing came, so the exchange is trusted.
    const qint64 t = Uploader::ReplyTimeoutMs;
    const qint64 g = Uploader::GraceMs;
    QTest::newRow("lost reply") << Script{{"block 1", 0, Reply()}} << t + g + g + g;
    QTest::newRow("half reply") << Script{{"block 1", 0, bytesAt(0, "\x12")}} << t + g + g + g;
    QTest::newRow("refused once") << Script{{"block 2", 0, bytesAt(0, "\x12\x11")}} << g + g;
    QTest::newRow("split ack") << Script{{"block 2", 0, bytesAt(0, "\x12") + bytesAt(900, "\x10")}} << qint64(900);
}

void TestReplySync::irregularButInStepSucceeds()
{
    QFETCH(Script, script);
    QFETCH(qint64, elapsedMs);
    const Outcome o = run(script);
    QCOMPARE(o.status, 0);
    QVERIFY(!o.failure.failed());
    QCOMPARE(o.steps.last(), QString("jump"));
    QCOMPARE(o.elapsedMs, elapsedMs);
}

void TestReplySync::cleanRunWaitsForNothing()
{
    const Outcome o = run(Script{});
    QCOMPARE(o.status, 0);
    QCOMPARE(o.elapsedMs, qint64(0));
}

void TestReplySync::jumpMustBeHandedOver()
{
    // The device leaves right after acknowledging the last block: the jump never reaches it.
    VirtualClock clock;
    ScriptedDevice device(&clock);
    device.hangUpAt("jump");
    int blocksAcked = 0;
    device.setResponder([&](const QString &step, int) {
        if (step.startsWith("block"))
            ++blocksAcked;
        return ScriptedDevice::ack();
    });
    Uploader uploader(&device, image(3), &clock);
    // The scripted line goes away as the jump arrives, so the hand-over is what fails.
    QCOMPARE(uploader.upload(), int(Uploader::NoReply));
    QCOMPARE(blocksAcked, 3);
    QCOMPARE(uploader.failure().step, UploadFailure::Step::Jump);
    QVERIFY(uploader.failure().describe().startsWith("start of the application: "));
}

void TestReplySync::wrongReplyNamesItsBytes_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("refused count") << Script{{"announce", 0, bytesAt(0, "\x12\x11")}}
                                   << "block count: the device refused 4 blocks (512 bytes) with 0x12 0x11: the image "
                                      "may be larger than this flight controller's flash, or not firmware for it";
    // Not the device's refusal: a stray byte in front of the acknowledgement says nothing about the image.
    QTest::newRow("stray byte in front") << Script{{"announce", 0, bytesAt(0, "\x55\x12")}}
                                         << "block count: wrong acknowledgement (0x55 0x12)";
}

void TestReplySync::wrongReplyNamesItsBytes()
{
    QFETCH(Script, script);
    QFETCH(QString, message);
    const Outcome o = run(script);
    QCOMPARE(o.status, int(Uploader::WrongAck));
    QCOMPARE(o.failure.describe(), message);
}

QTEST_GUILESS_MAIN(TestReplySync)
#include "tst_replysync.moc"
