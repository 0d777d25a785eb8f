// The simulated bootloader, driven as a host drives it: plain POSIX open() of the device path in raw
// mode, the protocol written byte for byte, the replies read back.

#include "simdevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray Ack("\x12\x10", 2);
const QByteArray WrongAck("\x12\x11", 2);
const QByteArray HalfAck("\x12", 1);
const QByteArray ClearFlag("iap_clear_flag\r\n");
const QByteArray Erase("erase\r\n");
const QByteArray Jump("iap_jump_app\r\n");

// How long a test waits to be sure that nothing (more) comes. Only ever a lower bound for "silence".
const int QuietMs = 120;
// How long a test waits for a reply that must come.
const int ReplyMs = 3000;

QByteArray announce(int blocks)
{
    return "iap_down_" + QByteArray::number(blocks).rightJustified(5, '0') + "\r\n";
}

QByteArray frame(const QByteArray &data)
{
    QByteArray f;
    f.append(char(data.size()));
    f.append(data);
    char sum = 0;
    for (char c : data)
        sum ^= c;
    f.append(sum);
    return f;
}

QList<QByteArray> frames(const QByteArray &image)
{
    QList<QByteArray> list;
    for (int offset = 0; offset < image.size(); offset += 128)
        list.append(frame(image.mid(offset, 128)));
    return list;
}

QByteArray randomImage(int size, quint32 seed = 42)
{
    QRandomGenerator random(seed);
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char(random.bounded(256));
    return image;
}

// The host side of the line, in raw mode.
class Host
{
public:
    ~Host() { close(); }

    bool open(const QString &path)
    {
        return adopt(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    }

    // Takes a descriptor that is open already (a pseudo-terminal's master, whose path cannot be opened).
    bool adopt(int fd)
    {
        close();
        m_fd = fd;
        if (m_fd < 0)
            return false;
        termios tio;
        if (::tcgetattr(m_fd, &tio) != 0)
            return false;
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr(m_fd, TCSANOW, &tio) != 0)
            return false;
        ::tcflush(m_fd, TCIOFLUSH);
        m_hungUp = false;
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool send(const QByteArray &bytes)
    {
        int done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += int(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                m_writeErrno = errno;
                return false;
            }
        }
        return true;
    }

    // Reads until `count` bytes came, the line hung up or timeoutMs passed.
    QByteArray read(int count, int timeoutMs)
    {
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (got.size() < count) {
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            if (p.revents & POLLIN) {
                char buffer[4096];
                const ssize_t n =
                    ::read(m_fd, buffer, size_t(qMin<qint64>(sizeof buffer, count - got.size())));
                if (n > 0) {
                    got.append(buffer, int(n));
                    continue;
                }
                if (n < 0 && errno == EAGAIN)
                    continue;
                m_hungUp = true; // end of file or EIO
                break;
            }
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                m_hungUp = true;
                break;
            }
        }
        return got;
    }

    // Sends and reads the reply of `replyBytes` bytes.
    QByteArray exchange(const QByteArray &bytes, int replyBytes = 2, int timeoutMs = ReplyMs)
    {
        if (!send(bytes))
            return QByteArray("<write failed>");
        return read(replyBytes, timeoutMs);
    }

    // Whatever comes within ms (at most `limit` bytes).
    QByteArray quiet(int ms = QuietMs, int limit = 64) { return read(limit, ms); }

    bool hungUp() const { return m_hungUp; }
    int writeErrno() const { return m_writeErrno; }

private:
    int m_fd = -1;
    bool m_hungUp = false;
    int m_writeErrno = 0;
};

// Clear, erase and the block count, each acknowledged.
bool begin(Host &host, int blocks)
{
    return host.exchange(ClearFlag) == Ack && host.exchange(Erase) == Ack &&
           host.exchange(announce(blocks)) == Ack;
}

