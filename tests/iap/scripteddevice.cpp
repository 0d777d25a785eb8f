/*
 * Plays the device's end of the line in virtual time. Written bytes go through a parser that turns
 * them into steps, and the responder's reply to each step is queued under absolute times. Only a
 * wait moves queued bytes into the readable input, advancing the clock as far as it needs.
 */
#include "scripteddevice.h"

#include <algorithm>

ScriptedDevice::ScriptedDevice(VirtualClock *clock)
    : m_clock(clock), m_responder([](const QString &, int) { return ack(); })
{
}

void ScriptedDevice::shortWrite(int call, qint64 taken)
{
    m_shortCall = call;
    m_shortTaken = taken;
}

qint64 ScriptedDevice::write(const char *data, qint64 size)
{
    // Taken before this call is logged, so the first write is 0; flushes do not count.
    const int call = m_calls.size() - m_calls.count(QStringLiteral("f"));
    m_calls << QStringLiteral("w%1").arg(size);
    if (m_lost)
        return -1;
    const qint64 taken = call == m_shortCall ? m_shortTaken : size;
    for (qint64 i = 0; i < taken; ++i) {
        m_wire += data[i];
        parse(data[i]);
    }
    return taken;
}

bool ScriptedDevice::flush()
{
    m_calls << QStringLiteral("f");
    return !m_lost;
}

qint64 ScriptedDevice::read(char *data, qint64 maxSize)
{
    const qint64 n = qMin<qint64>(maxSize, m_input.size());
    std::copy_n(m_input.constData(), n, data);
    m_input.remove(0, int(n));
    return n;
}

IapPort::Wait ScriptedDevice::waitForReadyRead(int msecs)
{
    // Checked before the lost line: bytes already delivered stay readable, while queued ones no
    // longer arrive.
    if (!m_input.isEmpty())
        return Wait::Ready;
    if (m_lost)
        return Wait::LinkLost;
    const qint64 deadline = m_clock->nowMs() + msecs;
    if (!m_pending.isEmpty() && m_pending.first().first <= deadline) {
        const qint64 at = m_pending.first().first;
        // An overdue reply is delivered without moving the clock back.
        if (at > m_clock->nowMs())
            m_clock->advance(at - m_clock->nowMs());
        while (!m_pending.isEmpty() && m_pending.first().first <= m_clock->nowMs())
            m_input += m_pending.takeFirst().second;
        return Wait::Ready;
    }
    m_clock->advance(deadline - m_clock->nowMs());
    return Wait::TimedOut;
}

void ScriptedDevice::parse(char byte)
{
    if (m_inBlocks) {
        if (m_frameLeft < 0) {
            // Where char is signed, a length of 128 would read as -128; the cast gives 129 bytes
            // to go.
            m_frameLeft = uchar(byte) + 1; // data and checksum follow
            return;
        }
        if (--m_frameLeft == 0) {
            m_frameLeft = -1;
            received(QStringLiteral("block %1").arg(m_block));
        }
        return;
    }
    m_line += byte;
    if (!m_line.endsWith("\r\n"))
        return;
    const QByteArray line = m_line.chopped(2);
    m_line.clear();
    if (line == "iap_clear_flag")
        received(QStringLiteral("clear"));
    else if (line == "erase")
        received(QStringLiteral("erase"));
    else if (line == "iap_jump_app")
        received(QStringLiteral("jump"));
    else if (line.startsWith("iap_down_")) {
        // "iap_down_00001" gives 1; a count that is no number gives 0 and leaves the parser
        // reading lines.
        m_blocks = line.mid(9).toInt();
        m_inBlocks = m_blocks > 0;
        m_block = 0;
        received(QStringLiteral("announce"));
    } else
        received(QStringLiteral("unknown ") + QString::fromLatin1(line));
}

void ScriptedDevice::received(const QString &step)
{
    m_steps << step;
    if (step == m_hangUpStep)
        m_lost = true;
    if (m_lost)
        return;
    // Counts from 0 per step name; an unacknowledged block keeps its number, so its repeat is
    // attempt 1.
    const int attempt = m_attempts[step]++;
    const Reply reply = m_responder(step, attempt);
    // Like the bootloader, the device moves to the next block only once it has acknowledged one.
    const bool acked = reply.size() == 2 && reply[0].byte == 0x12 && reply[1].byte == 0x10;
    for (const TimedByte &b : reply)
        m_pending << qMakePair(m_clock->nowMs() + b.delayMs, b.byte);
    // The wait looks only at the front of the queue; stability keeps 0x12 ahead of 0x10 when both
    // are due together.
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // Advances when the ack is queued, not when it is delivered. With 2 blocks, the ack of block 1
    // returns the parser to lines.
    if (step.startsWith(QLatin1String("block")) && acked && ++m_block >= m_blocks)
        m_inBlocks = false;
}
