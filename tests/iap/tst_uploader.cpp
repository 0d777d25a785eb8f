/*
 * Runs the host's firmware upload against a simulated flight controller on a virtual clock and
 * checks the bytes sent, the time taken and what is reported. A test builds a Harness, often with
 * a fault scripted into the device, hands its port and clock to an Uploader and calls upload(),
 * which goes through clear flag, erase, block count, framed blocks and jump. The status, the
 * device's record of wire, calls and steps, and the uploader's failure() are then compared. The
 * expected bytes are put together here, by patterned(), frame() and expectedWire(), and not taken
 * from the uploader.
 */
#include "failuretext.h"
#include "script.h"
#include "uploader.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// The i / 128 term matters: 128 * 7 is 896, which is 128 modulo 256, so without it block n + 2
// would equal block n. With it the blocks start with 0, 129, 2 and so on, and a repeated, skipped
// or swapped block shows up when wire or flash is compared.
QByteArray patterned(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 7 + i / 128) & 0xff); // every block differs from its neighbours
    return image;
}

// A block travels as one length byte, the data and the XOR of the data bytes; the length is not
// part of the checksum. "abc" gives 0x03, then 0x61 0x62 0x63, then 0x61 ^ 0x62 ^ 0x63 = 0x60. A
// full block's 128 still fits the length byte, as 0x80.
QByteArray frame(const QByteArray &data)
{
    char checksum = 0;
    for (char c : data)
        checksum ^= c;
    return char(data.size()) + data + checksum;
}

// The bytes a correct host puts on the wire for an image; `repeats` sends one block that many more times.
QByteArray expectedWire(const QByteArray &image, int repeatedBlock = -1, int repeats = 0)
{
    // Rounds up: 129 bytes give (129 + 127) / 128 = 2 blocks, an empty image gives none.
    const int blocks = (image.size() + 127) / 128;
    QByteArray wire = "iap_clear_flag\r\nerase\r\n";
    wire += "iap_down_" + QByteArray::number(blocks).rightJustified(5, '0') + "\r\n";
    // mid() stops at the end of the image, so the last block goes out short and is not padded.
    // Blocks count from 0 here, while step names and failure reports count from 1; the default of
    // -1 matches no block.
    for (int n = 0; n < blocks; ++n)
        wire += frame(image.mid(n * 128, 128)).repeated(n == repeatedBlock ? repeats + 1 : 1);
    return wire + "iap_jump_app\r\n";
}

// Keeps the order of emission and repeated values, so a test can check how often a value was sent
// as well as which ones were.
QList<int> progressOf(const QSignalSpy &spy)
{
    QList<int> values;
    for (const auto &args : spy)
        values << args.at(0).toInt();
    return values;
}

// A Qt message handler is a plain function without a context pointer, so what it collects has to
// live outside the test. A test that uses it must clear it first.
QStringList captured;
void captureDebug(QtMsgType, const QMessageLogContext &, const QString &message)
{
    captured << message;
}

// The clock stands before the device because members are built in order of declaration and the
// device is given the clock's address; being destroyed last, the clock also outlives the device.
struct Harness
{
    explicit Harness(const SimOptions &options = SimOptions()) : device(&clock, options) {}
    VirtualClock clock;
    SimPort device;
};

} // namespace

// QtTest runs each private slot as a test, and calls a slot named with _data first to fill the
// rows for the slot of the same name. QFETCH looks a column up by name and type, so both must
// agree with addColumn. Every run builds its own device and clock, so the order of tests does not
// matter.
class TestUploader : public QObject
{
    Q_OBJECT
private slots:
    void wireBytes_data();
    void wireBytes();
    void threeByteImageExactly();
    void frameIsThreeFlushedWrites();
    void shortWriteIsNotFlushed();
    void blockCountCommand_data();
    void blockCountCommand();
    void progressSchedule_data();
    void progressSchedule();
    void largeImageRepeatsProgressValues();
    void commandAckFaults_data();
    void commandAckFaults();
    void replyTimeouts_data();
    void replyTimeouts();
    void retries_data();
    void retries();
    void retryLinesAndFailure();
    void lostLinkFailsAtOnce();
    void stalledHandOverDropsTheJump_data();
    void stalledHandOverDropsTheJump();
    void strayBytesBeforeTheFirstCommand_data();
    void strayBytesBeforeTheFirstCommand();
    void describesFailures_data();
    void describesFailures();
};