// A whole upload; returns an empty string on success, else what went wrong.
QString upload(Host &host, const QByteArray &image)
{
    const QList<QByteArray> list = frames(image);
    if (!begin(host, list.size()))
        return QStringLiteral("a command was not acknowledged");
    for (int i = 0; i < list.size(); ++i) {
        if (host.exchange(list[i]) != Ack)
            return QStringLiteral("block %1 not acknowledged").arg(i + 1);
    }
    if (!host.send(Jump))
        return QStringLiteral("jump not sent");
    return QString();
}

SimOptions::Fault makeFault(SimOptions::Step step, SimOptions::FaultKind kind, int times, int block = 0)
{
    SimOptions::Fault f;
    f.step = step;
    f.kind = kind;
    f.times = times;
    f.block = block;
    return f;
}

// A started device with a host on its line.
struct Rig
{
    explicit Rig(const SimOptions &options = SimOptions()) : device(options) {}
    bool start() { return device.start() && host.open(device.devicePath()); }
    // The device completed `n` sessions, the last one writing `image`.
    bool wrote(const QByteArray &image, int n = 1)
    {
        return device.waitForSessions(n, ReplyMs) && device.completedSessions() == n &&
               device.writtenImage() == image;
    }

    SimDevice device;
    Host host;
};

// Starts the executable and returns the device path from its first line.
QString startExe(QProcess &process, const QStringList &arguments)
{
    process.start(QStringLiteral(VPOD_SIM_EXE), arguments);
    if (!process.waitForStarted())
        return QString();
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(5000))
            return QString();
    }
    return QString::fromLocal8Bit(process.readLine()).trimmed();
}

} // namespace

Q_DECLARE_METATYPE(SimOptions::Step)
Q_DECLARE_METATYPE(SimOptions::FaultKind)

class TestSimDevice : public QObject
{
    Q_OBJECT

private slots:
    void startAndStop();
    void successfulSession();
    void blockCountLimits();
    void badChecksumRetried();
    void faultTable_data();
    void faultTable();
    void faultsCountOverSessions();
    void hangUpAtBlock();
    void splitWritesByteByByte();
    void wholeSessionInOneWrite();
    void sessionsCount();
    void unlimitedSessions();
    void newSessionInTheMiddleOfATransfer();
    void unknownAndMalformedLines();
    void badLengthByteResynchronises();
    void shortBlockBeforeTheLast();
    void announceNeedsAnErase();
    void jumpBeforeAllBlocks();
    void stopWakesWaiters();
    void givenDeviceUnpluggedByItsUdc();
    void jumpThenGoneCompletesTheSession();
    void timingIsHonouredLoosely();

    void exeSession();
    void exeBadOptions_data();
    void exeBadOptions();
    void exeHangUp_data();
    void exeHangUp();
    void exeSignal();
};

void TestSimDevice::startAndStop()
{
    SimDevice device;
    QVERIFY(device.devicePath().isEmpty());
    QVERIFY(!device.isServing());
    QString error;
    QVERIFY2(device.start(&error), qPrintable(error));
    QVERIFY(device.isServing());
    QVERIFY(QFileInfo::exists(device.devicePath()));
    QVERIFY(!device.start(&error));
    QVERIFY(!error.isEmpty());
    device.stop();
    QVERIFY(!device.isServing());
    QVERIFY(!device.waitForSessions(1, 10));
    // A stopped device may start again, on a new line.
    QVERIFY(device.start());
    Host host;
    QVERIFY(host.open(device.devicePath()));
    QCOMPARE(host.exchange(ClearFlag), Ack);
}

void TestSimDevice::successfulSession()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(1000);
    const QList<QByteArray> list = frames(image);
    QCOMPARE(list.size(), 8);
    QCOMPARE(uchar(list.last().at(0)), uchar(0x68));
    QCOMPARE(announce(list.size()), QByteArray("iap_down_00008\r\n"));

    const QString failure = upload(rig.host, image);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(rig.wrote(image));
    QCOMPARE(rig.host.quiet(), QByteArray()); // the jump is not answered

    QByteArray sent = ClearFlag + Erase + announce(8);
    for (const QByteArray &f : list)
        sent += f;
    sent += Jump;
    QCOMPARE(rig.device.received(), sent);
    QVERIFY(!rig.device.isServing()); // one session by default
    QVERIFY(!rig.device.hungUp());
}

