// The host's side of the wire as recorded: for a table of runs, clean and faulty, and for the randomized
// device's first seeds, everything the simulated device sees (the bytes, every write and flush with its
// time, each request with its time and fate, the hand-over of the jump) and everything the host reports
// (status, failure, message, progress, diagnostic lines). wirerecord.txt holds what an earlier build
// wrote; this build must write the same, to the millisecond.
//
// VPOD_WIRE_RECORD=PATH writes this build's record to PATH instead of comparing it.

#include "failuretext.h"
#include "randomdevice.h"
#include "script.h"
#include "uploader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Passes every call on to the simulated device and notes the writes, flushes and hand-overs with the time
// at which they were made.
class TimedPort final : public IapPort
{
public:
    // Borrows both pointers, so the port and the clock must outlive it. The clock has to be the
    // one the device runs on, or the recorded times mean nothing.
    TimedPort(SimPort *port, VirtualClock *clock) : m_port(port), m_clock(clock) {}

    qint64 write(const char *data, qint64 size) override
    {
        const qint64 taken = m_port->write(data, size);
        // Noted after the call, because only then is it known how much was taken. A full write is
        // w16; one of which only 5 bytes were taken is w16:5.
        note(taken == size ? QStringLiteral("w%1").arg(size) : QStringLiteral("w%1:%2").arg(size).arg(taken));
        return taken;
    }
    bool flush() override
    {
        // Noted before it is passed on, so the time is that of the request even if the flush
        // itself were to take time.
        note(QStringLiteral("f"));
        return m_port->flush();
    }
    // Reads and waits are passed on without a note; what they cost shows in the time mark of the
    // next recorded call.
    qint64 bytesAvailable() override { return m_port->bytesAvailable(); }
    qint64 read(char *data, qint64 maxSize) override { return m_port->read(data, maxSize); }
    Wait waitForReadyRead(int msecs) override { return m_port->waitForReadyRead(msecs); }
    bool sendQueued(int msecs) override
    {
        const bool sent = m_port->sendQueued(msecs);
        // The note comes after the wait, so it carries the time at which the hand-over ended,
        // along with the time allowed and the result.
        note(QStringLiteral("s%1:%2").arg(msecs).arg(sent ? "ok" : "failed"));
        return sent;
    }
    // Puts nothing on the wire, so it is not among the calls recorded.
    bool dropQueued() override { return m_port->dropQueued(); }
    QString linkErrorText() const override { return m_port->linkErrorText(); }

    QString calls() const { return m_calls.join(QLatin1Char(' ')); }

private:
    void note(const QString &call)
    {
        // A time mark is written only when the clock has moved since the last note, and calls
        // without one belong to the mark before them. A write and flush at 0 ms and a write at
        // 1000 ms give "w16 f @1000 w7"; starting from 0, the first calls need no mark.
        if (m_lastMs != m_clock->nowMs()) {
            m_lastMs = m_clock->nowMs();
            m_calls << QStringLiteral("@%1").arg(m_lastMs);
        }
        m_calls << call;
    }

    SimPort *m_port;
    VirtualClock *m_clock;
    QStringList m_calls;
    qint64 m_lastMs = 0;
};

// Global because a message handler is a plain function; record() empties it before each run.
QStringList debugLines;
void captureIapLines(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    // Keeps only the uploader's category, so messages from Qt or the simulation cannot change the
    // record. The category pointer may be null and is tested first.
    if (context.category && QByteArray(context.category) == "vpod.iap")
        debugLines << message;
}

QString digest(const QByteArray &bytes)
{
    // 16 hex digits, the first 8 bytes of the hash, are enough to show that something changed
    // while keeping the line short. They cannot show what changed; for that the calls and the
    // device log stand beside them.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
}

QString hex(const QByteArray &bytes)
{
    // The dash keeps an empty reply visible in the record instead of leaving a blank at the end of
    // a line.
    return bytes.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(bytes.toHex(' '));
}

const char *stepName(UploadFailure::Step step)
{
    // Indexed by the value of the enum, so the names must stay in the order of UploadFailure::Step
    // and cover each of its values. Changing a word here changes the record as well.
    static const char *const names[] = {"none", "clear-flag", "erase", "announce", "block", "jump"};
    return names[int(step)];
}

// What the host says about where and why a run stopped.
struct Verdict
{
    QString cause;
    QString reply;
    QString linkError;
    QString message;
};

Verdict verdictOf(const Uploader &uploader)
{
    const UploadFailure &f = uploader.failure();
    // Tied to the order of UploadFailure::Cause in the same way.
    static const char *const causes[] = {"none",        "no-reply",  "wrong-reply",
                                         "out-of-step", "link-lost", "not-handed-over"};
    QByteArray reply;
    // Only the first replySize bytes of the reply belong to this failure.
    for (int i = 0; i < f.replySize; ++i)
        reply += char(f.reply[std::size_t(i)]);
    return {QLatin1String(causes[int(f.cause)]), hex(reply), uploader.linkError(),
            failureLine(f, uploader.linkError())};
}