void TestUploader::wireBytes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("announce");
    // The length byte expected in front of the last block. For 1000 bytes seven full blocks take
    // 896, which leaves 104 = 0x68; 128 and 129 lie on either side of a block boundary.
    QTest::addColumn<int>("lastLength");
    QTest::newRow("3 bytes") << 3 << QByteArray("iap_down_00001") << 3;
    QTest::newRow("128 bytes") << 128 << QByteArray("iap_down_00001") << 0x80;
    QTest::newRow("129 bytes") << 129 << QByteArray("iap_down_00002") << 1;
    QTest::newRow("1000 bytes") << 1000 << QByteArray("iap_down_00008") << 0x68;
}

void TestUploader::wireBytes()
{
    QFETCH(int, size);
    QFETCH(QByteArray, announce);
    QFETCH(int, lastLength);
    Harness h;
    const QByteArray image = patterned(size);
    Uploader uploader(&h.device, image, &h.clock);

    QCOMPARE(uploader.upload(), 0);
    QCOMPARE(h.device.wire(), expectedWire(image));
    QVERIFY(h.device.wire().contains(announce + "\r\n"));
    // Counts back from the end: the jump command, the last block's data, and 2 for its checksum
    // and length byte. With 3 bytes the wire is 58 long, and 58 - 14 - 3 - 2 = 39 is just behind
    // the 39 bytes of the three commands.
    const int lastFrame = h.device.wire().size() - int(qstrlen("iap_jump_app\r\n")) - lastLength - 2;
    // Without the step through uchar a length of 0x80 would come out negative where char is
    // signed.
    QCOMPARE(int(uchar(h.device.wire().at(lastFrame))), lastLength);
    QCOMPARE(h.device.steps().last(), QStringLiteral("jump"));
    QVERIFY(h.device.jumpedCleanly());
    QCOMPARE(h.device.lastFlash(), image);
    QVERIFY(!uploader.failure().failed());
}

void TestUploader::threeByteImageExactly()
{
    Harness h;
    Uploader uploader(&h.device, QByteArray("abc"), &h.clock);
    QCOMPARE(uploader.upload(), 0);
    // The literal is split behind \x03 because a, b and c are hex digits and would otherwise be
    // read as part of the escape.
    QCOMPARE(h.device.wire(), QByteArray("iap_clear_flag\r\nerase\r\niap_down_00001\r\n\x03"
                                         "abc\x60iap_jump_app\r\n"));
}

void TestUploader::frameIsThreeFlushedWrites()
{
    Harness h;
    // 129 bytes make one full and one single-byte block, so the data pieces show up as w128 and
    // w1.
    Uploader uploader(&h.device, patterned(129), &h.clock);
    QCOMPARE(uploader.upload(), 0);
    // Each command is one write; only the clear-flag command is flushed. Each frame piece is a write
    // followed by a flush.
    QCOMPARE(h.device.calls(), QStringList({"w16", "f", "w7", "w16", "w1", "f", "w128", "f", "w1", "f", "w1",
                                            "f", "w1", "f", "w1", "f", "w14"}));
}

void TestUploader::shortWriteIsNotFlushed()
{
    Harness h;
    // Write call 4 is the data piece of the first frame; the device gets a short frame and never
    // acknowledges it, so the retry must carry the whole frame again.
    h.device.shortWrite(4, 10);
    Uploader uploader(&h.device, patterned(128), &h.clock);
    // This index counts flushes too, unlike the one given to shortWrite(): entries 0 to 3 are the
    // three commands and one flush, entry 4 is the first frame's length byte. A write is listed
    // with the size asked for, hence w128 although only 10 bytes were taken.
    uploader.upload();
    // The short data piece goes unflushed; the checksum piece after it is written and flushed as usual.
    QCOMPARE(h.device.calls().mid(4, 5), QStringList({"w1", "f", "w128", "w1", "f"}));
}