void TestSimDevice::blockCountLimits()
{
    // The default flash (1 MiB) takes 8192 blocks, not 8193; six digits are read as such.
    Rig big;
    QVERIFY(big.start());
    QCOMPARE(big.host.exchange(ClearFlag), Ack);
    QCOMPARE(big.host.exchange(Erase), Ack);
    QCOMPARE(big.host.exchange(announce(8193)), WrongAck);
    QCOMPARE(big.host.exchange(Erase), Ack);
    QCOMPARE(big.host.exchange(announce(100000)), WrongAck);
    QCOMPARE(big.host.exchange(Erase), Ack);
    QCOMPARE(big.host.exchange("iap_down_00000\r\n"), WrongAck); // nothing to write
    QCOMPARE(big.host.exchange(Erase), Ack);
    QCOMPARE(big.host.exchange(announce(8192)), Ack);

    SimOptions options;
    options.flashSize = qint64(100000) * 128;
    Rig huge(options);
    QVERIFY(huge.start());
    QCOMPARE(announce(100000), QByteArray("iap_down_100000\r\n"));
    QVERIFY(begin(huge.host, 100000));
    QCOMPARE(huge.host.exchange(frame(QByteArray(128, 'x'))), Ack);

    options.flashSize = 1024; // 8 blocks
    Rig small(options);
    QVERIFY(small.start());
    QVERIFY(!begin(small.host, 9));
    // The refused session needs a new erase before another count.
    QCOMPARE(small.host.exchange(announce(8)), WrongAck);
    const QByteArray image = randomImage(1024, 7); // a full flash is fine
    const QString failure = upload(small.host, image);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(small.wrote(image));
}

void TestSimDevice::badChecksumRetried()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(300);
    const QList<QByteArray> list = frames(image);
    QVERIFY(begin(rig.host, 3));
    QCOMPARE(rig.host.exchange(list[0]), Ack);

    QByteArray bad = list[1];
    bad[int(bad.size()) - 1] = char(bad.at(bad.size() - 1) ^ 0x5a);
    QCOMPARE(rig.host.exchange(bad), WrongAck);
    QByteArray corrupt = list[1];
    corrupt[5] = char(corrupt.at(5) ^ 1); // a data byte changed on the way
    QCOMPARE(rig.host.exchange(corrupt), WrongAck);
    QCOMPARE(rig.host.exchange(list[1]), Ack); // the same block again
    QCOMPARE(rig.host.exchange(list[2]), Ack);
    QVERIFY(rig.host.send(Jump));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::faultTable_data()
{
    QTest::addColumn<SimOptions::Step>("step");
    QTest::addColumn<SimOptions::FaultKind>("kind");
    QTest::addColumn<QByteArray>("reply");

    const struct
    {
        const char *name;
        SimOptions::Step step;
    } steps[] = {{"clear", SimOptions::Step::ClearFlag},
                 {"erase", SimOptions::Step::Erase},
                 {"down", SimOptions::Step::Announce},
                 {"block", SimOptions::Step::Block},
                 {"jump", SimOptions::Step::Jump}};
    const struct
    {
        const char *name;
        SimOptions::FaultKind kind;
        QByteArray reply;
    } kinds[] = {{"wrong", SimOptions::FaultKind::WrongAck, WrongAck},
                 {"half", SimOptions::FaultKind::HalfAck, HalfAck},
                 {"noreply", SimOptions::FaultKind::NoReply, QByteArray()}};
    for (const auto &s : steps) {
        for (const auto &k : kinds)
            QTest::addRow("%s:%s", s.name, k.name) << s.step << k.kind << k.reply;
    }
}

