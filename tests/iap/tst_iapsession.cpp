// The protocol core on its own: what it asks of a driver, and that how a driver hands it bytes and time
// (all at once or byte by byte, woken only when needed or again and again for nothing) never changes an
// upload.

#include "script.h"
#include "simdriver.h"

#include <QtTest>

namespace {

QByteArray patterned(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char(i * 11 + i / 128);
    return image;
}

const std::uint8_t *bytes(const QByteArray &data)
{
    return reinterpret_cast<const std::uint8_t *>(data.constData());
}

// "step block attempt: reply status ms", the step as UploadFailure::Step numbers it.
QString exchangeShown(const IapExchange &e)
{
    const QByteArray reply(reinterpret_cast<const char *>(e.reply.data()), e.replySize);
    return QStringLiteral("%1 %2 %3: %4 %5 %6")
        .arg(int(e.step))
        .arg(e.block)
        .arg(e.attempt)
        .arg(reply.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(reply.toHex(' ')))
        .arg(e.status)
        .arg(e.msecs);
}

QString shown(const IapAction &a, const IapSession &session)
{
    static const char *const notes[] = {"clear flag sent", "looked",          "byte",      "clear flag done",
                                        "erase done",      "transfer starts", "size",      "block count",
                                        "retry",           "out of step",     "discarded", "phase",
                                        "exchange"};
    if (a.kind == IapAction::Kind::Note && a.note == IapAction::Note::Exchange)
        return QStringLiteral("exchange ") + exchangeShown(session.lastExchange());
    const QByteArray text(reinterpret_cast<const char *>(a.data), int(a.size));
    switch (a.kind) {
    case IapAction::Kind::Write:
        return QStringLiteral("write %1").arg(a.size);
    case IapAction::Kind::Wait:
        return QStringLiteral("wait until %1").arg(a.deadlineMs);
    case IapAction::Kind::HandOver:
        return QStringLiteral("hand over %1 by %2")
            .arg(QString::fromLatin1(text.trimmed()))
            .arg(a.deadlineMs);
    case IapAction::Kind::Progress:
        return QStringLiteral("progress %1").arg(a.value);
    case IapAction::Kind::Note:
        return QStringLiteral("%1 %2").arg(QLatin1String(notes[int(a.note)]),
                                           text.isEmpty() ? QString::number(a.value)
                                                          : QString::fromLatin1(text.trimmed()));
    case IapAction::Kind::Done:
        return QStringLiteral("done %1").arg(a.value);
    }
    return QString();
}

const QByteArray Ack("\x12\x10", 2);

} // namespace

Q_DECLARE_METATYPE(Script)

class TestIapSession : public QObject
{
    Q_OBJECT
private slots:
    void drivingStyleChangesNothing_data();
    void drivingStyleChangesNothing();
    void cleanRunStepByStep();
    void handOverMustBeAnswered();
    void lineGoneBeforeTheFirstReply();
    void eachExchangeIsToldOnce();
    void bytesBeforeTheFirstCommandAreDropped_data();
    void bytesBeforeTheFirstCommandAreDropped();
};

void TestIapSession::drivingStyleChangesNothing_data()
{
    QTest::addColumn<Script>("script");
    QTest::newRow("clean") << Script();
    QTest::newRow("block 2 lost once") << Script{{"block 2", 1, SimResponse::drop()}};
    QTest::newRow("block 2 split") << Script{
        {"block 2", 1,
         SimResponse::custom(true, {SimResponse::atMs(0, "\x12"), SimResponse::atMs(700, "\x10")})}};
    QTest::newRow("block 2 late") << Script{{"block 2", 1, ackAfter(1300)}};
    QTest::newRow("block 3 refused every time") << Script{{"block 3", 0, SimResponse::wrong()}};
    QTest::newRow("erase after 19 s") << Script{{"erase", 1, ackAfter(19000)}};
    QTest::newRow("gone at block 3") << Script{{"block 3", 1, SimResponse::hangUpNow()}};
    QTest::newRow("gone after the last block")
        << Script{{"block 8", 1, SimResponse::hangUpAfterAnswer({SimStep::Block, 8, 1, 0, Ack})}};
}

void TestIapSession::drivingStyleChangesNothing()
{
    QFETCH(Script, script);
    const QByteArray image = patterned(1000);
    auto drive = [&](int piece, qint64 napMs) {
        VirtualClock clock;
        SimLine line(&clock, scripted(script));
        CoreDriving how;
        how.piece = piece;
        how.napMs = napMs;
        const CoreOutcome o = runCore(image, &line, &clock, how);
        QStringList progress;
        for (int value : o.progress)
            progress << QString::number(value);
        return QStringLiteral(
                   "status %1, cause %2, step %3, block %4, after %5 ms, %6 retries, progress %7; %8")
            .arg(o.status)
            .arg(int(o.failure.cause))
            .arg(int(o.failure.step))
            .arg(o.failure.block)
            .arg(clock.nowMs())
            .arg(o.retries)
            .arg(progress.join(' '), line.log().join(" | "));
    };
    const QString plain = drive(0, 0);
    QCOMPARE(drive(1, 0), plain);
    QCOMPARE(drive(0, 1), plain);
    QCOMPARE(drive(1, 333), plain);
}

