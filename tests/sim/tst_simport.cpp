// The simulated bootloader behind the port interface, on a virtual clock: its fault kinds as a host meets
// them, replies in order, hang-ups, and what the policy is told.

#include "simport.h"

#include <QTest>

namespace {

const QByteArray Ack("\x12\x10", 2);
const int TimeoutMs = 1000; // the host's wait per reply byte

QByteArray frame(const QByteArray &data)
{
    char sum = 0;
    for (char c : data)
        sum ^= c;
    return char(data.size()) + data + sum;
}

const QByteArray Block(128, 'b');

// The host's side: writes, and reads with the waits the port offers.
struct Host
{
    explicit Host(const SimOptions &options = SimOptions()) : port(&clock, options) {}

    bool send(const QByteArray &bytes) { return port.write(bytes.constData(), bytes.size()) == bytes.size(); }
    // Everything that arrives within ms from now.
    QByteArray collect(int ms)
    {
        QByteArray got;
        const qint64 end = clock.nowMs() + ms;
        while (port.waitForReadyRead(int(end - clock.nowMs())) == IapPort::Wait::Ready) {
            char buffer[64];
            got.append(buffer, int(port.read(buffer, sizeof buffer)));
            if (clock.nowMs() >= end)
                break;
        }
        return got;
    }
    // Clear, erase and a count of `blocks`, each acknowledged at once.
    bool begin(int blocks)
    {
        for (const QByteArray &command :
             {QByteArray("iap_clear_flag\r\n"), QByteArray("erase\r\n"),
              "iap_down_" + QByteArray::number(blocks).rightJustified(5, '0') + "\r\n"}) {
            if (!send(command) || collect(0) != Ack)
                return false;
        }
        return true;
    }

    VirtualClock clock;
    SimPort port;
};

SimOptions faultAt(SimOptions::Step step, SimOptions::FaultKind kind, int block = 0)
{
    SimOptions options;
    SimOptions::Fault fault;
    fault.step = step;
    fault.block = block;
    fault.kind = kind;
    options.faults << fault;
    return options;
}

} // namespace

Q_DECLARE_METATYPE(SimOptions::FaultKind)

class TestSimPort : public QObject
{
    Q_OBJECT
private slots:
    void faultKinds_data();
    void faultKinds();
    void lateReplyHoldsBackThoseBehind();
    void policyCountsAttempts();
    void jumpNotTakenLeavesTheSession();
};

void TestSimPort::faultKinds_data()
{
    QTest::addColumn<SimOptions::FaultKind>("kind");
    QTest::addColumn<QByteArray>("inTime");    // within the host's time-out
    QTest::addColumn<QByteArray>("afterward"); // in the three seconds after it
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("hungUp");
    using K = SimOptions::FaultKind;
    QTest::newRow("wrong") << K::WrongAck << QByteArray("\x12\x11", 2) << QByteArray() << false << false;
    QTest::newRow("half") << K::HalfAck << QByteArray("\x12") << QByteArray() << false << false;
    QTest::newRow("noreply") << K::NoReply << QByteArray() << QByteArray() << false << false;
    QTest::newRow("split") << K::Split << Ack << QByteArray() << true << false;
    QTest::newRow("halflate") << K::HalfLate << QByteArray("\x12") << QByteArray("\x10") << true << false;
    QTest::newRow("late") << K::Late << QByteArray() << Ack << true << false;
    QTest::newRow("extra") << K::Extra << Ack + Ack << QByteArray() << true << false;
    QTest::newRow("hangup") << K::HangUp << QByteArray() << QByteArray() << false << true;
    QTest::newRow("hangup-after") << K::HangUpAfterAnswer << Ack << QByteArray() << true << true;
}

