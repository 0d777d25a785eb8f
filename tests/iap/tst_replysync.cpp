// Replies that do not line up with the host's requests: the upload must fail before the jump instead of
// reporting a success the device does not hold. Every case runs twice: with Uploader on SimPort, and with
// the protocol core alone, woken by the simulated line as a browser's loop would be (runCore()).

#include "failuretext.h"
#include "script.h"
#include "simdriver.h"
#include "uploader.h"

#include <QtTest>

namespace {

QByteArray image(int blocks)
{
    QByteArray bytes(blocks * Uploader::BlockSize, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 + i / 128);
    return bytes;
}

const QByteArray Ack("\x12\x10", 2);

// Taken: the device stores the block or carries out the command, whatever it sends back.
SimResponse takenWith(const QVector<SimResponse::Chunk> &reply)
{
    return SimResponse::custom(true, reply);
}

enum class Host
{
    Uploader,
    Core
};

struct Outcome
{
    int status;
    UploadFailure failure;
    QString message;
    QStringList steps;
    qint64 elapsedMs;
    QByteArray wire;
    QByteArray flash;
    int completedSessions;
};

Outcome run(Host host, const Script &script, const QByteArray &bytes)
{
    VirtualClock clock;
    if (host == Host::Uploader) {
        SimPort device(&clock, scripted(script));
        Uploader uploader(&device, bytes, &clock);
        const int status = uploader.upload();
        return {status,
                uploader.failure(),
                failureLine(uploader.failure(), uploader.linkError()),
                device.steps(),
                clock.nowMs(),
                device.wire(),
                device.flash(),
                device.completedSessions()};
    }
    SimLine line(&clock, scripted(script));
    const CoreOutcome o = runCore(bytes, &line, &clock);
    // The words for a lost line are the port's; the simulated line has none.
    return {o.status,    o.failure,    failureLine(o.failure, QString()), line.steps(), clock.nowMs(),
            line.wire(), line.flash(), line.completedSessions()};
}

} // namespace

Q_DECLARE_METATYPE(Script)

class TestReplySync : public QObject
{
    Q_OBJECT
public:
    explicit TestReplySync(Host host) : m_host(host) {}

private slots:
    void initTestCase();
    void outOfStepFailsBeforeTheJump_data();
    void outOfStepFailsBeforeTheJump();
    void irregularButInStepSucceeds_data();
    void irregularButInStepSucceeds();
    void cleanRunWaitsForNothing();
    void jumpMustBeHandedOver_data();
    void jumpMustBeHandedOver();
    void wrongReplyNamesItsBytes_data();
    void wrongReplyNamesItsBytes();
    void replyBehindTheNextRequest_data();
    void replyBehindTheNextRequest();

private:
    Outcome run(const Script &script, int blocks = 4) const { return ::run(m_host, script, image(blocks)); }
    Outcome run(const Script &script, const QByteArray &bytes) const { return ::run(m_host, script, bytes); }

    Host m_host;
};

void TestReplySync::initTestCase()
{
    qInfo("host: %s", m_host == Host::Uploader ? "Uploader on SimPort" : "the protocol core alone");
}

void TestReplySync::outOfStepFailsBeforeTheJump_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("failedStep");
    QTest::addColumn<int>("failedBlock");

    const int block = int(UploadFailure::Step::Block);
    // Late: answered after the time-out, within the listen before the repeat; the repeat never goes.
    QTest::newRow("late ack") << Script{{"block 2", 1, ackAfter(1300)}} << block << 2;
    // So late that the repeat went: the late ack is taken for the repeat's, and the repeat's own answer
    // shows up behind it.
    QTest::newRow("very late ack") << Script{{"block 2", 1, ackAfter(2500)}} << block << 2;
    QTest::newRow("second byte late")
        << Script{{"block 2", 1, takenWith({SimResponse::atMs(0, "\x12"), SimResponse::atMs(1400, "\x10")})}}
        << block << 2;
    // Twice: a second acknowledgement right behind the first.
    QTest::newRow("ack twice, block")
        << Script{{"block 3", 1, takenWith({SimResponse::atMs(0, Ack + Ack)})}} << block << 3;
    QTest::newRow("ack twice, erase") << Script{{"erase", 1, takenWith({SimResponse::atMs(5, Ack + Ack)})}}
                                      << int(UploadFailure::Step::Erase) << 0;
    QTest::newRow("stray byte behind the erase ack")
        << Script{{"erase", 1, takenWith({SimResponse::atMs(5, Ack + "\x55")})}}
        << int(UploadFailure::Step::Erase) << 0;
    QTest::newRow("three-byte refusal") << Script{{"block 1", 1, refusedWith("\x12\x11\x11")}} << block << 1;
    // A wrong reply makes the run irregular; an answer that came twice later on is then looked for
    // before the jump, even when it arrives after the next request went out.
    QTest::newRow("left over at the end")
        << Script{{"block 1", 1, refusedWith("\x12\x11")},
                  {"block 4", 1, takenWith({SimResponse::atMs(0, Ack), SimResponse::atMs(300, Ack)})}}
        << block << 4;
}

void TestReplySync::outOfStepFailsBeforeTheJump()
{
    QFETCH(Script, script);
    QFETCH(int, failedStep);
    QFETCH(int, failedBlock);

    const Outcome o = run(script);
    QCOMPARE(o.status, int(Uploader::WrongAck));
    QCOMPARE(o.failure.cause, UploadFailure::Cause::OutOfStep);
    QCOMPARE(int(o.failure.step), failedStep);
    if (failedStep == int(UploadFailure::Step::Block))
        QCOMPARE(o.failure.block, failedBlock);
    QVERIFY(!o.steps.contains("jump"));
    QVERIFY(o.message.contains("got out of step"));
    QVERIFY(o.message.contains("the new firmware was not started"));
    QVERIFY(!o.message.contains("refused"));
}