// Five digits are a minimum width and not a limit: 8 is padded to 00008, while 100000 keeps all
// six digits. The command comes back without its line end.
void TestUploader::blockCountCommand_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("0") << 0 << QByteArray("iap_down_00000");
    QTest::newRow("8") << 8 << QByteArray("iap_down_00008");
    QTest::newRow("99999") << 99999 << QByteArray("iap_down_99999");
    QTest::newRow("100000") << 100000 << QByteArray("iap_down_100000");
}

void TestUploader::blockCountCommand()
{
    QFETCH(int, blocks);
    QFETCH(QByteArray, command);
    QCOMPARE(Uploader::blockCountCommand(blocks), command);
}

void TestUploader::progressSchedule_data()
{
    // The values follow 15 + 85 * bytes sent / image size, rounded down, with the 15 reported once
    // the erase is done. It goes by bytes and not by blocks: after three blocks, 1000 bytes give
    // 15 + 32.64, so 47, while 1024 bytes give 15 + 31.875, so 46.
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("1024") << 1024 << QList<int>{15, 25, 36, 46, 57, 68, 78, 89, 100};
    QTest::newRow("1000") << 1000 << QList<int>{15, 25, 36, 47, 58, 69, 80, 91, 100};
    QTest::newRow("129") << 129 << QList<int>{15, 99, 100};
    QTest::newRow("3") << 3 << QList<int>{15, 100};
}

void TestUploader::progressSchedule()
{
    QFETCH(int, size);
    QFETCH(QList<int>, expected);
    Harness h;
    Uploader uploader(&h.device, patterned(size), &h.clock);
    QSignalSpy spy(&uploader, &Uploader::signal_upgradeProgressChanged);
    QCOMPARE(uploader.upload(), 0);
    QCOMPARE(progressOf(spy), expected);
}

void TestUploader::largeImageRepeatsProgressValues()
{
    Harness h;
    Uploader uploader(&h.device, patterned(262144), &h.clock);
    QSignalSpy spy(&uploader, &Uploader::signal_upgradeProgressChanged);
    QCOMPARE(uploader.upload(), 0);
    const QList<int> values = progressOf(spy);
    // One value for the erase and one for each of the 262144 / 128 = 2048 blocks, even when the
    // number has not changed.
    QCOMPARE(values.size(), 1 + 2048);
    QCOMPARE(values.mid(0, 25).count(15), 25); // the 15 of the erase, then 24 blocks
    // A block adds 85 / 2048, about 0.0415: 24 blocks add 0.996 and still round down to 15, the
    // 25th brings it to 1.037 and so to 16.
    QCOMPARE(values.at(25), 16);
    QCOMPARE(values.last(), 100);
}

void TestUploader::commandAckFaults_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("elapsedMs");
    // The lengths are spelled out because a QByteArray made from a bare "\x00" would end at the
    // zero and be empty.
    const QByteArray wrongSecond("\x12\x11", 2), swapped("\x10\x12", 2), halfAck("\x12", 1), zero("\x00", 1);
    // Two wrong bytes are a complete answer and fail at once, at 0 ms. Fewer than two leave the
    // host waiting until its time-out, 20 s for the erase and 1 s for the other commands, and
    // count as no reply.
    QTest::newRow("clear 12 11") << "clear" << wrongSecond << -5 << qint64(0);
    QTest::newRow("clear 10 12") << "clear" << swapped << -5 << qint64(0);
    QTest::newRow("clear 12 then silence") << "clear" << halfAck << -138 << qint64(1000);
    QTest::newRow("clear 00 then silence") << "clear" << zero << -138 << qint64(1000);
    QTest::newRow("erase 12 11") << "erase" << wrongSecond << -5 << qint64(0);
    QTest::newRow("erase 12 then silence") << "erase" << halfAck << -138 << qint64(20000);
    QTest::newRow("erase silence") << "erase" << QByteArray() << -138 << qint64(20000);
    QTest::newRow("announce 10 12") << "announce" << swapped << -5 << qint64(0);
    QTest::newRow("announce silence") << "announce" << QByteArray() << -138 << qint64(1000);
}