// Each fault hits twice (times = 2); the third attempt goes through.
void TestSimDevice::faultTable()
{
    QFETCH(SimOptions::Step, step);
    QFETCH(SimOptions::FaultKind, kind);
    QFETCH(QByteArray, reply);

    const int faultyBlock = 2;
    SimOptions options;
    options.sessions = 0;
    options.faults.append(makeFault(step, kind, 2, step == SimOptions::Step::Block ? faultyBlock : 0));
    Rig rig(options);
    QVERIFY(rig.start());
    Host &host = rig.host;
    const QByteArray image = randomImage(500, 3);
    const QList<QByteArray> list = frames(image);
    // A full reply comes at once; for a shorter one the test waits to be sure nothing follows.
    const int faultyWaitMs = reply.size() == 2 ? ReplyMs : QuietMs;

    if (step == SimOptions::Step::Jump) {
        // A lost jump: its bytes come, the upload is not counted. Twice; then an upload counts.
        for (int session = 1; session <= 3; ++session) {
            const QString failure = upload(host, image);
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            if (session < 3) {
                QCOMPARE(host.read(2, faultyWaitMs), reply);
                QCOMPARE(rig.device.completedSessions(), 0);
            }
        }
        QVERIFY(rig.wrote(image));
        QCOMPARE(host.quiet(), QByteArray());
        return;
    }

    // Sends `bytes` until it is acknowledged; the first two attempts must get the fault's reply.
    auto attempt = [&](bool faulty, const QByteArray &bytes) {
        for (int n = 1; faulty && n <= 2; ++n) {
            if (host.exchange(bytes, 2, faultyWaitMs) != reply)
                return false;
        }
        return host.exchange(bytes) == Ack;
    };
    QVERIFY(attempt(step == SimOptions::Step::ClearFlag, ClearFlag));
    QVERIFY(attempt(step == SimOptions::Step::Erase, Erase));
    QVERIFY(attempt(step == SimOptions::Step::Announce, announce(list.size())));
    for (int i = 0; i < list.size(); ++i)
        QVERIFY(attempt(step == SimOptions::Step::Block && i + 1 == faultyBlock, list[i]));
    QVERIFY(host.send(Jump));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::faultsCountOverSessions()
{
    SimOptions options;
    options.faults.append(makeFault(SimOptions::Step::Block, SimOptions::FaultKind::WrongAck, 3, 1));
    Rig rig(options);
    QVERIFY(rig.start());
    const QByteArray image = randomImage(200);
    const QList<QByteArray> list = frames(image);

    QVERIFY(begin(rig.host, 2));
    QCOMPARE(rig.host.exchange(list[0]), WrongAck);
    QCOMPARE(rig.host.exchange(list[0]), WrongAck);
    // The host gives up and starts anew; the fault has one use left.
    rig.host.close();
    QVERIFY(rig.host.open(rig.device.devicePath()));
    QVERIFY(begin(rig.host, 2));
    QCOMPARE(rig.host.exchange(list[0]), WrongAck);
    QCOMPARE(rig.host.exchange(list[0]), Ack);
    QCOMPARE(rig.host.exchange(list[1]), Ack);
    QVERIFY(rig.host.send(Jump));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::hangUpAtBlock()
{
    SimOptions options;
    options.hangupAtBlock = 3;
    Rig rig(options);
    QVERIFY(rig.start());
    const QList<QByteArray> list = frames(randomImage(1000));
    QVERIFY(begin(rig.host, 8));
    QCOMPARE(rig.host.exchange(list[0]), Ack);
    QCOMPARE(rig.host.exchange(list[1]), Ack);

    // The host learns of it from the line, not from a reply time-out.
    QCOMPARE(rig.host.exchange(list[2], 2, 60000), QByteArray());
    QVERIFY(rig.host.hungUp());
    QVERIFY(!rig.host.send(list[2]));
    QCOMPARE(rig.host.writeErrno(), EIO);

    QVERIFY(!rig.device.waitForSessions(1, 60000));
    QVERIFY(rig.device.hungUp());
    QVERIFY(!rig.device.isServing());
    QCOMPARE(rig.device.completedSessions(), 0);
}

void TestSimDevice::splitWritesByteByByte()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(333, 9);
    auto trickle = [&](const QByteArray &bytes) {
        for (int i = 0; i < bytes.size(); ++i) {
            if (!rig.host.send(bytes.mid(i, 1)))
                return QByteArray("<write failed>");
            if (i + 1 < bytes.size() && !rig.host.quiet(1, 2).isEmpty())
                return QByteArray("<early reply>");
        }
        return rig.host.read(2, ReplyMs);
    };
    QCOMPARE(trickle(ClearFlag), Ack);
    QCOMPARE(trickle(Erase), Ack);
    QCOMPARE(trickle(announce(3)), Ack);
    for (const QByteArray &f : frames(image))
        QCOMPARE(trickle(f), Ack);
    for (char c : Jump)
        QVERIFY(rig.host.send(QByteArray(1, c)));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::wholeSessionInOneWrite()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(1000, 5);
    QByteArray all = ClearFlag + Erase + announce(8);
    for (const QByteArray &f : frames(image))
        all += f;
    all += Jump;
    QVERIFY(rig.host.send(all));
    QCOMPARE(rig.host.read(22, ReplyMs), Ack.repeated(11));
    QVERIFY(rig.wrote(image));
    QCOMPARE(rig.device.received(), all);
}

void TestSimDevice::sessionsCount()
{
    SimOptions options;
    options.sessions = 2;
    Rig rig(options);
    QVERIFY(rig.start());
    const QByteArray first = randomImage(700, 1);
    const QByteArray second = randomImage(129, 2);

    QString failure = upload(rig.host, first);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(rig.wrote(first));
    rig.host.close(); // the host closes the port between sessions; the device must not notice

    QVERIFY(rig.host.open(rig.device.devicePath()));
    failure = upload(rig.host, second);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(rig.wrote(second, 2));

    // Served: a third session gets nothing.
    QTRY_VERIFY(!rig.device.isServing());
    QCOMPARE(rig.host.exchange(ClearFlag, 2, QuietMs), QByteArray());
    QVERIFY(!rig.device.waitForSessions(3, 60000));
    QVERIFY(!rig.device.hungUp());
}

void TestSimDevice::unlimitedSessions()
{
    SimOptions options;
    options.sessions = 0;
    Rig rig(options);
    QVERIFY(rig.start());
    for (int n = 1; n <= 4; ++n) {
        const QByteArray image = randomImage(100 * n, quint32(n));
        const QString failure = upload(rig.host, image);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(rig.wrote(image, n));
    }
    QVERIFY(rig.device.isServing());
}

void TestSimDevice::newSessionInTheMiddleOfATransfer()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(1000, 11);
    const QList<QByteArray> list = frames(image);
    QVERIFY(begin(rig.host, 8));
    QCOMPARE(rig.host.exchange(list[0]), Ack);
    QCOMPARE(rig.host.exchange(list[1]), Ack);
    rig.host.close();

    // The host starts over where block 3 would come.
    QVERIFY(rig.host.open(rig.device.devicePath()));
    const QString failure = upload(rig.host, image);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::unknownAndMalformedLines()
{
    Rig rig;
    QVERIFY(rig.start());
    Host &host = rig.host;
    QCOMPARE(host.exchange("\r\n", 2, QuietMs), QByteArray()); // empty lines are ignored
    QCOMPARE(host.exchange("hello\r\n"), WrongAck);
    QCOMPARE(host.exchange("iap_clear_flag\n"), WrongAck); // no CR
    QCOMPARE(host.exchange("IAP_CLEAR_FLAG\r\n"), WrongAck);
    QCOMPARE(host.exchange(ClearFlag), Ack);
    QCOMPARE(host.exchange(Erase), Ack);
    QCOMPARE(host.exchange("iap_down_8\r\n"), WrongAck);                          // fewer than five digits
    QCOMPARE(host.exchange("iap_down_0000x8\r\n"), WrongAck);                     // not a number
    QCOMPARE(host.exchange(QByteArray(200, 'z') + "\r\n", 4, QuietMs), WrongAck); // answered once
    // Noise before iap_clear_flag on its line, short or long, does not hide the new session.
    QCOMPARE(host.exchange(QByteArray("\0\xff", 2) + ClearFlag), Ack);
    QCOMPARE(host.exchange(QByteArray(100, 'n') + ClearFlag, 4), WrongAck + Ack);
    QCOMPARE(host.exchange(Erase), Ack);
    // Nothing of that changed the session.
    QCOMPARE(host.exchange(announce(1)), Ack);
    QCOMPARE(host.exchange(frame("abc")), Ack);
    QVERIFY(host.send(Jump));
    QVERIFY(rig.wrote("abc"));
}

void TestSimDevice::badLengthByteResynchronises()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(256);
    const QList<QByteArray> list = frames(image);
    QVERIFY(begin(rig.host, 2));
    QCOMPARE(rig.host.exchange(QByteArray(1, '\0') + QByteArray(40, 'q'), 4, QuietMs), WrongAck);
    QCOMPARE(rig.host.exchange(QByteArray(1, char(0x81)) + QByteArray(129, 'q'), 4, QuietMs), WrongAck);
    // Once the line was quiet, the same block is expected.
    QCOMPARE(rig.host.exchange(list[0]), Ack);
    QCOMPARE(rig.host.exchange(list[1]), Ack);
    QVERIFY(rig.host.send(Jump));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::shortBlockBeforeTheLast()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(200);
    QVERIFY(begin(rig.host, 2));
    QCOMPARE(rig.host.exchange(frame(image.left(100))), WrongAck);
    QCOMPARE(rig.host.exchange(frame(image.left(128))), Ack);
    QCOMPARE(rig.host.exchange(frame(image.mid(128))), Ack);
    QVERIFY(rig.host.send(Jump));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::announceNeedsAnErase()
{
    Rig rig;
    QVERIFY(rig.start());
    Host &host = rig.host;
    QCOMPARE(host.exchange(ClearFlag), Ack);
    QCOMPARE(host.exchange(announce(1)), WrongAck);
    QCOMPARE(host.exchange(Erase), Ack);
    QCOMPARE(host.exchange(ClearFlag), Ack); // a new session: the erase is gone
    QCOMPARE(host.exchange(announce(1)), WrongAck);
    QCOMPARE(host.exchange(Erase), Ack);
    QCOMPARE(host.exchange(Erase), Ack); // repeated commands are fine
    QCOMPARE(host.exchange(announce(1)), Ack);
}

void TestSimDevice::jumpBeforeAllBlocks()
{
    Rig rig;
    QVERIFY(rig.start());
    const QByteArray image = randomImage(256);
    QVERIFY(begin(rig.host, 3));
    QCOMPARE(rig.host.exchange(frames(image).first()), Ack);
    QCOMPARE(rig.host.exchange(Jump, 2, QuietMs), QByteArray());
    QCOMPARE(rig.device.completedSessions(), 0);
    // The device waits for a new session: a frame is now an over-long line, answered once.
    QCOMPARE(rig.host.exchange(frame(QByteArray(128, 'a')), 4, QuietMs), WrongAck);
    const QString failure = upload(rig.host, image);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(rig.wrote(image));
}

void TestSimDevice::stopWakesWaiters()
{
    Rig rig;
    QVERIFY(rig.start());
    QCOMPARE(rig.host.exchange(ClearFlag), Ack);

    std::atomic<int> result{-1};
    std::thread waiter([&] { result = rig.device.waitForSessions(1, 60000) ? 1 : 0; });
    QTest::qWait(50);
    rig.device.stop();
    waiter.join(); // a waiter that slept through stop() would keep the test for a minute
    QCOMPARE(result.load(), 0);
    QCOMPARE(rig.host.read(2, ReplyMs), QByteArray());
    QVERIFY(rig.host.hungUp());
    QVERIFY(!rig.device.hungUp()); // stopped, not hung up
}

void TestSimDevice::timingIsHonouredLoosely()
{
    // Only lower bounds, which hold by construction: the device never answers before the emulated
    // wire and delays allow. How much later it answers depends on the machine and is not checked.
    SimOptions options;
    options.eraseMs = 60;
    options.latencyMs = 20;
    options.baud = 9600; // 1.04 ms a byte
    Rig rig(options);
    QVERIFY(rig.start());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(rig.host.exchange(ClearFlag), Ack);
    const qint64 clear = timer.elapsed(); // 16 + 2 bytes on the wire and the latency: > 38 ms
    QVERIFY2(clear >= 30, qPrintable(QString::number(clear)));
    timer.restart();
    QCOMPARE(rig.host.exchange(Erase), Ack);
    const qint64 erase = timer.elapsed(); // > 60 + 20 + 9 bytes
    QVERIFY2(erase >= 75, qPrintable(QString::number(erase)));
    timer.restart();
    QCOMPARE(rig.host.exchange(announce(1)), Ack);
    QCOMPARE(rig.host.exchange(frame(QByteArray(128, 'a'))), Ack);
    const qint64 block = timer.elapsed(); // 16 + 2 + 130 + 2 bytes and two latencies: > 196 ms
    QVERIFY2(block >= 150, qPrintable(QString::number(block)));
}

// The executable: path on the first line, a session, --flash-out, exit status 0, link removed.
void TestSimDevice::exeSession()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString flashOut = dir.filePath(QStringLiteral("flash.bin"));
    const QString link = dir.filePath(QStringLiteral("ttyVPOD"));
    QVERIFY(QFile::link(QStringLiteral("/nonexistent"), link)); // a stale link is replaced

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString path = startExe(sim, {QStringLiteral("--flash-out"), flashOut, QStringLiteral("--link"),
                                        link, QStringLiteral("--quiet")});
    QVERIFY(path.startsWith(QLatin1String("/dev/")));
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);

    Host host;
    QVERIFY(host.open(link));
    const QByteArray image = randomImage(1000, 99);
    const QString failure = upload(host, image);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);

    QFile file(flashOut);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), image);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestSimDevice::givenDeviceUnpluggedByItsUdc()
{
    // A pseudo-terminal stands in for a USB gadget's tty: the device serves the tty it is given (the
    // slave), the host holds the master.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(master >= 0);
    char name[256] = {};
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname_r(master, name, sizeof name) == 0);
    Host host;
    QVERIFY(host.adopt(master));
    QTemporaryDir configfs;
    QVERIFY(configfs.isValid());
    const QString udc = configfs.filePath("UDC");
    {
        QFile file(udc);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("dummy_udc.0\n");
    }

    SimOptions options;
    options.device = QString::fromLocal8Bit(name);
    options.unplugFile = udc;
    options.hangupAtBlock = 3;
    options.sessions = 2;
    SimDevice device(options);
    QString error;
    QVERIFY2(device.start(&error), qPrintable(error));
    QCOMPARE(device.devicePath(), options.device);

    const QByteArray small = randomImage(200); // two blocks: the hang-up at the third is not met
    const QString failure = upload(host, small);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(device.waitForSessions(1, 5000));
    QCOMPARE(device.writtenImage(), small);

    // The next upload: two blocks answered, the third unplugs the gadget through its UDC file.
    const QList<QByteArray> list = frames(randomImage(1000));
    QVERIFY(begin(host, list.size()));
    QCOMPARE(host.exchange(list[0]), Ack);
    QCOMPARE(host.exchange(list[1]), Ack);
    QCOMPARE(host.exchange(list[2], 2, QuietMs), QByteArray());
    QVERIFY(!device.waitForSessions(2, 5000));
    QVERIFY(device.hungUp());
    QFile file(udc);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("\n"));
}