void TestReplySync::irregularButInStepSucceeds_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<qint64>("elapsedMs");

    // Each costs its time-outs, a listen before a repeat, one after the acknowledged repeat and one
    // before the jump; nothing came, so the exchange is trusted.
    const qint64 t = Uploader::ReplyTimeoutMs;
    const qint64 g = Uploader::GraceMs;
    QTest::newRow("lost reply") << Script{{"block 2", 1, SimResponse::drop()}} << t + g + g + g;
    QTest::newRow("half reply") << Script{{"block 2", 1, SimResponse::half()}} << t + g + g + g;
    QTest::newRow("refused once") << Script{{"block 3", 1, SimResponse::wrong()}} << g + g;
    QTest::newRow("split ack")
        << Script{{"block 3", 1, takenWith({SimResponse::atMs(0, "\x12"), SimResponse::atMs(900, "\x10")})}}
        << qint64(900);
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

void TestReplySync::jumpMustBeHandedOver_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("jumpWritten");
    // The device leaves right after acknowledging the last block: the last look finds the line gone.
    QTest::newRow("hang-up before the jump")
        << Script{{"block 3", 1, SimResponse::hangUpAfterAnswer({SimStep::Block, 3, 1, 0, Ack})}} << false;
    // The line goes away as the jump arrives, so the hand-over is what fails.
    QTest::newRow("hang-up at the jump") << Script{{"jump", 1, SimResponse::hangUpNow()}} << true;
}

void TestReplySync::jumpMustBeHandedOver()
{
    QFETCH(Script, script);
    QFETCH(bool, jumpWritten);
    const Outcome o = run(script, 3);
    QCOMPARE(o.status, int(Uploader::NoReply));
    QCOMPARE(o.flash, image(3)); // every block was taken
    QCOMPARE(o.completedSessions, 0);
    QCOMPARE(o.wire.endsWith("iap_jump_app\r\n"), jumpWritten);
    QCOMPARE(o.failure.step, UploadFailure::Step::Jump);
    QVERIFY(o.message.startsWith("starting the new firmware: "));
}

void TestReplySync::wrongReplyNamesItsBytes_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("refused count")
        << Script{{"announce", 1, SimResponse::wrong()}}
        << "announcing the block count: The flight controller refused the firmware: it is larger than this "
           "flight controller takes, or it is not made for it. It answered 0x12 0x11 instead of the "
           "acknowledgement 0x12 0x10. The firmware has 4 blocks (512 bytes).";
    // Not the device's refusal: a stray byte in front of the acknowledgement says nothing about the image.
    QTest::newRow("stray byte in front")
        << Script{{"announce", 1, refusedWith("\x55\x12")}}
        << "announcing the block count: The flight controller gave an "
           "unexpected answer. It answered 0x55 0x12 instead of the "
           "acknowledgement 0x12 0x10. The firmware has 4 blocks (512 bytes).";
}

void TestReplySync::wrongReplyNamesItsBytes()
{
    QFETCH(Script, script);
    QFETCH(QString, message);
    const Outcome o = run(script);
    QCOMPARE(o.status, int(Uploader::WrongAck));
    QCOMPARE(o.message, message);
}

// A reply that arrives after the host's next request went out, and after the host stopped listening for
// strays, is that request's answer as far as any host can tell. These runs show what the host sees: a
// success, while the device completes nothing. The random tests therefore keep such replies out of
// their mix.
void TestReplySync::replyBehindTheNextRequest_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("blockSteps");
    // Block 2's second acknowledgement stands in for block 3's lost answer: the device takes block 4's
    // frame as block 3 and meets the jump where block 4 should start.
    QTest::newRow("extra ack 100 ms behind, next answer lost")
        << Script{{"block 2", 1, takenWith({SimResponse::atMs(0, Ack), SimResponse::atMs(100, Ack)})},
                  {"block 3", 1, SimResponse::drop()}}
        << 4 * Uploader::BlockSize << QStringList({"block 1", "block 2", "block 3", "block 3", "jump"});
    // The last block's acknowledgement comes after the listen before the repeat, and is taken for the
    // repeat's. The device has all its blocks: the short repeat is noise on the line, unanswered, and the
    // jump behind it is no command.
    QTest::newRow("last block acknowledged 2.5 s late")
        << Script{{"block 4", 1, ackAfter(2500)}} << 3 * Uploader::BlockSize + 20
        << QStringList({"block 1", "block 2", "block 3", "block 4"});
    // Block 2 answered late beyond the listen, and its repeat (block 3 to the device) late again: the
    // repeat's answer comes after the listen behind the first and is taken for block 3's, and so on, one
    // behind, to the end.
    QTest::newRow("late twice") << Script{{"block 2", 1, ackAfter(2500)},
                                          {"block 3", 1, ackAfter(2000)},
                                          {"block 4", 1, ackAfter(600)}}
                                << 3 * Uploader::BlockSize + 20
                                << QStringList({"block 1", "block 2", "block 3", "block 4"});
}

void TestReplySync::replyBehindTheNextRequest()
{
    QFETCH(Script, script);
    QFETCH(int, size);
    QFETCH(QStringList, blockSteps);
    const Outcome o = run(script, image(4).left(size));
    QCOMPARE(o.status, 0);
    QCOMPARE(o.steps.mid(3), blockSteps);
    QCOMPARE(o.completedSessions, 0);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestReplySync uploader(Host::Uploader);
    TestReplySync core(Host::Core);
    const int uploaderFailed = QTest::qExec(&uploader, argc, argv);
    return uploaderFailed | QTest::qExec(&core, argc, argv);
}
#include "tst_replysync.moc"
