#include "simport.h"

#include <algorithm>

namespace {

const qint64 NsPerMs = 1000 * 1000;

qint64 toMs(qint64 ns)
{
    return (ns + NsPerMs - 1) / NsPerMs;
}

} // namespace

SimPort::SimPort(VirtualClock *clock, const SimOptions &options)
    : m_clock(clock), m_engine(recording(options))
{
}

SimOptions SimPort::recording(SimOptions options)
{
    const SimPolicy policy = options.policy ? options.policy : faultPolicy(options);
    options.policy = [this, policy](const SimRequest &request) {
        SimResponse response = policy(request);
        m_records << Record{m_clock->nowMs(), request.step,   request.block, request.attempt,
                            request.answer,   response.fault, response.taken};
        m_lastRequest = request;
        m_jumpedCleanly = false;
        if (response.fault)
            ++m_faultsMet;
        return response;
    };
    return options;
}

void SimPort::shortWrite(int call, qint64 taken)
{
    m_shortCall = call;
    m_shortTaken = taken;
}

qint64 SimPort::write(const char *data, qint64 size)
{
    m_calls << QStringLiteral("w%1").arg(size);
    const int call = m_writeCalls++;
    m_waitsOnDeadLine = 0;
    if (lost())
        return -1;
    const qint64 taken = call == m_shortCall ? std::min(m_shortTaken, size) : size;
    m_wire.append(data, int(taken));
    m_engine.receive(data, int(taken), m_clock->nowMs() * NsPerMs);
    collect();
    return taken;
}

bool SimPort::flush()
{
    m_calls << QStringLiteral("f");
    return !lost();
}

qint64 SimPort::read(char *data, qint64 maxSize)
{
    const qint64 n = std::min<qint64>(maxSize, m_input.size());
    std::copy_n(m_input.constData(), n, data);
    m_input.remove(0, int(n));
    return n;
}

IapPort::Wait SimPort::waitForReadyRead(int msecs)
{
    const qint64 deadline = m_clock->nowMs() + std::max(0, msecs);
    for (;;) {
        arrive();
        if (!m_input.isEmpty())
            return Wait::Ready;
        if (lost()) {
            // A real port answers at once on a dead line, so a host that keeps waiting without writing
            // would spin for ever. A few looks are fair; beyond them each wait costs a millisecond, so
            // that such a host ends, and shows time sat out.
            if (++m_waitsOnDeadLine > 16)
                m_clock->advance(1);
            return Wait::LinkLost;
        }
        qint64 next = m_pending.isEmpty() ? -1 : m_pending.first().dueMs;
        if (m_hangUpAtMs >= 0 && (next < 0 || m_hangUpAtMs < next))
            next = m_hangUpAtMs;
        if (next < 0 || next > deadline) {
            m_clock->advance(deadline - m_clock->nowMs());
            return Wait::TimedOut;
        }
        m_clock->advance(std::max<qint64>(0, next - m_clock->nowMs()));
    }
}

bool SimPort::sendQueued(int)
{
    // Writes reach the device at once: nothing is ever queued.
    return !lost();
}

void SimPort::collect()
{
    std::deque<SimEngine::Event> &events = m_engine.events();
    while (!events.empty()) {
        SimEngine::Event event = std::move(events.front());
        events.pop_front();
        switch (event.kind) {
        case SimEngine::Event::Kind::Reply:
            m_pending << Pending{toMs(event.due), event.bytes};
            break;
        case SimEngine::Event::Kind::Completed:
            ++m_completed;
            m_lastFlash = event.bytes;
            m_jumpedCleanly = m_lastRequest.step == SimStep::Jump;
            break;
        case SimEngine::Event::Kind::HangUp:
            if (m_hangUpAtMs < 0)
                m_hangUpAtMs = toMs(event.due);
            break;
        }
    }
    // What was still to leave the device when the line went never arrives.
    if (m_hangUpAtMs >= 0) {
        while (!m_pending.isEmpty() && m_pending.last().dueMs > m_hangUpAtMs)
            m_pending.removeLast();
    }
}

void SimPort::arrive()
{
    while (!m_pending.isEmpty() && m_pending.first().dueMs <= m_clock->nowMs())
        m_input += m_pending.takeFirst().bytes;
}

QStringList SimPort::steps() const
{
    QStringList names;
    for (const Record &r : m_records)
        names << simRequestName(r.step, r.block);
    return names;
}

QStringList SimPort::log() const
{
    QStringList lines;
    for (const Record &r : m_records) {
        QString met;
        if (r.fault)
            met = QStringLiteral("%1, %2").arg(QLatin1String(r.fault), r.taken ? "taken" : "not taken");
        else if (r.answer.isEmpty())
            met = QStringLiteral("taken");
        else
            met = QStringLiteral("answered 0x%1")
                      .arg(QString::fromLatin1(r.answer.toHex(' ')).replace(' ', " 0x"));
        lines << QStringLiteral("%1 ms: %2 (attempt %3): %4")
                     .arg(r.atMs)
                     .arg(simRequestName(r.step, r.block))
                     .arg(r.attempt)
                     .arg(met);
    }
    return lines;
}