void TestSimDevice::jumpThenGoneCompletesTheSession()
{
    // A flight controller that takes the jump and leaves the bus at once, starting its application.
    SimOptions options;
    options.faults << makeFault(SimOptions::Step::Jump, SimOptions::FaultKind::HangUpAfterAnswer, 1);
    Rig rig(options);
    QVERIFY(rig.start());
    const QByteArray image = randomImage(300);
    const QString failure = upload(rig.host, image);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(rig.wrote(image));
    QTRY_VERIFY(rig.device.hungUp());
}

void TestSimDevice::exeBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")};
    QTest::newRow("missing value") << QStringList{QStringLiteral("--erase-ms")};
    QTest::newRow("negative") << QStringList{QStringLiteral("--latency-ms"), QStringLiteral("-3")};
    QTest::newRow("not a number") << QStringList{QStringLiteral("--baud=fast")};
    QTest::newRow("flash size 0") << QStringList{QStringLiteral("--flash-size"), QStringLiteral("0")};
    QTest::newRow("fault step") << QStringList{QStringLiteral("--fault"), QStringLiteral("flash:wrong")};
    QTest::newRow("fault kind") << QStringList{QStringLiteral("--fault"), QStringLiteral("erase:soon")};
    QTest::newRow("fault block") << QStringList{QStringLiteral("--fault"), QStringLiteral("block:wrong")};
    QTest::newRow("fault times") << QStringList{QStringLiteral("--fault"), QStringLiteral("clear:half:0")};
    QTest::newRow("quiet and verbose") << QStringList{QStringLiteral("-q"), QStringLiteral("-v")};
    QTest::newRow("stray, odd digits") << QStringList{QStringLiteral("--stray"), QStringLiteral("121")};
    QTest::newRow("stray, not hex") << QStringList{QStringLiteral("--stray=12zz")};
    QTest::newRow("udc without a device") << QStringList{QStringLiteral("--udc"), QStringLiteral("UDC")};
    QTest::newRow("hang-up on a device without its udc")
        << QStringList{QStringLiteral("--device=/dev/null"), QStringLiteral("--fault=block:2:hangup-after")};
}

