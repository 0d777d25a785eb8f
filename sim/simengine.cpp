#include "simengine.h"

#include <algorithm>
#include <cstring>

namespace {

const char Ack[] = {0x12, 0x10};
const char WrongAck[] = {0x12, 0x11};
const char HalfAck[] = {0x12};

const char ClearFlagLine[] = "iap_clear_flag\r\n";
const char JumpLine[] = "iap_jump_app\r\n";
const char AnnouncePrefix[] = "iap_down_";

// Commands recognised where a frame would start (their first byte is a valid length byte).
enum Sniff
{
    SniffClear = 1,
    SniffJump = 2
};

QString stepName(SimOptions::Step step)
{
    switch (step) {
    case SimOptions::Step::ClearFlag:
        return QStringLiteral("iap_clear_flag");
    case SimOptions::Step::Erase:
        return QStringLiteral("erase");
    case SimOptions::Step::Announce:
        return QStringLiteral("iap_down_");
    case SimOptions::Step::Block:
        return QStringLiteral("block");
    case SimOptions::Step::Jump:
        return QStringLiteral("iap_jump_app");
    }
    return QString();
}

QString kindName(SimOptions::FaultKind kind)
{
    switch (kind) {
    case SimOptions::FaultKind::WrongAck:
        return QStringLiteral("wrong acknowledgement 0x12 0x11");
    case SimOptions::FaultKind::HalfAck:
        return QStringLiteral("half acknowledgement 0x12");
    case SimOptions::FaultKind::NoReply:
        return QStringLiteral("no reply");
    }
    return QString();
}

QString printable(const QByteArray &text)
{
    QString out;
    for (char c : text) {
        const uchar u = uchar(c);
        if (u >= 0x20 && u < 0x7f)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out;
}

} // namespace

SimEngine::SimEngine(const SimOptions &options) : m_options(options)
{
    if (options.baud > 0)
        m_byteNs = (qint64(10) * 1000 * 1000 * 1000 + options.baud - 1) / options.baud;
    m_latencyNs = qint64(std::max(0, options.latencyMs)) * 1000 * 1000;
    m_eraseNs = qint64(std::max(0, options.eraseMs)) * 1000 * 1000;
    for (const SimOptions::Fault &f : options.faults)
        m_faults.push_back({f, f.times});
    m_frame.reserve(BlockSize + 1);
    m_line.reserve(MaxLineLength);
}

void SimEngine::note(const QString &text) const
{
    if (m_options.log)
        m_options.log(text);
}

void SimEngine::receive(const char *data, int size, qint64 nowNs)
{
    if (m_closed || size <= 0)
        return;
    m_chunkStart = std::max(nowNs, m_rxFreeAt);
    const uchar *p = reinterpret_cast<const uchar *>(data);
    int i = 0;
    while (i < size && !m_closed) {
        switch (m_mode) {
        case Mode::Command:
            i = takeCommandBytes(p, i, size);
            break;
        case Mode::Frames:
            i = takeFrameBytes(p, i, size);
            break;
        case Mode::Discard:
            i = skipNoise(p, i, size);
            break;
        }
    }
    m_rxFreeAt = m_chunkStart + qint64(size) * m_byteNs;
}

int SimEngine::takeCommandBytes(const uchar *p, int i, int size)
{
    const void *lf = std::memchr(p + i, '\n', size_t(size - i));
    const int end = lf ? int(static_cast<const uchar *>(lf) - p) : size;
    const int n = end - i;
    if (!m_lineTooLong) {
        const int room = MaxLineLength - m_line.size();
        if (n <= room) {
            m_line.append(reinterpret_cast<const char *>(p + i), n);
        } else {
            m_line.append(reinterpret_cast<const char *>(p + i), room);
            m_lineTooLong = true;
            if (logging())
                note(QStringLiteral("line longer than %1 bytes (\"%2...\"): wrong acknowledgement")
                         .arg(MaxLineLength)
                         .arg(printable(m_line.left(24))));
            reply(byteTime(i + room), WrongAck, 2);
            m_line.append(reinterpret_cast<const char *>(p + i + room), n - room);
        }
    } else {
        m_line.append(reinterpret_cast<const char *>(p + i), n);
    }
    if (m_lineTooLong && m_line.size() > MaxLineLength)
        m_line.remove(0, m_line.size() - MaxLineLength); // only the tail can still matter
    if (!lf)
        return size;
    QByteArray line;
    line.swap(m_line);
    m_line.reserve(MaxLineLength);
    if (m_lineTooLong) {
        // Already answered; only a new session at its end counts.
        m_lineTooLong = false;
        if (line.endsWith(QByteArray(ClearFlagLine, int(sizeof(ClearFlagLine)) - 2)))
            handleLine(line, byteTime(end));
        return end + 1;
    }
    handleLine(line, byteTime(end));
    return end + 1;
}

void SimEngine::handleLine(const QByteArray &line, qint64 t)
{
    if (line.isEmpty() || line == "\r")
        return;
    // iap_clear_flag CR LF starts a new session whatever came before it on the line (noise, the rest of
    // an abandoned transfer).
    const QByteArray clear(ClearFlagLine, int(sizeof(ClearFlagLine)) - 2);
    if (line.endsWith(clear) && line.size() > clear.size()) {
        if (logging())
            note(QStringLiteral("%1 bytes of noise before iap_clear_flag ignored")
                     .arg(line.size() - clear.size()));
        command(line.right(clear.size()).chopped(1), t);
        return;
    }
    if (!line.endsWith('\r')) {
        if (logging())
            note(QStringLiteral("\"%1\": line without CR before LF: wrong acknowledgement")
                     .arg(printable(line)));
        reply(t, WrongAck, 2);
        return;
    }
    command(line.left(line.size() - 1), t);
}

void SimEngine::command(const QByteArray &text, qint64 t)
{
    if (text == "iap_clear_flag") {
        if (fault(SimOptions::Step::ClearFlag, 0, t))
            return;
        if (logging())
            note(QStringLiteral("iap_clear_flag: new session, ack"));
        resetSession();
        reply(t, Ack, 2);
        return;
    }
    if (text == "erase") {
        if (fault(SimOptions::Step::Erase, 0, t, m_eraseNs))
            return;
        if (logging())
            note(QStringLiteral("erase: %1 ms, ack").arg(m_eraseNs / 1000000));
        resetSession();
        m_erased = true;
        reply(t, Ack, 2, m_eraseNs);
        return;
    }
    if (text.startsWith(AnnouncePrefix)) {
        const QByteArray digits = text.mid(int(sizeof(AnnouncePrefix)) - 1);
        const bool wellFormed = digits.size() >= 5 && std::all_of(digits.begin(), digits.end(), [](char c) {
                                    return c >= '0' && c <= '9';
                                });
        if (!wellFormed) {
            if (logging())
                note(QStringLiteral("\"%1\": malformed block count: wrong acknowledgement")
                         .arg(printable(text)));
            reply(t, WrongAck, 2);
            return;
        }
        if (fault(SimOptions::Step::Announce, 0, t))
            return;
        // The count, saturated well above any flash size.
        qint64 count = 0;
        const qint64 cap = qint64(1) << 50;
        for (char c : digits)
            count = std::min(cap, count * 10 + (c - '0'));
        if (!m_erased) {
            if (logging())
                note(QStringLiteral("%1: no erase in this session: wrong acknowledgement")
                         .arg(QString::fromLatin1(text)));
            reply(t, WrongAck, 2);
            return;
        }
        // The image of `count` blocks could be count * 128 bytes long.
        if (count == 0 || count > m_options.flashSize / BlockSize) {
            if (logging())
                note(QStringLiteral("%1: %2 blocks do not fit %3 bytes of flash: wrong acknowledgement, "
                                    "session refused")
                         .arg(QString::fromLatin1(text))
                         .arg(count)
                         .arg(m_options.flashSize));
            resetSession();
            reply(t, WrongAck, 2);
            return;
        }
        if (logging())
            note(QStringLiteral("%1: %2 blocks, ack").arg(QString::fromLatin1(text)).arg(count));
        m_blocks = count;
        m_nextBlock = 0;
        m_transferDone = false;
        m_image.clear();
        m_image.reserve(int(std::min<qint64>(count * BlockSize, 16 << 20)));
        m_mode = Mode::Frames;
        m_frameLen = 0;
        reply(t, Ack, 2);
        return;
    }
    if (text == "iap_jump_app") {
        if (fault(SimOptions::Step::Jump, 0, t)) {
            if (logging())
                note(QStringLiteral("iap_jump_app lost: the upload is not counted"));
            resetSession();
            return;
        }
        if (m_transferDone) {
            ++m_completed;
            if (logging())
                note(QStringLiteral("iap_jump_app: session %1 completed, %2 bytes in %3 blocks")
                         .arg(m_completed)
                         .arg(m_image.size())
                         .arg(m_blocks));
            push(Event::Kind::Completed, t, m_image);
            if (m_options.sessions > 0 && m_completed >= m_options.sessions)
                m_closed = true;
        } else if (logging()) {
            note(QStringLiteral("iap_jump_app before all announced blocks were taken (%1 of %2): not counted")
                     .arg(m_nextBlock)
                     .arg(m_blocks));
        }
        resetSession();
        return;
    }
    if (logging())
        note(QStringLiteral("\"%1\": unknown command: wrong acknowledgement").arg(printable(text)));
    reply(t, WrongAck, 2);
}

int SimEngine::takeFrameBytes(const uchar *p, int i, int size)
{
    if (m_frameLen == 0) {
        const int len = p[i];
        if (len == 0 || len > BlockSize) {
            const qint64 t = byteTime(i);
            if (logging())
                note(QStringLiteral("block %1: length byte 0x%2 out of range: wrong acknowledgement, "
                                    "dropping input until the line is quiet")
                         .arg(m_nextBlock + 1)
                         .arg(len, 2, 16, QLatin1Char('0')));
            reply(t, WrongAck, 2);
            m_mode = Mode::Discard;
            m_discardUntil = t + ResyncQuietNs;
            return i + 1;
        }
        m_frameLen = len;
        m_frame.clear();
        m_sniff = 0;
        if (len == uchar(ClearFlagLine[0]))
            m_sniff |= SniffClear;
        if (len == uchar(JumpLine[0]))
            m_sniff |= SniffJump;
        return i + 1;
    }
    while (m_sniff && i < size) {
        const int pos = m_frame.size() + 1; // position in the unit; 0 is the length byte
        const char c = char(p[i]);
        m_frame.append(c);
        const struct
        {
            int bit;
            const char *text;
            int length;
        } candidates[] = {{SniffClear, ClearFlagLine, int(sizeof(ClearFlagLine)) - 1},
                          {SniffJump, JumpLine, int(sizeof(JumpLine)) - 1}};
        for (const auto &candidate : candidates) {
            if (!(m_sniff & candidate.bit))
                continue;
            if (pos >= candidate.length || candidate.text[pos] != c) {
                m_sniff &= ~candidate.bit;
            } else if (pos == candidate.length - 1) {
                // A command where a frame would start: the host began anew.
                m_sniff = 0;
                m_frameLen = 0;
                m_frame.clear();
                if (logging())
                    note(QStringLiteral("command instead of block %1").arg(m_nextBlock + 1));
                command(QByteArray(candidate.text, candidate.length - 2), byteTime(i));
                return i + 1;
            }
        }
        ++i;
    }
    const int need = m_frameLen + 1 - m_frame.size();
    const int n = std::min(need, size - i);
    if (n > 0) {
        m_frame.append(reinterpret_cast<const char *>(p + i), n);
        i += n;
    }
    if (m_frame.size() == m_frameLen + 1)
        handleFrame(byteTime(i - 1));
    return i;
}

int SimEngine::skipNoise(const uchar *, int i, int size)
{
    while (i < size) {
        const qint64 t = byteTime(i);
        if (t >= m_discardUntil) {
            m_mode = Mode::Frames;
            m_frameLen = 0;
            return i;
        }
        m_discardUntil = t + ResyncQuietNs;
        ++i;
    }
    return i;
}

void SimEngine::handleFrame(qint64 t)
{
    const qint64 block = m_nextBlock + 1;
    const int len = m_frameLen;
    m_frameLen = 0;
    m_sniff = 0;
    if (m_options.hangupAtBlock > 0 && block == m_options.hangupAtBlock) {
        if (logging())
            note(QStringLiteral("block %1: hanging up").arg(block));
        push(Event::Kind::HangUp, t, QByteArray());
        m_closed = true;
        return;
    }
    if (fault(SimOptions::Step::Block, block, t))
        return;
    const char *data = m_frame.constData();
    uchar sum = 0;
    for (int k = 0; k < len; ++k)
        sum ^= uchar(data[k]);
    if (sum != uchar(data[len])) {
        if (logging())
            note(QStringLiteral("block %1/%2: %3 bytes, checksum 0x%4 expected 0x%5: wrong acknowledgement")
                     .arg(block)
                     .arg(m_blocks)
                     .arg(len)
                     .arg(uchar(data[len]), 2, 16, QLatin1Char('0'))
                     .arg(sum, 2, 16, QLatin1Char('0')));
        reply(t, WrongAck, 2);
        return;
    }
    if (block < m_blocks && len != BlockSize) {
        if (logging())
            note(
                QStringLiteral("block %1/%2: %3 bytes in a block that is not the last: wrong acknowledgement")
                    .arg(block)
                    .arg(m_blocks)
                    .arg(len));
        reply(t, WrongAck, 2);
        return;
    }
    m_image.append(data, len);
    ++m_nextBlock;
    if (logging())
        note(QStringLiteral("block %1/%2: %3 bytes, ack").arg(block).arg(m_blocks).arg(len));
    reply(t, Ack, 2);
    if (m_nextBlock == m_blocks) {
        m_mode = Mode::Command;
        m_transferDone = true;
    }
}

bool SimEngine::fault(SimOptions::Step step, qint64 block, qint64 t, qint64 extraNs)
{
    for (FaultState &f : m_faults) {
        if (f.fault.step != step || f.left <= 0)
            continue;
        if (step == SimOptions::Step::Block && f.fault.block != block)
            continue;
        --f.left;
        if (logging()) {
            const QString what =
                step == SimOptions::Step::Block ? QStringLiteral("block %1").arg(block) : stepName(step);
            note(QStringLiteral("%1: fault, %2 (%3 left)").arg(what, kindName(f.fault.kind)).arg(f.left));
        }
        switch (f.fault.kind) {
        case SimOptions::FaultKind::WrongAck:
            reply(t, WrongAck, 2, extraNs);
            break;
        case SimOptions::FaultKind::HalfAck:
            reply(t, HalfAck, 1, extraNs);
            break;
        case SimOptions::FaultKind::NoReply:
            break;
        }
        return true;
    }
    return false;
}

void SimEngine::reply(qint64 t, const char *bytes, int size, qint64 extraNs)
{
    const qint64 due = t + extraNs + m_latencyNs;
    const qint64 start = std::max(due, m_txFreeAt);
    const qint64 end = start + qint64(size) * m_byteNs;
    m_txFreeAt = end;
    push(Event::Kind::Reply, end, QByteArray(bytes, size));
}

void SimEngine::push(Event::Kind kind, qint64 due, const QByteArray &bytes)
{
    Event event;
    event.kind = kind;
    event.due = std::max(due, m_lastDue);
    event.bytes = bytes;
    m_lastDue = event.due;
    m_events.push_back(std::move(event));
}

void SimEngine::resetSession()
{
    m_mode = Mode::Command;
    m_erased = false;
    m_blocks = 0;
    m_nextBlock = 0;
    m_transferDone = false;
    m_image.clear();
    m_frameLen = 0;
    m_frame.clear();
    m_sniff = 0;
}