struct Run
{
    // The defaults describe an undisturbed run: no scripted faults, nothing waiting in the input,
    // and a shortCall of -1, which record() takes to mean that no write is cut short.
    Run(const QByteArray &image, const SimOptions &options = SimOptions(),
        const QByteArray &preload = QByteArray(), int shortCall = -1, qint64 shortTaken = 0)
        : image(image), options(options), preload(preload), shortCall(shortCall), shortTaken(shortTaken)
    {
    }

    QByteArray image;
    SimOptions options;
    QByteArray preload;
    int shortCall;     // the write call (from 0) that the system takes only in part
    qint64 shortTaken; // how many bytes of it
};

QString record(const Run &run)
{
    // Clock, device and uploader are new for each run, so times count from 0 and no row can affect
    // the next.
    VirtualClock clock;
    SimPort device(&clock, run.options);
    // Stray bytes and the short write have to be in place before upload() starts, since the whole
    // exchange takes place inside that call.
    device.preload(run.preload);
    if (run.shortCall >= 0)
        device.shortWrite(run.shortCall, run.shortTaken);
    // Sits between the uploader and the device. The bytes, log and flash are read from the device
    // afterwards, the timed calls from this port.
    TimedPort port(&device, &clock);
    Uploader uploader(&port, run.image, &clock);
    QSignalSpy progress(&uploader, &Uploader::signal_upgradeProgressChanged);

    debugLines.clear();
    // Installed around upload() alone, so messages from setting up or reading the results stay out
    // of the diagnostics.
    const QtMessageHandler previous = qInstallMessageHandler(captureIapLines);
    const int status = uploader.upload();
    qInstallMessageHandler(previous);

    QStringList values;
    for (const QList<QVariant> &args : progress)
        values << args.at(0).toString();
    const UploadFailure &f = uploader.failure();
    const Verdict verdict = verdictOf(uploader);

    QStringList out;
    out << QStringLiteral("status %1 after %2 ms").arg(status).arg(clock.nowMs());
    // The two strings go in through one arg() call, which fills %1 and %2 together; each later
    // arg() takes the lowest number left, so the order of the calls must follow the numbering.
    out << QStringLiteral("failure %1 %2 status %3 block %4 of %5 size %6 attempts %7 timeout %8 reply %9")
               .arg(QLatin1String(stepName(f.step)), verdict.cause)
               .arg(f.status)
               .arg(f.block)
               .arg(f.blocks)
               .arg(f.imageSize)
               .arg(f.attempts)
               .arg(f.timeoutMs)
               .arg(verdict.reply);
    out << QStringLiteral("link error: %1").arg(verdict.linkError.isEmpty() ? "-" : verdict.linkError);
    out << QStringLiteral("message: %1").arg(verdict.message.isEmpty() ? "-" : verdict.message);
    out << QStringLiteral("progress: %1").arg(values.join(QLatin1Char(' ')));
    out << QStringLiteral("calls: %1").arg(port.calls());
    // The size stands beside the digest so that a missing or extra frame can be told from altered
    // bytes.
    out << QStringLiteral("wire: %1 bytes, %2").arg(device.wire().size()).arg(digest(device.wire()));
    out << QStringLiteral("device: %1 sessions, last %2, flash %3, hang-up %4 ms")
               .arg(device.completedSessions())
               .arg(digest(device.lastFlash()), digest(device.flash()))
               .arg(device.hangUpAtMs());
    // The two spaces keep these lines from being taken for the start of a run by runOf(), which
    // looks for "== " and "seed " at the beginning of a line.
    for (const QString &line : device.log())
        out << QStringLiteral("  ") + line;
    out << QStringLiteral("diagnostics: %1 lines, %2")
               .arg(debugLines.size())
               .arg(digest(debugLines.join(QLatin1Char('\n')).toUtf8()));
    // In full where they are few.
    if (run.image.size() <= 5) {
        for (const QString &line : debugLines)
            out << QStringLiteral("  ") + line;
    }
    return out.join(QLatin1Char('\n'));
}

// The recorded wire and flash digests depend on these bytes: another formula would change them in
// nearly every row although the host behaves the same.
QByteArray patterned(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 7 + i / 128) & 0xff);
    return image;
}

const QByteArray Ack("\x12\x10", 2);

// The device accepts the request and then answers with the given chunks, each at its own time,
// which allows split, doubled and late acknowledgements.
SimResponse takenWith(const QVector<SimResponse::Chunk> &reply)
{
    return SimResponse::custom(true, reply);
}