void TestSimDevice::exeBadOptions()
{
    QFETCH(QStringList, arguments);
    QProcess sim;
    sim.start(QStringLiteral(VPOD_SIM_EXE), arguments);
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY(sim.readAllStandardOutput().isEmpty()); // no device was opened
    QVERIFY(sim.readAllStandardError().startsWith("vpod-sim: "));
}

void TestSimDevice::exeHangUp_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("sent");           // blocks, 0-based, in the order sent
    QTest::addColumn<QList<QByteArray>>("replies"); // what each brings before the line goes
    QTest::newRow("at block 2") << QStringList{"--hangup-at-block=2", "--fault", "block:1:wrong:1"}
                                << QList<int>{0, 0, 1} << QList<QByteArray>{WrongAck, Ack, QByteArray()};
    // The fault kinds that take the request: an extra acknowledgement, then the line goes right after the
    // last block's acknowledgement.
    QTest::newRow("before the jump") << QStringList{"--fault=block:1:extra", "--fault",
                                                    "block:2:hangup-after"}
                                     << QList<int>{0, 1} << QList<QByteArray>{Ack + Ack, Ack};
}

void TestSimDevice::exeHangUp()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, sent);
    QFETCH(QList<QByteArray>, replies);
    QProcess sim;
    const QString path = startExe(sim, arguments << QStringLiteral("--quiet"));
    Host host;
    QVERIFY(host.open(path));
    const QList<QByteArray> list = frames(randomImage(256));
    QVERIFY(begin(host, 2));
    for (int n = 0; n < sent.size(); ++n)
        QCOMPARE(host.exchange(list[sent[n]], 4, n + 1 < sent.size() ? ReplyMs : 60000), replies[n]);
    QVERIFY(host.hungUp());
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 3);
}

void TestSimDevice::exeSignal()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyVPOD"));
    QProcess sim;
    QVERIFY(!startExe(sim, {QStringLiteral("--link"), link}).isEmpty());
    QTRY_VERIFY(QFileInfo(link).isSymLink());
    sim.terminate(); // SIGTERM
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 4); // one session was asked for, none served
    QVERIFY(!QFileInfo(link).isSymLink());

    // With --sessions 0 a signal is the normal end.
    QProcess unlimited;
    QVERIFY(!startExe(unlimited, {QStringLiteral("--sessions"), QStringLiteral("0")}).isEmpty());
    unlimited.terminate();
    QVERIFY(unlimited.waitForFinished(10000));
    QCOMPARE(unlimited.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestSimDevice)
#include "tst_simdevice.moc"