void TestUploader::commandAckFaults()
{
    QFETCH(QString, step);
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(qint64, elapsedMs);
    // Attempt 0 in a script stands for every attempt, 1 and up for that attempt alone.
    Harness h(scripted({{step, 0, refusedWith(reply)}}));
    Uploader uploader(&h.device, patterned(300), &h.clock);
    QSignalSpy spy(&uploader, &Uploader::signal_upgradeProgressChanged);

    QCOMPARE(uploader.upload(), status);
    QCOMPARE(h.device.steps().last(), step); // nothing follows a failed command, jump least of all
    QCOMPARE(h.clock.nowMs(), elapsedMs);
    // The first progress value follows a successful erase, so of these three steps only a failed
    // announcement leaves anything in the spy.
    QCOMPARE(spy.isEmpty(), step != "announce");
    QCOMPARE(uploader.failure().status, status);
}

// Delays lie closely on either side of the limits, 20 s for the erase and 1 s for the rest, so a
// change to either limit turns a row over.
void TestUploader::replyTimeouts_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<qint64>("delayMs");
    QTest::addColumn<int>("status");
    QTest::newRow("erase answered after 19 s") << "erase" << qint64(19000) << 0;
    QTest::newRow("erase answered after 20.5 s") << "erase" << qint64(20500) << -138;
    QTest::newRow("clear flag answered after 0.9 s") << "clear" << qint64(900) << 0;
    QTest::newRow("clear flag answered after 1.5 s") << "clear" << qint64(1500) << -138;
    QTest::newRow("block answered after 0.99 s") << "block 1" << qint64(990) << 0;
}

void TestUploader::replyTimeouts()
{
    QFETCH(QString, step);
    QFETCH(qint64, delayMs);
    QFETCH(int, status);
    Harness h(scripted({{step, 0, ackAfter(delayMs)}}));
    Uploader uploader(&h.device, patterned(100), &h.clock);
    QCOMPARE(uploader.upload(), status);
    // A late answer must end the run at the command it belongs to; a timely one must let it reach
    // the jump.
    QCOMPARE(h.device.steps().last(), status == 0 ? QStringLiteral("jump") : step);
}

// A block gets six attempts, the first and five retries. Five failures are therefore the most a
// run survives, and with six the status tells what the last attempt met: silence or a wrong
// answer.
void TestUploader::retries_data()
{
    QTest::addColumn<int>("failedAttempts");
    QTest::addColumn<QByteArray>("badReply");
    QTest::addColumn<int>("status");
    QTest::newRow("ok on first retry (silence)") << 1 << QByteArray() << 0;
    QTest::newRow("ok on third retry (wrong ack)") << 3 << QByteArray("\x12\x11", 2) << 0;
    QTest::newRow("ok on fifth retry") << 5 << QByteArray() << 0;
    QTest::newRow("never (silence)") << 6 << QByteArray() << -138;
    QTest::newRow("never (wrong ack)") << 6 << QByteArray("\x12\x11", 2) << -5;
}

void TestUploader::retries()
{
    QFETCH(int, failedAttempts);
    QFETCH(QByteArray, badReply);
    QFETCH(int, status);
    // The second of three blocks is in trouble; the last block is fine.
    Script script;
    for (int attempt = 1; attempt <= failedAttempts; ++attempt)
        script << Deviation{"block 2", attempt, refusedWith(badReply)};
    Harness h(scripted(script));
    const QByteArray image = patterned(300);
    Uploader uploader(&h.device, image, &h.clock);
    QSignalSpy spy(&uploader, &Uploader::signal_upgradeProgressChanged);

    QCOMPARE(uploader.upload(), status);
    // The sixth attempt is the last even when it fails, hence the cap.
    QCOMPARE(h.device.steps().count("block 2"), qMin(failedAttempts + 1, 6));
    if (status == 0) {
        // Index 1 is "block 2". The whole frame must be sent again on each retry, length and
        // checksum included.
        QCOMPARE(h.device.wire(), expectedWire(image, 1, failedAttempts));
        QCOMPARE(h.device.lastFlash(), image);
        // A block acknowledged on a retry still reports, so a finished upload ends at 100.
        QCOMPARE(progressOf(spy), QList<int>({15, 51, 87, 100}));
    } else {
        QVERIFY(!h.device.steps().contains("jump"));
        QVERIFY(!h.device.steps().contains("block 3"));
        // Only the erase and block 1 report: 15 + 85 * 128 / 300 = 51.27, so 51.
        QCOMPARE(progressOf(spy), QList<int>({15, 51}));
        QCOMPARE(uploader.failure().block, 2);
        QCOMPARE(uploader.failure().attempts, 6);
    }
}

