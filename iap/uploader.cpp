#include "uploader.h"

#include <QDebug>
#include <QElapsedTimer>

Q_LOGGING_CATEGORY(lcIap, "vpod.iap")

namespace {
const char ClearFlagCommand[] = "iap_clear_flag\r\n";
const char EraseCommand[] = "erase\r\n";
const char JumpCommand[] = "iap_jump_app\r\n";
const char AckFirst = 0x12;
const char AckSecond = 0x10;
} // namespace

qint64 SteadyClock::nowMs() const
{
    static const QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

SteadyClock *SteadyClock::instance()
{
    static SteadyClock clock;
    return &clock;
}

Uploader::Uploader(IapPort *port, const QByteArray &firmware, IapClock *clock)
    : m_serialPort(port), m_firmware(firmware), m_clock(clock)
{
}

Uploader::~Uploader() = default;

QByteArray Uploader::blockCountCommand(int blocks)
{
    return QByteArray("iap_down_") + QByteArray::number(blocks).rightJustified(5, '0');
}

// The protocol numbers neither requests nor replies, so the host keeps the two in step by itself: a reply
// is taken only for the request just sent, and any byte that cannot belong to it ends the upload before
// the jump. Bytes already waiting behind an acknowledgement are seen for free. A reply that comes after
// its time-out is only visible by listening once more before the request is repeated or the next one
// relies on it; that listening is done only after something irregular, so a clean run waits for nothing.
int Uploader::upload()
{
    m_failure = UploadFailure();
    m_irregular = false;

    sendCommand(ClearFlagCommand, true);
    qCDebug(lcIap) << QByteArray(ClearFlagCommand);
    int code = readAck(ReplyTimeoutMs);
    qCDebug(lcIap) << "clear()-----> " << code;
    if (code != Ok)
        return fail(UploadFailure::Step::ClearFlag, code, ReplyTimeoutMs);
    if (surplusWaiting())
        return failOutOfStep(UploadFailure::Step::ClearFlag);

    sendCommand(EraseCommand, false);
    code = readAck(EraseTimeoutMs);
    qCDebug(lcIap).noquote() << QStringLiteral("开始擦除-----> ") << code;
    if (code != Ok)
        return fail(UploadFailure::Step::Erase, code, EraseTimeoutMs);
    if (surplusWaiting())
        return failOutOfStep(UploadFailure::Step::Erase);

    emit signal_upgradeProgressChanged(15);
    qCDebug(lcIap).noquote() << QStringLiteral("开始升级..");

    code = program(m_firmware);
    if (code != Ok)
        return code;
    return jump();
}

int Uploader::program(const QByteArray &image)
{
    const int size = image.size();
    qCDebug(lcIap) << "program fw_size " << size;
    const int blocks = size / BlockSize + (size % BlockSize ? 1 : 0);
    m_failure.blocks = blocks;
    m_failure.imageSize = size;

    const QByteArray announce = blockCountCommand(blocks);
    qCDebug(lcIap) << "program str " << announce;
    sendCommand((announce + "\r\n").constData(), false);
    int code = readAck(ReplyTimeoutMs);
    if (code != Ok)
        return fail(UploadFailure::Step::Announce, code, ReplyTimeoutMs);
    if (surplusWaiting())
        return failOutOfStep(UploadFailure::Step::Announce);

    for (int n = 0; n < blocks; ++n) {
        const int offset = BlockSize * n;
        const int len = qMin(BlockSize, size - offset);
        const char *data = image.constData() + offset;
        char checksum = 0;
        for (int i = 0; i < len; ++i)
            checksum ^= data[i];
        m_failure.block = n + 1;

        int attempts = 0;
        for (;;) {
            if (attempts > 0)
                qCDebug(lcIap) << "ssssssssssssssssssssssssss   " << attempts - 1;
            sendFrame(data, len, checksum);
            code = readAck(ReplyTimeoutMs);
            ++attempts;
            // Two bytes more than the request asked for, or a reply that was longer than two bytes.
            if (surplusWaiting() && !m_failure.linkLost)
                return failOutOfStep(UploadFailure::Step::Block);
            if (code == Ok)
                break;
            m_irregular = true;
            if (attempts > Retries)
                break;
            // Before the same frame goes again, give a reply that is merely late the time to show: taken
            // as the answer to the repeat, it would leave every later reply one behind, and the device
            // would store the repeat as the next block.
            if (code == NoReply && !m_failure.linkLost && listen(GraceMs) == Input::Arrived)
                return failOutOfStep(UploadFailure::Step::Block);
        }
        if (code != Ok) {
            m_failure.attempts = attempts;
            return fail(UploadFailure::Step::Block, code, ReplyTimeoutMs);
        }
        // An acknowledgement after a failed attempt may be the late answer to the earlier one; the
        // answer to the repeat then still comes.
        if (attempts > 1 && listen(GraceMs) == Input::Arrived)
            return failOutOfStep(UploadFailure::Step::Block);

        // Every acknowledged block reports its progress, also one that needed retries, so that a
        // completed transfer always ends at 100.
        const int done = qMin(BlockSize * (n + 1), size);
        const float share = float(done) / float(size);
        emit signal_upgradeProgressChanged(15 + int(85 * share));
    }
    return Ok;
}

int Uploader::jump()
{
    // The last look: a reply left over means the device answered more requests than the host counted.
    switch (listen(m_irregular ? GraceMs : 0)) {
    case Input::Arrived:
        return failOutOfStep(m_failure.blocks > 0 ? UploadFailure::Step::Block : UploadFailure::Step::Announce);
    case Input::LinkLost:
        m_failure.linkLost = true;
        m_failure.linkError = m_serialPort->linkErrorText();
        return fail(UploadFailure::Step::Jump, NoReply, 0);
    case Input::Quiet:
        break;
    }

    const qint64 size = qint64(qstrlen(JumpCommand));
    // The device answers nothing to the jump, so the hand-over to the system is all there is to check; a
    // device that restarts and leaves the bus after that is doing what it should.
    if (m_serialPort->write(JumpCommand, size) != size || !m_serialPort->sendQueued(JumpSendTimeoutMs)) {
        m_failure.linkError = m_serialPort->linkErrorText();
        return fail(UploadFailure::Step::Jump, NoReply, 0);
    }
    return Ok;
}

void Uploader::sendCommand(const char *text, bool flushed)
{
    m_serialPort->write(text, qint64(qstrlen(text)));
    if (flushed)
        m_serialPort->flush();
}

void Uploader::sendFrame(const char *data, int len, char checksum)
{
    const char length = char(len);
    writePiece(&length, 1);
    writePiece(data, len);
    writePiece(&checksum, 1);
}

void Uploader::writePiece(const char *data, qint64 len)
{
    // A short or failed write is left to the acknowledgement to judge.
    if (m_serialPort->write(data, len) == len)
        m_serialPort->flush();
}

int Uploader::readAck(int timeoutMs)
{
    char first = 0;
    char second = 0;
    int code = readByte(&first, timeoutMs);
    if (code != Ok)
        return code;
    code = readByte(&second, timeoutMs);
    if (code != Ok)
        return code;
    // Kept in place: a reply per block, and no allocation for it.
    m_reply.resize(2);
    m_reply[0] = first;
    m_reply[1] = second;
    return (first == AckFirst && second == AckSecond) ? Ok : WrongAck;
}

int Uploader::readByte(char *target, int timeoutMs)
{
    if (m_serialPort->bytesAvailable() < 1) {
        const qint64 deadline = m_clock->nowMs() + timeoutMs;
        for (;;) {
            const qint64 remaining = deadline - m_clock->nowMs();
            if (remaining <= 0)
                break;
            const IapPort::Wait result = m_serialPort->waitForReadyRead(int(remaining));
            if (m_serialPort->bytesAvailable() >= 1)
                break;
            if (result == IapPort::Wait::LinkLost) {
                m_failure.linkLost = true;
                m_failure.linkError = m_serialPort->linkErrorText();
                break;
            }
        }
    }
    const qint64 available = m_serialPort->bytesAvailable();
    qCDebug(lcIap) << "m_serialPort->bytesAvailable()----> " << available;
    if (available < 1)
        return NoReply;

    // A read that yields nothing although a byte was reported counts as a missing reply.
    if (m_serialPort->read(target, 1) != 1)
        return NoReply;
    qCDebug(lcIap) << "c----> " << uint(uchar(*target));
    return Ok;
}

Uploader::Input Uploader::listen(int msecs)
{
    const qint64 deadline = m_clock->nowMs() + msecs;
    for (;;) {
        if (surplusWaiting())
            return Input::Arrived;
        const qint64 remaining = qMax<qint64>(0, deadline - m_clock->nowMs());
        const IapPort::Wait result = m_serialPort->waitForReadyRead(int(remaining));
        if (surplusWaiting())
            return Input::Arrived;
        if (result == IapPort::Wait::LinkLost)
            return Input::LinkLost;
        if (remaining == 0 || m_clock->nowMs() >= deadline)
            return Input::Quiet;
    }
}

int Uploader::failOutOfStep(UploadFailure::Step step)
{
    m_failure.outOfStep = true;
    qCDebug(lcIap) << "out of step: unexpected reply bytes waiting " << m_serialPort->bytesAvailable();
    return fail(step, WrongAck, ReplyTimeoutMs);
}

int Uploader::fail(UploadFailure::Step step, int status, int timeoutMs)
{
    if (status == WrongAck && !m_failure.outOfStep)
        m_failure.reply = m_reply;
    m_failure.step = step;
    m_failure.status = status;
    m_failure.timeoutMs = timeoutMs;
    return status;
}
