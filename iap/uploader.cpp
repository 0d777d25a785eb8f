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

int Uploader::upload()
{
    m_failure = UploadFailure();

    sendCommand(ClearFlagCommand, true);
    qCDebug(lcIap) << QByteArray(ClearFlagCommand);
    int code = readAck(ReplyTimeoutMs);
    qCDebug(lcIap) << "clear()-----> " << code;
    if (code != Ok)
        return fail(UploadFailure::Step::ClearFlag, code, ReplyTimeoutMs);

    sendCommand(EraseCommand, false);
    code = readAck(EraseTimeoutMs);
    qCDebug(lcIap).noquote() << QStringLiteral("开始擦除-----> ") << code;
    if (code != Ok)
        return fail(UploadFailure::Step::Erase, code, EraseTimeoutMs);

    emit signal_upgradeProgressChanged(15);
    qCDebug(lcIap).noquote() << QStringLiteral("开始升级..");

    code = program(m_firmware);
    if (code != Ok)
        return code;

    sendCommand(JumpCommand, false);
    return Ok;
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

    for (int n = 0; n < blocks; ++n) {
        const int offset = BlockSize * n;
        const int len = qMin(BlockSize, size - offset);
        const char *data = image.constData() + offset;
        char checksum = 0;
        for (int i = 0; i < len; ++i)
            checksum ^= data[i];

        sendFrame(data, len, checksum);
        code = readAck(ReplyTimeoutMs);
        int attempts = 1;
        for (int retry = 0; code != Ok && retry < Retries; ++retry) {
            qCDebug(lcIap) << "ssssssssssssssssssssssssss   " << retry;
            sendFrame(data, len, checksum);
            code = readAck(ReplyTimeoutMs);
            ++attempts;
        }
        if (code != Ok) {
            m_failure.block = n + 1;
            m_failure.attempts = attempts;
            return fail(UploadFailure::Step::Block, code, ReplyTimeoutMs);
        }

        // Every acknowledged block reports its progress, also one that needed retries, so that a
        // completed transfer always ends at 100.
        const int done = qMin(BlockSize * (n + 1), size);
        const float share = float(done) / float(size);
        emit signal_upgradeProgressChanged(15 + int(85 * share));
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

int Uploader::fail(UploadFailure::Step step, int status, int timeoutMs)
{
    m_failure.step = step;
    m_failure.status = status;
    m_failure.timeoutMs = timeoutMs;
    return status;
}