void TestUploader::retryLinesAndFailure()
{
    Harness h(scripted({{"block 1", 0, SimResponse::drop()}}));
    Uploader uploader(&h.device, patterned(10), &h.clock);
    captured.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
    const int status = uploader.upload();
    // Put back before the first QCOMPARE, since a failing comparison returns from the function and
    // would leave the handler in place for the tests that follow.
    qInstallMessageHandler(previous);

    QCOMPARE(status, -138);
    QStringList retryLines = captured.filter(QStringLiteral("ssssssssssssssssssssssssss"));
    for (QString &line : retryLines)
        line = line.simplified();
    // One line per repeat, numbered from 0: six attempts make five repeats, and the last failure
    // adds no line.
    QCOMPARE(retryLines, QStringList({"ssssssssssssssssssssssssss 0", "ssssssssssssssssssssssssss 1",
                                      "ssssssssssssssssssssssssss 2", "ssssssssssssssssssssssssss 3",
                                      "ssssssssssssssssssssssssss 4"}));
    // A silent device costs one time-out per attempt, and before each repeat one more listen for a late
    // reply.
    QCOMPARE(h.clock.nowMs(), qint64(6 * Uploader::ReplyTimeoutMs + 5 * Uploader::GraceMs));
}

void TestUploader::lostLinkFailsAtOnce()
{
    SimOptions options;
    options.hangupAtBlock = 4;
    Harness h(options);
    Uploader uploader(&h.device, patterned(1000), &h.clock);
    // The status is the same as for a silent device; only the cause tells the two apart, and
    // unlike silence a lost link is not retried.
    QCOMPARE(uploader.upload(), -138);
    QCOMPARE(h.clock.nowMs(), qint64(0)); // no time-out was sat out against a dead line
    QCOMPARE(uploader.failure().cause, UploadFailure::Cause::LinkLost);
    QCOMPARE(uploader.failure().block, 4);
    QCOMPARE(failureLine(uploader.failure(), uploader.linkError()),
             QStringLiteral(
                 "writing block 4 of 8: The connection to the flight controller was lost. The port said: "
                 "device unplugged"));
}

void TestUploader::stalledHandOverDropsTheJump_data()
{
    QTest::addColumn<bool>("partly");
    QTest::newRow("nothing of it handed to the system") << false;
    QTest::newRow("part of it handed to the system") << true;
}

void TestUploader::stalledHandOverDropsTheJump()
{
    QFETCH(bool, partly);
    const QByteArray image = patterned(300);
    // The index of the jump among the writes is measured on a clean run first, so this test does
    // not depend on how a frame is split.
    int jumpCall = 0;
    {
        Harness clean;
        Uploader uploader(&clean.device, image, &clean.clock);
        QCOMPARE(uploader.upload(), 0);
        // Flushes are filtered out because stallFrom() counts writes only, from 0. Three commands,
        // three frames of three pieces and the jump make 13 writes for 300 bytes, so the jump is
        // call 12.
        jumpCall = int(clean.device.calls().filter(QRegularExpression(QStringLiteral("^w"))).size()) - 1;
    }
    Harness h;
    h.device.stallFrom(jumpCall, partly);
    Uploader uploader(&h.device, image, &h.clock);
    QVERIFY(uploader.upload() != 0);
    QCOMPARE(uploader.failure().step, UploadFailure::Step::Jump);
    QCOMPARE(uploader.failure().cause, UploadFailure::Cause::NotHandedOver);
    // If nothing was handed over, the host knows that the device saw no jump; once a part has gone
    // it can no longer be sure, and has to say so.
    QCOMPARE(uploader.failure().jumpMayHaveLeft, partly);
    // Closing the port drains what is still queued: the failed jump must not be among it.
    h.device.release();
    QVERIFY(!h.device.wire().contains("iap_jump_app"));
    QVERIFY(!h.device.steps().contains(QStringLiteral("jump")));
}