// Name and run of every row of the table.
QList<QPair<QString, Run>> table()
{
    QList<QPair<QString, Run>> rows;
    auto add = [&rows](const QString &name, const Run &run) { rows << qMakePair(name, run); };

    // 127, 128 and 129 bytes straddle a block boundary with 1, 1 and 2 blocks; 0 covers an image
    // without any block.
    for (int size : {0, 1, 3, 127, 128, 129, 256, 1000, 4096, 5000})
        add(QStringLiteral("clean, %1 bytes").arg(size), Run(patterned(size)));
    // Each stray input is run twice, once with the clear flag answered and once with it lost,
    // because the stray bytes may then stand in for the missing answer.
    for (const QByteArray &stray : {Ack, QByteArray("\x55"), QByteArray("\x12"), Ack + Ack}) {
        add(QStringLiteral("stray %1 before the first command").arg(hex(stray)),
            Run{patterned(5), {}, stray});
        add(QStringLiteral("stray %1 before the first command, clear flag lost").arg(hex(stray)),
            Run{patterned(5), scripted({{"clear", 1, SimResponse::drop()}}), stray});
    }

    // Each fault kind of the simulated device, on each command and on the first, a middle and the last of
    // eight blocks; a block meets it once, twice, or on every attempt.
    for (SimOptions::FaultKind kind : faultKinds()) {
        for (SimStep step : {SimStep::ClearFlag, SimStep::Erase, SimStep::Announce}) {
            SimOptions options;
            // The fields are the step, its number, how many times it fails, and the kind. A
            // command occurs once, so both numbers are 1.
            options.faults = {{step, 1, 1, kind}};
            add(QStringLiteral("%1 at %2").arg(faultKindName(kind), simRequestName(step)),
                Run(patterned(1000), options));
        }
        for (int block : {1, 4, 8}) {
            // Six is the number of attempts a block gets, so that row exhausts the retries, while
            // 1 and 2 leave room to recover.
            for (int times : {1, 2, 6}) {
                SimOptions options;
                options.faults = {{SimStep::Block, block, times, kind}};
                add(QStringLiteral("%1 at block %2, %3 times").arg(faultKindName(kind)).arg(block).arg(times),
                    Run(patterned(1000), options));
            }
        }
    }
    add(QStringLiteral("hang-up at the jump"),
        Run{patterned(300), scripted({{"jump", 1, SimResponse::hangUpNow()}})});

    // Replies of any shape and time.
    const QList<QPair<QString, Script>> custom = {
        {"three-byte refusal of block 2", {{"block 2", 1, refusedWith("\x12\x11\x11")}}},
        {"ack twice at the erase", {{"erase", 1, takenWith({SimResponse::atMs(5, Ack + Ack)})}}},
        {"ack twice at block 3", {{"block 3", 1, takenWith({SimResponse::atMs(0, Ack + Ack)})}}},
        {"stray byte behind the erase ack", {{"erase", 1, takenWith({SimResponse::atMs(5, Ack + "\x55")})}}},
        {"left over at the end",
         {{"block 1", 1, refusedWith("\x12\x11")},
          {"block 4", 1, takenWith({SimResponse::atMs(0, Ack), SimResponse::atMs(300, Ack)})}}},
        {"count refused 55 12", {{"announce", 1, refusedWith("\x55\x12")}}},
        {"count refused 12 11", {{"announce", 1, refusedWith("\x12\x11")}}},
        {"block 2 acknowledged after 1.3 s", {{"block 2", 1, ackAfter(1300)}}},
        {"block 2 acknowledged after 2.5 s", {{"block 2", 1, ackAfter(2500)}}},
        {"block 2 second byte after 1.4 s",
         {{"block 2", 1, takenWith({SimResponse::atMs(0, "\x12"), SimResponse::atMs(1400, "\x10")})}}},
        {"block 3 split by 0.9 s",
         {{"block 3", 1, takenWith({SimResponse::atMs(0, "\x12"), SimResponse::atMs(900, "\x10")})}}},
        {"extra ack 100 ms behind, next answer lost",
         {{"block 2", 1, takenWith({SimResponse::atMs(0, Ack), SimResponse::atMs(100, Ack)})},
          {"block 3", 1, SimResponse::drop()}}},
        {"late twice",
         {{"block 2", 1, ackAfter(2500)}, {"block 3", 1, ackAfter(2000)}, {"block 4", 1, ackAfter(600)}}},
        {"erase acknowledged after 19 s", {{"erase", 0, ackAfter(19000)}}},
        {"erase acknowledged after 20.5 s", {{"erase", 0, ackAfter(20500)}}},
        {"clear flag acknowledged after 1.5 s", {{"clear", 0, ackAfter(1500)}}},
        {"block 5 wrong on attempts 1 to 5",
         {{"block 5", 1, SimResponse::wrong()},
          {"block 5", 2, SimResponse::wrong()},
          {"block 5", 3, SimResponse::wrong()},
          {"block 5", 4, SimResponse::wrong()},
          {"block 5", 5, SimResponse::wrong()}}},
        {"block 2 00 00 every time", {{"block 2", 0, refusedWith(QByteArray(2, '\0'))}}},
    };
    // All of these use 1000 bytes, which makes eight blocks, so each block number in the scripts
    // exists. Attempt 0 there stands for every attempt.
    for (const auto &c : custom)
        add(c.first, Run(patterned(1000), scripted(c.second)));

    // Writes the system takes only in part: a command, a frame's data, the jump.
    add(QStringLiteral("short clear-flag command"), Run{patterned(3), {}, {}, 0, 5});
    // Write calls count from 0: three commands, then length, data and checksum for each block.
    // Call 4 is thus the first block's data, and call 6 below is the second block's length byte
    // for 300 bytes but already the jump for a 3-byte image.
    add(QStringLiteral("short data piece"), Run{patterned(128), {}, {}, 4, 10});
    add(QStringLiteral("short length piece"), Run{patterned(300), {}, {}, 6, 0});
    add(QStringLiteral("short jump"), Run{patterned(3), {}, {}, 6, 5});
    return rows;
}