// Everything the core asks of its driver in a clean run of three bytes, in order.
void TestIapSession::cleanRunStepByStep()
{
    const QByteArray image("abc");
    IapSession session(bytes(image), std::size_t(image.size()));
    QStringList asked;
    for (int guard = 0; guard < 100 && !session.finished(); ++guard) {
        const IapAction &a = session.next(0);
        asked << shown(a, session);
        // Every reply waited for comes at once; the last look before the jump finds nothing.
        if (a.kind == IapAction::Kind::Wait && a.deadlineMs > 0)
            session.received(bytes(Ack), 2);
        if (a.kind == IapAction::Kind::HandOver)
            session.handedOver(true);
    }
    asked << shown(session.next(0), session);
    asked << shown(session.next(5000), session);
    const QStringList reply = {"looked 2", "byte 18", "looked 1", "byte 16"};
    // The phases (0 clearing the flag, 1 erasing, 2 writing, 3 starting) come as soon as they are reached.
    QStringList expected = {"write 16", "clear flag sent iap_clear_flag", "phase 0", "wait until 1000"};
    expected << reply << "clear flag done 0"
             << "exchange 1 0 1: 12 10 0 0";
    expected << "phase 1"
             << "write 7"
             << "wait until 20000" << reply << "erase done 0"
             << "exchange 2 0 1: 12 10 0 0";
    expected << "progress 15"
             << "transfer starts 0"
             << "size 3"
             << "block count iap_down_00001"
             << "phase 2";
    expected << "write 16"
             << "wait until 1000" << reply << "exchange 3 0 1: 12 10 0 0";
    expected << "write 1"
             << "write 3"
             << "write 1"
             << "wait until 1000" << reply << "exchange 4 1 1: 12 10 0 0"
             << "progress 100"
             << "phase 2";
    expected << "wait until 0"
             << "phase 3"
             << "hand over iap_jump_app by 1000"
             << "done 0"
             << "done 0"
             << "done 0";
    QCOMPARE(asked, expected);
    QVERIFY(!session.failure().failed());
}

// The jump counts as handed over only when the driver says so in time; it is offered once.
void TestIapSession::handOverMustBeAnswered()
{
    const QByteArray image("abc");
    IapSession session(bytes(image), std::size_t(image.size()));
    int handOvers = 0;
    qint64 now = 0;
    for (int guard = 0; guard < 200 && !session.finished(); ++guard) {
        const IapAction &a = session.next(now);
        if (a.kind == IapAction::Kind::HandOver)
            ++handOvers;
        else if (a.kind == IapAction::Kind::Wait && handOvers == 0 && a.deadlineMs > now)
            session.received(bytes(Ack), 2);
        else if (a.kind == IapAction::Kind::Wait)
            now = a.deadlineMs; // the driver never answers the hand-over
    }
    QCOMPARE(handOvers, 1);
    QCOMPARE(now, qint64(IapSession::JumpSendTimeoutMs));
    QCOMPARE(session.status(), int(IapSession::NoReply));
    QCOMPARE(session.failure().step, UploadFailure::Step::Jump);
    QCOMPARE(session.failure().cause, UploadFailure::Cause::NotHandedOver);
}

// Every request is told once with its reply, attempt and time: the missing reply, a reply that stopped
// after its first byte and a wrong one among them, each attempt at a block on its own.
void TestIapSession::eachExchangeIsToldOnce()
{
    struct Reply
    {
        QByteArray bytes; // none: the request's time runs out
        qint64 afterMs;
    };
    const QVector<Reply> device = {
        {Ack, 3},    {Ack, 40}, {Ack, 1}, {QByteArray(), 0}, {"\x12\x11", 2}, {Ack, 5}, // block 1
        {"\x12", 1}, {Ack, 1},                                                          // block 2
    };
    const QByteArray image = patterned(200);
    IapSession session(bytes(image), std::size_t(image.size()));
    QStringList told;
    qint64 now = 0;
    bool asked = false; // a request went since the last reply
    int replies = 0;
    for (int guard = 0; guard < 1000 && !session.finished(); ++guard) {
        const IapAction &a = session.next(now);
        if (a.kind == IapAction::Kind::Write) {
            asked = true;
        } else if (a.kind == IapAction::Kind::Wait && asked && a.deadlineMs > now) {
            // The reply to the request; anything else waited for (a listen, a byte missing) never comes.
            asked = false;
            const Reply &reply = device.at(replies++);
            now = reply.bytes.isEmpty() ? a.deadlineMs : now + reply.afterMs;
            session.received(bytes(reply.bytes), std::size_t(reply.bytes.size()));
        } else if (a.kind == IapAction::Kind::Wait) {
            now = std::max<qint64>(now, a.deadlineMs);
        } else if (a.kind == IapAction::Kind::HandOver) {
            session.handedOver(true);
        } else if (a.kind == IapAction::Kind::Note && a.note == IapAction::Note::Exchange) {
            QCOMPARE(a.value, session.lastExchange().status);
            told << exchangeShown(session.lastExchange());
        }
    }
    QCOMPARE(session.status(), int(IapSession::Ok));
    QCOMPARE(replies, device.size());
    QCOMPARE(told, QStringList({"1 0 1: 12 10 0 3", "2 0 1: 12 10 0 40", "3 0 1: 12 10 0 1",
                                "4 1 1: - -138 1000", "4 1 2: 12 11 -5 2", "4 1 3: 12 10 0 5",
                                // the second byte's time-out counts from when it was first looked for
                                "4 2 1: 12 -138 1001", "4 2 2: 12 10 0 1"}));
}

