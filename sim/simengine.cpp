/*
 * Turns timed bytes from the host into a queue of replies, completions and hang-ups ordered by due
 * time. receive() passes each chunk to the parser of the current mode: command lines, block
 * frames, or noise to be dropped. A finished command or frame goes through request(), which has
 * the policy decide the answer and tells the caller whether it may change the session. An accepted
 * announcement switches to frames, a bad length byte to dropping noise, and the last block back to
 * command lines. Replies from all paths share one transmit clock in send(), so a slow one delays
 * those queued after it.
 */
#include "simengine.h"

#include <algorithm>
#include <cstring>

namespace {

const QByteArray Ack("\x12\x10", 2);
const QByteArray WrongAck("\x12\x11", 2);

const char ClearFlagLine[] = "iap_clear_flag\r\n";
const char JumpLine[] = "iap_jump_app\r\n";
const char AnnouncePrefix[] = "iap_down_";

// Commands recognised where a frame would start (their first byte is a valid length byte).
enum Sniff
{
    // Separate bits, since one length byte can leave both commands possible at the same time.
    SniffClear = 1,
    SniffJump = 2
};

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

SimEngine::SimEngine(const SimOptions &options)
    : m_options(options), m_policy(options.policy ? options.policy : faultPolicy(options))
{
    // Ten bits on the wire per byte, rounded up to whole nanoseconds: 115200 baud gives 86806.
    // Without a baud rate the byte time stays 0 and transfers are instant.
    if (options.baud > 0)
        m_byteNs = (qint64(10) * 1000 * 1000 * 1000 + options.baud - 1) / options.baud;
    m_latencyNs = qint64(std::max(0, options.latencyMs)) * 1000 * 1000;
    m_eraseNs = qint64(std::max(0, options.eraseMs)) * 1000 * 1000;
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
    // A chunk cannot start on the wire before the one ahead of it has ended. At 1000 ns a byte,
    // five bytes read at 10000 occupy the line until 15000, so a chunk read at 12000 counts from
    // 15000.
    m_chunkStart = std::max(nowNs, m_rxFreeAt);
    const uchar *p = reinterpret_cast<const uchar *>(data);
    int i = 0;
    // Each parser returns the index of the next unread byte, and the mode may change in between,
    // so one chunk can hold an announcement and the first frames. skipNoise() may return without
    // consuming anything, but it then leaves its mode, so the loop still moves on.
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

// Gathers bytes up to the LF, across calls if need be, and hands on the line without it. A line
// over the limit is refused as soon as it passes it, not at its end.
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
            // Timed by the first byte beyond the limit: with 60 bytes held and 10 arriving, room
            // is 4 and the fifth new byte triggers the refusal.
            refuse(byteTime(i + room));
            m_line.append(reinterpret_cast<const char *>(p + i + room), n - room);
        }
    } else {
        m_line.append(reinterpret_cast<const char *>(p + i), n);
    }
    // The 64 bytes kept are more than the 15 of iap_clear_flag and its CR, so that command is
    // still found at the end when it arrives in several chunks.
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
        // sizeof counts the terminating NUL, so taking 2 off leaves the text with its CR but
        // without the LF, which the line no longer has either.
        if (line.endsWith(QByteArray(ClearFlagLine, int(sizeof(ClearFlagLine)) - 2)))
            handleLine(line, byteTime(end));
        return end + 1;
    }
    handleLine(line, byteTime(end));
    return end + 1;
}

// Expects the line without its LF and passes the bare text, without CR, to command(). The time is
// that of the LF, from which the reply delay is counted.
void SimEngine::handleLine(const QByteArray &line, qint64 t)
{
    if (line.isEmpty() || line == "\r")
        return;
    // iap_clear_flag CR LF starts a new session whatever came before it on the line (noise, the rest of
    // an abandoned transfer).
    const QByteArray clear(ClearFlagLine, int(sizeof(ClearFlagLine)) - 2);
    // The size test leaves a line that is exactly the command to the ordinary path below, so noise
    // is reported only when there is some.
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
        refuse(t);
        return;
    }
    command(line.left(line.size() - 1), t);
}

