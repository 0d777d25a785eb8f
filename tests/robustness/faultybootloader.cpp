/*
 * Simulates the device end of a firmware upload in virtual time, so a host can meet lost, wrong
 * and late replies without real waiting. Written bytes go one by one into a parser that collects
 * either command lines or block frames; a finished request is decided on the spot, and any reply
 * bytes are queued with a due time. Only waiting moves due bytes to where the host can read them,
 * advancing the shared clock as it does so. Turn numbers stamped on reply bytes reveal a host that
 * reads an old reply as a new one.
 */
#include "faultybootloader.h"

#include "uploader.h"

namespace {

const char AckFirst = 0x12;
const char AckSecond = 0x10;

// The block is 0-based but shown 1-based, so block 0 reads "block 1".
QString requestName(FaultyBootloader::Request request, int block)
{
    switch (request) {
    case FaultyBootloader::Request::ClearFlag:
        return QStringLiteral("clear flag");
    case FaultyBootloader::Request::Erase:
        return QStringLiteral("erase");
    case FaultyBootloader::Request::Announce:
        return QStringLiteral("block count");
    case FaultyBootloader::Request::Block:
        return QStringLiteral("block %1").arg(block + 1);
    case FaultyBootloader::Request::Noise:
        break;
    }
    return QStringLiteral("unknown line");
}

} // namespace

QString FaultyBootloader::faultName(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return QStringLiteral("ack");
    case Fault::Drop:
        return QStringLiteral("dropped");
    case Fault::Wrong:
        return QStringLiteral("wrong");
    case Fault::Split:
        return QStringLiteral("split");
    case Fault::HalfLate:
        return QStringLiteral("second half late");
    case Fault::Late:
        return QStringLiteral("late");
    case Fault::Extra:
        return QStringLiteral("extra bytes");
    case Fault::HangUp:
        return QStringLiteral("hang-up");
    }
    return QString();
}

// The clock is kept as a bare pointer and must outlive this object.
FaultyBootloader::FaultyBootloader(VirtualClock *clock, quint32 seed, const Behaviour &behaviour)
    : m_clock(clock), m_random(seed), m_behaviour(behaviour)
{
}

qint64 FaultyBootloader::write(const char *data, qint64 size)
{
    m_written.append(data, int(size));
    m_waitsOnDeadLine = 0;
    // A new turn starts only if the host has looked for a reply since its last write, so a frame
    // sent in several writes stays one turn.
    if (m_readSinceWrite) {
        ++m_turn;
        m_readSinceWrite = false;
    }
    if (lost())
        return -1;
    // A hang-up with zero delay takes effect inside this loop: the remaining bytes are not parsed,
    // yet the call still reports the full size.
    for (qint64 i = 0; i < size && !lost(); ++i)
        take(data[i]);
    return size;
}

qint64 FaultyBootloader::bytesAvailable()
{
    m_readSinceWrite = true;
    return m_input.size();
}

qint64 FaultyBootloader::read(char *data, qint64 maxSize)
{
    m_readSinceWrite = true;
    const qint64 n = qMin<qint64>(maxSize, m_input.size());
    for (qint64 i = 0; i < n; ++i) {
        const Byte byte = m_input.takeFirst();
        data[i] = byte.value;
        // A byte stamped in turn 3 but read in turn 4 answers something older than the latest
        // write. The flag is never cleared.
        if (byte.turn != m_turn)
            m_outOfStep = true;
    }
    return n;
}