void TestUploader::strayBytesBeforeTheFirstCommand_data()
{
    QTest::addColumn<bool>("clearLost");
    QTest::addColumn<int>("status");
    // The clear flag's own acknowledgement comes behind the stray one, and the erase's behind that: two
    // acknowledgements at once give it away.
    QTest::newRow("clear flag answered") << false << int(Uploader::WrongAck);
    // The stray bytes stand in for the lost answer to a command the device did not need: a new device
    // takes the erase all the same, so the host is right to go on.
    QTest::newRow("clear flag lost") << true << 0;
}

void TestUploader::strayBytesBeforeTheFirstCommand()
{
    QFETCH(bool, clearLost);
    QFETCH(int, status);
    Harness h(scripted(clearLost ? Script{{"clear", 1, SimResponse::drop()}} : Script()));
    // A leftover acknowledgement waits in the input before the host has sent anything, so it is
    // there to be taken for the clear flag's answer.
    h.device.preload(QByteArray("\x12\x10", 2));
    const QByteArray image = patterned(5);
    Uploader uploader(&h.device, image, &h.clock);
    QCOMPARE(uploader.upload(), status);
    if (status == 0) {
        // Taking the stray bytes for an answer must not cost the image: it still has to arrive
        // whole and be started.
        QVERIFY(h.device.jumpedCleanly());
        QCOMPARE(h.device.lastFlash(), image);
    } else {
        QCOMPARE(uploader.failure().cause, UploadFailure::Cause::OutOfStep);
        QVERIFY(!h.device.wire().contains("iap_jump_app"));
    }
}

// Each row pins the full sentence, as the parts depend on the step: a silent erase names its
// time-out, a refused count the image size, and a failed block its number and attempts.
void TestUploader::describesFailures_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    QTest::newRow("erase silent")
        << "erase" << QByteArray()
        << "erasing the flash: The flight controller stopped answering. No reply came within 20 s.";
    QTest::newRow("clear wrong")
        << "clear" << QByteArray("\x12\x11", 2)
        << "clearing the boot flag: The flight controller gave an unexpected answer. It "
           "answered 0x12 0x11 instead of the acknowledgement 0x12 0x10.";
    QTest::newRow("count refused")
        << "announce" << QByteArray("\x12\x11", 2)
        << "announcing the block count: The flight controller refused the firmware: it is larger than this "
           "flight controller takes, or it is not made for it. It answered 0x12 0x11 instead of the "
           "acknowledgement 0x12 0x10. The firmware has 64 blocks (8192 bytes).";
    QTest::newRow("block wrong")
        << "block 17" << QByteArray("\x00\x00", 2)
        << "writing block 17 of 64: The flight controller gave an unexpected answer. It "
           "answered 0x00 0x00 instead of the acknowledgement 0x12 0x10. 6 attempts "
           "were made.";
}

void TestUploader::describesFailures()
{
    QFETCH(QString, step);
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    Harness h(scripted({{step, 0, refusedWith(reply)}}));
    // 64 * 128 = 8192 bytes, the figures the expected messages quote.
    Uploader uploader(&h.device, patterned(64 * 128), &h.clock);
    QVERIFY(uploader.upload() < 0);
    QCOMPARE(failureLine(uploader.failure(), uploader.linkError()), message);
}

// Starts without a GUI, so the test needs no display. The moc file is included below because a
// class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestUploader)
#include "tst_uploader.moc"