// Takes the text without CR LF, from a command line or from text recognised in place of a frame.
// Known commands ask request() first and return with the session untouched when it says not taken;
// the reply has been queued by then.
void SimEngine::command(const QByteArray &text, qint64 t)
{
    if (text == "iap_clear_flag") {
        if (!request(SimStep::ClearFlag, 0, t, 0, Ack))
            return;
        if (logging())
            note(QStringLiteral("iap_clear_flag: new session"));
        resetSession();
        return;
    }
    if (text == "erase") {
        if (!request(SimStep::Erase, 0, t, m_eraseNs, Ack))
            return;
        if (logging())
            note(QStringLiteral("erase: %1 ms").arg(m_eraseNs / 1000000));
        // The reset clears the erased flag too, so the flag has to be set after it. An erase also
        // drops blocks taken earlier.
        resetSession();
        m_erased = true;
        return;
    }
    if (text.startsWith(AnnouncePrefix)) {
        announce(text, t);
        return;
    }
    if (text == "iap_jump_app") {
        // The answer passed for a jump is empty: the protocol has no acknowledgement for it.
        if (!request(SimStep::Jump, 0, t, 0, QByteArray())) {
            if (logging())
                note(QStringLiteral("iap_jump_app not taken: the session goes on"));
            return;
        }
        if (m_transferDone) {
            ++m_completed;
            if (logging())
                note(QStringLiteral("iap_jump_app: session %1 completed, %2 bytes in %3 blocks")
                         .arg(m_completed)
                         .arg(m_image.size())
                         .arg(m_blocks));
            // The image goes into the event before resetSession() below clears it. It is due when
            // the jump arrived, without the reply latency.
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
    refuse(t);
}

// Checks the block count and, if the request is taken and valid, switches the input to frames.
// "iap_down_00012" announces 12 blocks; more than five digits are accepted as well.
void SimEngine::announce(const QByteArray &text, qint64 t)
{
    const QByteArray digits = text.mid(int(sizeof(AnnouncePrefix)) - 1);
    const bool wellFormed = digits.size() >= 5 && std::all_of(digits.begin(), digits.end(),
                                                              [](char c) { return c >= '0' && c <= '9'; });
    if (!wellFormed) {
        if (logging())
            note(QStringLiteral("\"%1\": malformed block count: wrong acknowledgement").arg(printable(text)));
        refuse(t);
        return;
    }
    // The count, saturated well above any flash size.
    qint64 count = 0;
    // Capping at every digit keeps the arithmetic in range however many digits the line holds: the
    // largest value before the cap is about ten times 2^50, well inside 64 bits.
    const qint64 cap = qint64(1) << 50;
    for (char c : digits)
        count = std::min(cap, count * 10 + (c - '0'));
    // The image of `count` blocks could be count * 128 bytes long.
    const bool fits = count > 0 && count <= m_options.flashSize / BlockSize;
    // The refusal is worked out first so that the policy sees the answer the protocol would give.
    // With the default flash of 1048576 bytes, 8192 blocks fit and 8193 do not. Being taken is not
    // being accepted, so the two refusals are still sorted out below: a missing erase keeps the
    // session, a bad count ends it.
    if (!request(SimStep::Announce, 0, t, 0, m_erased && fits ? Ack : WrongAck))
        return;
    if (!m_erased) {
        if (logging())
            note(QStringLiteral("%1: no erase in this session: wrong acknowledgement")
                     .arg(QString::fromLatin1(text)));
        return;
    }
    if (!fits) {
        if (logging())
            note(QStringLiteral("%1: %2 blocks do not fit %3 bytes of flash: wrong acknowledgement, "
                                "session refused")
                     .arg(QString::fromLatin1(text))
                     .arg(count)
                     .arg(m_options.flashSize));
        resetSession();
        return;
    }
    if (logging())
        note(QStringLiteral("%1: %2 blocks").arg(QString::fromLatin1(text)).arg(count));
    m_blocks = count;
    m_nextBlock = 0;
    m_transferDone = false;
    m_image.clear();
    // Reserves at most 16 MiB ahead; a larger image grows as its blocks are appended.
    m_image.reserve(int(std::min<qint64>(count * BlockSize, 16 << 20)));
    m_mode = Mode::Frames;
    m_frameLen = 0;
}

// Reads a length byte, that many data bytes and a checksum. The state lives in m_frameLen and
// m_frame, so a frame may be spread over any number of chunks.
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
            refuse(t);
            m_mode = Mode::Discard;
            // The quiet time runs from the bad byte itself; skipNoise() extends it with each
            // further byte.
            m_discardUntil = t + ResyncQuietNs;
            return i + 1;
        }
        m_frameLen = len;
        m_frame.clear();
        // Both commands begin with 'i', which is also the length 105, so a block of 105 bytes is
        // compared with them until its data differs.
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
            // A mismatch rules out one command only. The bytes compared are already in m_frame, so
            // a real frame loses nothing.
            if (pos >= candidate.length || candidate.text[pos] != c) {
                m_sniff &= ~candidate.bit;
            } else if (pos == candidate.length - 1) {
                // A command where a frame would start: the host began anew.
                m_sniff = 0;
                // The frame state is cleared before the command runs, because a command that is
                // not taken leaves the mode at frames, and the next byte must then be read as a
                // length byte.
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
    // Data plus checksum, less what the comparison above has stored: a 105-byte frame with one
    // byte stored needs 105 more.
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

// Drops bytes until a gap of ResyncQuietNs. With noise at 10 ms and 55 ms the limit moves to 60
// and then 105 ms; a byte at 105 ms or later is left unread, to be taken as a length byte.
// Commands that arrive within the noise are dropped too.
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

// Checks a complete frame and, if it is taken and correct, adds it to the image. On the other
// paths m_nextBlock stays, so the same block is expected again.
void SimEngine::handleFrame(qint64 t)
{
    const qint64 block = m_nextBlock + 1;
    const int len = m_frameLen;
    m_frameLen = 0;
    m_sniff = 0;
    const char *data = m_frame.constData();
    // XOR of the data bytes alone, without the length byte: 0x01, 0x02, 0x04 give 0x07.
    uchar sum = 0;
    for (int k = 0; k < len; ++k)
        sum ^= uchar(data[k]);
    const bool checksumOk = sum == uchar(data[len]);
    // Only the last announced block may be short: 300 bytes travel as 128, 128 and 44.
    const bool whole = block >= m_blocks || len == BlockSize;
    if (!request(SimStep::Block, block, t, 0, checksumOk && whole ? Ack : WrongAck))
        return;
    if (!checksumOk) {
        if (logging())
            note(QStringLiteral("block %1/%2: %3 bytes, checksum 0x%4 expected 0x%5: wrong acknowledgement")
                     .arg(block)
                     .arg(m_blocks)
                     .arg(len)
                     .arg(uchar(data[len]), 2, 16, QLatin1Char('0'))
                     .arg(sum, 2, 16, QLatin1Char('0')));
        return;
    }
    if (!whole) {
        if (logging())
            note(
                QStringLiteral("block %1/%2: %3 bytes in a block that is not the last: wrong acknowledgement")
                    .arg(block)
                    .arg(m_blocks)
                    .arg(len));
        return;
    }
    m_image.append(data, len);
    ++m_nextBlock;
    if (logging())
        note(QStringLiteral("block %1/%2: %3 bytes").arg(block).arg(m_blocks).arg(len));
    // After the last block the input is read as command lines again, which lets the jump through;
    // m_transferDone is what makes that jump count as a completed upload.
    if (m_nextBlock == m_blocks) {
        m_mode = Mode::Command;
        m_transferDone = true;
    }
}

bool SimEngine::request(SimStep step, qint64 block, qint64 t, qint64 workNs, const QByteArray &answer)
{
    SimRequest r;
    r.step = step;
    r.block = block;
    // Multiplying by 8 leaves room for the step below the block number, so each pair has its own
    // count as long as steps stay below 8. The counts start at 1 and are not cleared by a new
    // session.
    r.attempt = ++m_attempts[block * 8 + int(step)];
    r.atNs = t;
    r.answer = answer;
    SimResponse response = m_policy(r);
    if (response.fault && logging())
        note(QStringLiteral("%1: %2 (attempt %3), %4")
                 .arg(r.name(), QLatin1String(response.fault))
                 .arg(r.attempt)
                 .arg(response.taken ? QStringLiteral("taken") : QStringLiteral("not taken")));
    // No reply is queued here, yet the policy's word on taken is still returned, so the caller may
    // go on to change the session.
    if (response.hangUp == SimResponse::HangUp::AtOnce) {
        push(Event::Kind::HangUp, t, QByteArray());
        m_closed = true;
        return response.taken;
    }
    const qint64 ready = t + workNs + m_latencyNs;
    // send() moves the transmit clock forward, so chunks must go in order of delay or an early one
    // would wait behind a late one. Stable sorting keeps chunks of equal delay in the policy's
    // order.
    std::stable_sort(
        response.reply.begin(), response.reply.end(),
        [](const SimResponse::Chunk &a, const SimResponse::Chunk &b) { return a.delayNs < b.delayNs; });
    qint64 end = ready;
    for (const SimResponse::Chunk &chunk : response.reply) {
        if (!chunk.bytes.isEmpty())
            end = send(ready + chunk.delayNs, chunk.bytes);
    }
    // The line goes when the last chunk has left, or when the reply would have been ready if there
    // is none.
    if (response.hangUp == SimResponse::HangUp::AfterReply) {
        push(Event::Kind::HangUp, end, QByteArray());
        m_closed = true;
    }
    return response.taken;
}

// Goes past the policy, so it uses up no attempt and meets no fault, but it has the usual latency.
void SimEngine::refuse(qint64 t)
{
    send(t + m_latencyNs, WrongAck);
}

// With 100 ns a byte, two bytes due at 1000 while the line is busy until 1500 start then and have
// left at 1700.
qint64 SimEngine::send(qint64 dueNs, const QByteArray &bytes)
{
    const qint64 start = std::max(dueNs, m_txFreeAt);
    const qint64 end = start + qint64(bytes.size()) * m_byteNs;
    m_txFreeAt = end;
    push(Event::Kind::Reply, end, bytes);
    return end;
}

void SimEngine::push(Event::Kind kind, qint64 due, const QByteArray &bytes)
{
    Event event;
    event.kind = kind;
    event.due = due;
    event.bytes = bytes;
    // Searches from the back and stops behind events with the same due time, which keeps them in
    // the order made. An event can belong before queued ones, as a completion is due at once while
    // earlier replies may still be waiting.
    auto at = m_events.end();
    // A session completes before the line goes: the hang-up of a jump that completes it (hangup-after on
    // the jump) is decided with its request, before the completion is known.
    while (at != m_events.begin() &&
           (std::prev(at)->due > due ||
            (kind == Event::Kind::Completed && std::prev(at)->kind == Event::Kind::HangUp)))
        --at;
    m_events.insert(at, std::move(event));
}

// Forgets the upload but keeps what outlives a session: the completed count, the attempt counts,
// the wire clocks, the queued events and the closed state.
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