// A line that is already gone is not waited on.
void TestIapSession::lineGoneBeforeTheFirstReply()
{
    const QByteArray image = patterned(300);
    IapSession session(bytes(image), std::size_t(image.size()));
    QCOMPARE(session.next(0).kind, IapAction::Kind::Write);
    session.lineLost();
    QStringList asked;
    for (int guard = 0; guard < 10 && !session.finished(); ++guard)
        asked << shown(session.next(0), session);
    asked << shown(session.next(0), session);
    QCOMPARE(asked,
             QStringList({"clear flag sent iap_clear_flag", "phase 0", "looked 0", "clear flag done -138",
                          "exchange 1 0 1: - -138 0", "done -138", "done -138"}));
    QCOMPARE(session.failure().step, UploadFailure::Step::ClearFlag);
    QCOMPARE(session.failure().cause, UploadFailure::Cause::LinkLost);
    QCOMPARE(session.failure().timeoutMs, IapSession::ReplyTimeoutMs);
}

void TestIapSession::bytesBeforeTheFirstCommandAreDropped_data()
{
    QTest::addColumn<int>("settleMs");
    QTest::addColumn<QByteArray>("early"); // on the line before the session's first call
    QTest::addColumn<QByteArray>("late");  // arrives 5 ms into the settle
    QTest::addColumn<QStringList>("start");
    const QStringList quietStart = {"write 16"};
    QTest::newRow("nothing, no settle") << 0 << QByteArray() << QByteArray() << quietStart;
    QTest::newRow("a left-over ack, no settle")
        << 0 << Ack << QByteArray() << QStringList{"discarded 2", "write 16"};
    QTest::newRow("nothing, settled")
        << 100 << QByteArray() << QByteArray() << QStringList{"wait until 100", "write 16"};
    QTest::newRow("a banner arriving while it settles")
        << 100 << QByteArray("BOOT") << QByteArray("LOADER v1\r\n")
        << QStringList{"wait until 100", "wait until 100", "discarded 15", "write 16"};
    QTest::newRow("a lone byte after the settle began")
        << 100 << QByteArray() << QByteArray("\x12", 1)
        << QStringList{"wait until 100", "wait until 100", "discarded 1", "write 16"};
}

// Whatever was on the line before the host said anything is no reply: it goes, once, and the upload that
// follows is the clean one.
void TestIapSession::bytesBeforeTheFirstCommandAreDropped()
{
    QFETCH(int, settleMs);
    QFETCH(QByteArray, early);
    QFETCH(QByteArray, late);
    QFETCH(QStringList, start);
    const QByteArray image("abc");
    IapSession session(bytes(image), std::size_t(image.size()), settleMs);
    session.received(bytes(early), std::size_t(early.size()));
    QStringList asked;
    qint64 now = 0;
    bool lateSent = false;
    int writes = 0;
    for (int guard = 0; guard < 100 && !session.finished(); ++guard) {
        const IapAction &a = session.next(now);
        if (asked.size() < start.size())
            asked << shown(a, session);
        if (a.kind == IapAction::Kind::Write)
            ++writes;
        if (a.kind == IapAction::Kind::Wait && writes == 0) {
            // The settle: woken by the late bytes once, else to its end.
            if (!late.isEmpty() && !lateSent) {
                now = 5;
                session.received(bytes(late), std::size_t(late.size()));
                lateSent = true;
            } else {
                now = a.deadlineMs;
            }
        } else if (a.kind == IapAction::Kind::Wait && a.deadlineMs > now) {
            session.received(bytes(Ack), 2);
        } else if (a.kind == IapAction::Kind::HandOver) {
            session.handedOver(true);
        }
    }
    QCOMPARE(asked, start);
    QCOMPARE(session.status(), int(IapSession::Ok));
    QCOMPARE(now, qint64(settleMs));
}

QTEST_GUILESS_MAIN(TestIapSession)
#include "tst_iapsession.moc"