// The randomized device of tst_randomuploader, its first seeds, one line each.
QString randomRecord(quint32 seed)
{
    const Plan p = plan(seed);
    // Shared because the policy is copied along with the options; every copy must reach the one
    // device, whose answers may depend on the requests before.
    auto device = std::make_shared<RandomDevice>(p);
    Run run(p.image);
    run.options.policy = [device](const SimRequest &request) { return device->respond(request); };
    const QString text = record(run);
    // Only the status line is kept readable, and the digest covers the full text of the run, its
    // timing and device log included. A difference therefore names the seed, and that seed's
    // record() text has to be looked at for the details.
    return QStringLiteral("seed %1: %2, %3")
        .arg(seed)
        .arg(text.section(QLatin1Char('\n'), 0, 0), digest(text.toUtf8()));
}

// Part of the recorded format: another number gives a different count of lines and no longer
// matches the stored record.
const int RandomSeeds = 1000;

QString wholeRecord()
{
    QStringList out;
    // The rows are compared by position, so adding, removing or moving one in table() calls for a
    // new record.
    for (const auto &row : table())
        out << QStringLiteral("== ") + row.first << record(row.second);
    out << QStringLiteral("== the randomized device");
    for (quint32 seed = 1; seed <= RandomSeeds; ++seed)
        out << randomRecord(seed);
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// The run, of a record, that a line belongs to.
QString runOf(const QStringList &lines, int index)
{
    // Walks back from the given line to the nearest heading. A seed's line is its own heading, as
    // its whole run is on that one line.
    for (int i = index; i >= 0; --i) {
        if (lines.at(i).startsWith(QLatin1String("== ")) || lines.at(i).startsWith(QLatin1String("seed ")))
            return lines.at(i);
    }
    // Reached only if no heading stands at or above the index.
    return QString();
}

} // namespace

class TestWireRecord : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sameAsRecorded();
};

void TestWireRecord::initTestCase()
{
    // QtTest calls this once before the tests. The handler sees only messages of enabled
    // categories, so without the rule the recorded diagnostics would depend on the logging
    // defaults.
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.iap.debug=true"));
}

void TestWireRecord::sameAsRecorded()
{
    const QString now = wholeRecord();
    const QString target = qEnvironmentVariable("VPOD_WIRE_RECORD");
    // Writing a record ends in a skip and not a pass, since nothing has been compared.
    if (!target.isEmpty()) {
        QFile out(target);
        QVERIFY2(out.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(out.errorString()));
        out.write(now.toUtf8());
        QSKIP(qPrintable(QStringLiteral("record written to %1").arg(target)));
    }
    // Read from the resources built into the test, so a newly written record counts only after it
    // has replaced that file and the test has been rebuilt.
    QFile file(QStringLiteral(":/wirerecord.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList before = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    const QStringList after = now.split(QLatin1Char('\n'));
    // Stops at the first difference, since one changed event tends to shift much of what follows.
    // All lines before it are equal, so the heading found in the old record is also the right one
    // for the new.
    for (int i = 0; i < qMin(before.size(), after.size()); ++i) {
        if (before.at(i) != after.at(i))
            QFAIL(qPrintable(QStringLiteral("%1\nrecorded: %2\nnow:      %3")
                                 .arg(runOf(before, i), before.at(i), after.at(i))));
    }
    // Catches the case the loop cannot see, where one record is merely the beginning of the other.
    QCOMPARE(after.size(), before.size());
}

QTEST_GUILESS_MAIN(TestWireRecord)
#include "tst_wirerecord.moc"