// The fault sits on block 2 of 3; blocks 1 and 3 are answered at once.
void TestSimPort::faultKinds()
{
    QFETCH(SimOptions::FaultKind, kind);
    QFETCH(QByteArray, inTime);
    QFETCH(QByteArray, afterward);
    QFETCH(bool, taken);
    QFETCH(bool, hungUp);
    Host host(faultAt(SimOptions::Step::Block, kind, 2));
    QVERIFY(host.begin(3));
    QVERIFY(host.send(frame(Block)));
    QCOMPARE(host.collect(0), Ack);

    QVERIFY(host.send(frame(Block)));
    QCOMPARE(host.collect(TimeoutMs - 1), inTime);
    QCOMPARE(host.collect(3000), afterward);
    QCOMPARE(host.port.flash().size(), (taken ? 2 : 1) * 128);
    QCOMPARE(host.port.hangUpAtMs() >= 0, hungUp);
    QCOMPARE(host.port.faultsMet(), 1);
    if (hungUp) {
        QCOMPARE(host.port.write("x", 1), qint64(-1));
        QCOMPARE(host.port.waitForReadyRead(TimeoutMs), IapPort::Wait::LinkLost);
        QVERIFY(!host.port.sendQueued(TimeoutMs));
        return;
    }
    // The fault has had its one use: the device goes on from where it is.
    QVERIFY(host.send(frame(Block)));
    QCOMPARE(host.collect(0), Ack);
    QCOMPARE(host.port.flash().size(), (taken ? 3 : 2) * 128);
}

void TestSimPort::lateReplyHoldsBackThoseBehind()
{
    Host host(faultAt(SimOptions::Step::Block, SimOptions::FaultKind::Late, 1));
    QVERIFY(host.begin(2));
    QVERIFY(host.send(frame(Block)));
    QVERIFY(host.send(frame("last")));
    // Block 2's answer is due at once, but it leaves behind block 1's late one.
    QCOMPARE(host.port.waitForReadyRead(TimeoutMs), IapPort::Wait::TimedOut);
    QCOMPARE(host.port.waitForReadyRead(3000), IapPort::Wait::Ready);
    QCOMPARE(host.port.bytesAvailable(), qint64(4));
    QCOMPARE(host.collect(0), Ack + Ack);
    QVERIFY(host.send("iap_jump_app\r\n"));
    QVERIFY(host.port.jumpedCleanly());
    QCOMPARE(host.port.lastFlash(), Block + "last");
}

void TestSimPort::policyCountsAttempts()
{
    QStringList seen;
    SimOptions options;
    options.policy = [&seen](const SimRequest &request) {
        seen << QStringLiteral("%1#%2").arg(request.name()).arg(request.attempt);
        // The first two frames of block 1 are lost; the device must not count them as taken.
        if (request.block == 1 && request.attempt <= 2)
            return SimResponse::drop();
        return SimResponse::onTime(request);
    };
    Host host(options);
    QVERIFY(host.begin(2));
    for (int n = 0; n < 3; ++n)
        QVERIFY(host.send(frame(Block)));
    QVERIFY(host.send(frame(QByteArray(128, 'c'))));
    QCOMPARE(seen, QStringList({"clear#1", "erase#1", "announce#1", "block 1#1", "block 1#2", "block 1#3",
                                "block 2#1"}));
    QCOMPARE(host.port.flash(), Block + QByteArray(128, 'c'));
}

void TestSimPort::jumpNotTakenLeavesTheSession()
{
    Host host(faultAt(SimOptions::Step::Jump, SimOptions::FaultKind::NoReply));
    QVERIFY(host.begin(1));
    QVERIFY(host.send(frame("abc")));
    QCOMPARE(host.collect(0), Ack);
    QVERIFY(host.send("iap_jump_app\r\n"));
    QCOMPARE(host.port.completedSessions(), 0);
    QVERIFY(host.send("iap_jump_app\r\n"));
    QCOMPARE(host.port.completedSessions(), 1);
    QCOMPARE(host.port.lastFlash(), QByteArray("abc"));
    QCOMPARE(host.port.steps(), QStringList({"clear", "erase", "announce", "block 1", "jump", "jump"}));
}

QTEST_GUILESS_MAIN(TestSimPort)
#include "tst_simport.moc"