IapPort::Wait FaultyBootloader::waitForReadyRead(int msecs)
{
    m_readSinceWrite = true;
    // Delivered bytes stay readable after the line is gone, so this test comes before the one for
    // a lost line.
    if (!m_input.isEmpty())
        return Wait::Ready;
    if (lost()) {
        // A real port answers at once on a dead line, so a host that waits again without writing spins
        // for ever. Here such a wait costs a millisecond: the run ends, and shows a time-out sat out.
        if (++m_waitsOnDeadLine > 1)
            m_clock->advance(1);
        return Wait::LinkLost;
    }
    const qint64 now = m_clock->nowMs();
    const qint64 deadline = now + msecs;
    const qint64 next = m_pending.isEmpty() ? -1 : m_pending.first().at;
    // The comparison is strict: a byte due in the very millisecond of the hang-up is lost.
    const bool byteFirst = next >= 0 && (m_hangUpAt < 0 || next < m_hangUpAt);
    // With now 100, a wait of 50 and bytes due at 120, 120 and 130, the clock stops at 120 and two
    // bytes are delivered; the third needs another wait.
    if (byteFirst && next <= deadline) {
        m_clock->advance(qMax<qint64>(0, next - now));
        while (!m_pending.isEmpty() && m_pending.first().at <= m_clock->nowMs())
            m_input << m_pending.takeFirst();
        return Wait::Ready;
    }
    if (m_hangUpAt >= 0 && m_hangUpAt <= deadline) {
        m_clock->advance(m_hangUpAt - now);
        m_pending.clear();
        return Wait::LinkLost;
    }
    m_clock->advance(deadline - now);
    return Wait::TimedOut;
}

void FaultyBootloader::take(char byte)
{
    if (m_mode == Mode::Frames) {
        m_frame += byte;
        if (m_frameLeft < 0) {
            const int len = uchar(byte);
            // Only the length byte is consumed by this refusal, so the next byte is read as a new
            // length.
            if (len == 0 || len > Uploader::BlockSize) {
                m_frame.clear();
                m_lastBlock = m_taken;
                refuse(Request::Block);
                return;
            }
            m_frameLeft = len + 1; // data and checksum follow
            return;
        }
        if (--m_frameLeft == 0) {
            m_frameLeft = -1;
            takeFrame();
            m_frame.clear();
        }
        return;
    }
    m_line += byte;
    if (byte == '\n') {
        const QByteArray line = m_line;
        m_line.clear();
        takeLine(line);
    }
}

void FaultyBootloader::takeLine(const QByteArray &line)
{
    if (line == "iap_clear_flag\r\n") {
        if (answer(Request::ClearFlag, Uploader::ReplyTimeoutMs))
            resetSession();
        return;
    }
    if (line == "erase\r\n") {
        if (answer(Request::Erase, Uploader::EraseTimeoutMs)) {
            // The reset clears m_erased, so the flag is set after it. A request not taken leaves
            // the previous session untouched.
            resetSession();
            m_erased = true;
        }
        return;
    }
    if (line == "iap_jump_app\r\n") {
        // The jump gets no reply. Without the test for m_blocks, a jump with nothing announced
        // would count as complete, both counters being 0.
        const bool complete = m_blocks > 0 && m_taken == m_blocks;
        m_log << QStringLiteral("%1 ms: jump, %2")
                     .arg(m_clock->nowMs())
                     .arg(complete ? "completed" : "dropped");
        if (complete) {
            ++m_completed;
            m_flashed = m_flash;
        }
        resetSession();
        return;
    }
    const QByteArray announce("iap_down_");
    if (line.startsWith(announce) && line.endsWith("\r\n")) {
        bool number = false;
        // For "iap_down_12\r\n", 13 bytes long, this takes 13 - 9 - 2 = 2 characters, "12".
        const int count = line.mid(announce.size(), line.size() - announce.size() - 2).toInt(&number);
        if (number && count > 0 && m_erased) {
            if (answer(Request::Announce, Uploader::ReplyTimeoutMs)) {
                m_blocks = count;
                m_taken = 0;
                m_flash.clear();
                m_mode = Mode::Frames;
            }
            return;
        }
    }
    refuse(Request::Noise);
}

// The checksum is the XOR of the data bytes: 02 01 03 02 is a valid frame with length 2, data 01
// 03 and checksum 02. A frame that is not taken leaves m_taken alone, so the same block is
// expected again.
void FaultyBootloader::takeFrame()
{
    const int len = uchar(m_frame.at(0));
    const QByteArray data = m_frame.mid(1, len);
    char sum = 0;
    for (char c : data)
        sum ^= c;
    // Only the last block may be short: the device cannot tell a short block from a lost byte otherwise.
    const bool whole = len == Uploader::BlockSize || m_taken == m_blocks - 1;
    // Set before the request is answered or refused, because the log line names the block from it.
    m_lastBlock = m_taken;
    if (sum != m_frame.at(len + 1) || !whole) {
        refuse(Request::Block);
        return;
    }
    if (!answer(Request::Block, Uploader::ReplyTimeoutMs))
        return;
    m_flash += data;
    if (++m_taken == m_blocks)
        m_mode = Mode::Command;
}

bool FaultyBootloader::answer(Request request, int timeoutMs)
{
    m_lastRequest = request;
    Fault fault = Fault::None;
    // The generator is not touched here when the fault list is empty.
    if (!m_behaviour.faults.isEmpty() && std::bernoulli_distribution(m_behaviour.faultChance)(m_random))
        fault = m_behaviour.faults.at(int(upTo(m_behaviour.faults.size() - 1)));
    note(request, faultName(fault));
    if (fault != Fault::None)
        ++m_faultsMade;

    const qint64 inTime = timeoutMs - 1;
    const qint64 late = timeoutMs + 1;
    switch (fault) {
    case Fault::None: {
        // The limit holds for each byte's wait, not for the pair: the second may come almost two
        // time-outs after the request.
        const qint64 first = upTo(inTime);
        send(first, AckFirst);
        send(first + upTo(inTime), AckSecond);
        return true;
    }
    case Fault::Drop:
        return false;
    case Fault::Wrong: {
        char second = char(upTo(255));
        const char first = upTo(1) ? AckFirst : char(upTo(255));
        // Chance can produce the real acknowledgement, so its second byte is then replaced.
        if (first == AckFirst && second == AckSecond)
            second = 0x11;
        const qint64 at = upTo(inTime);
        send(at, first);
        send(at + upTo(inTime), second);
        return false;
    }
    case Fault::Split:
        send(0, AckFirst);
        send(1 + upTo(inTime - 1), AckSecond);
        return true;
    case Fault::HalfLate: {
        const qint64 first = upTo(inTime);
        send(first, AckFirst);
        // The gap after the first byte is at least timeoutMs + 1, so a wait of one time-out begun
        // at that byte ends empty.
        send(first + late + upTo(timeoutMs), AckSecond);
        return true;
    }
    case Fault::Late: {
        const qint64 first = late + upTo(timeoutMs);
        send(first, AckFirst);
        send(first + upTo(10), AckSecond);
        return true;
    }
    case Fault::Extra: {
        const qint64 first = upTo(inTime);
        send(first, AckFirst);
        send(first, AckSecond);
        const qint64 more = first + upTo(inTime);
        if (upTo(1)) {
            send(more, AckFirst);
            send(more, AckSecond);
        } else {
            for (qint64 n = 1 + upTo(1); n > 0; --n)
                send(more, char(upTo(255)));
        }
        return true;
    }
    case Fault::HangUp:
        // Replies queued earlier still arrive if they are due before this moment.
        m_hangUpAt = m_clock->nowMs() + upTo(inTime);
        return false;
    }
    return false;
}

// A refusal is not counted as a fault and draws nothing from the generator.
void FaultyBootloader::refuse(Request request)
{
    m_lastRequest = request;
    note(request, QStringLiteral("refused"));
    send(0, AckFirst);
    send(0, 0x11);
}

void FaultyBootloader::send(qint64 delayMs, char value)
{
    // If an earlier late byte is due at 500, a reply sent at 300 with no delay also goes out at
    // 500. This keeps m_pending sorted, which waitForReadyRead relies on when it looks only at the
    // first entry.
    const qint64 at = qMax(m_clock->nowMs() + delayMs, m_sendFreeAt);
    m_sendFreeAt = at;
    m_pending << Byte{at, value, m_turn};
}

void FaultyBootloader::note(Request request, const QString &what)
{
    m_log
        << QStringLiteral("%1 ms: %2: %3").arg(m_clock->nowMs()).arg(requestName(request, m_lastBlock), what);
}

// Replies already queued, the hang-up time and the last flashed image survive the reset.
void FaultyBootloader::resetSession()
{
    m_erased = false;
    m_blocks = 0;
    m_taken = 0;
    m_flash.clear();
    m_mode = Mode::Command;
    m_frameLeft = -1;
    m_frame.clear();
}
