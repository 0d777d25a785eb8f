/*
 * Sits between a host's driver and the simulated device, recording each request as the policy
 * answers it. send() runs the engine and then collect(), which turns the engine's events into
 * pending bytes and a hang-up time. A driver asks nextEventMs() how far to move the clock, then
 * takes what is due with takeArrived().
 */
#include "simline.h"

namespace {

const qint64 NsPerMs = 1000 * 1000;

// Rounds up, so that no byte arrives before it has left: 1000000 ns gives 1 ms, 1000001 ns gives
// 2.
qint64 toMs(qint64 ns)
{
    return (ns + NsPerMs - 1) / NsPerMs;
}

} // namespace

// recording() runs before m_records and the later members exist, so it may capture this but not
// touch them.
SimLine::SimLine(VirtualClock *clock, const SimOptions &options)
    : m_clock(clock), m_engine(recording(options))
{
}

SimOptions SimLine::recording(SimOptions options)
{
    const SimPolicy policy = options.policy ? options.policy : faultPolicy(options);
    options.policy = [this, policy](const SimRequest &request) {
        SimResponse response = policy(request);
        m_records << Record{m_clock->nowMs(), request.step,   request.block, request.attempt,
                            request.answer,   response.fault, response.taken};
        m_lastRequest = request;
        // Any new request clears the flag; only a completion collected afterwards can set it
        // again.
        m_jumpedCleanly = false;
        if (response.fault)
            ++m_faultsMet;
        return response;
    };
    return options;
}

qint64 SimLine::send(const char *data, qint64 size)
{
    if (lost())
        return -1;
    m_wire.append(data, int(size));
    m_engine.receive(data, int(size), m_clock->nowMs() * NsPerMs);
    collect();
    return size;
}

qint64 SimLine::nextEventMs() const
{
    // A hang-up time stays set after it has passed, so the result can lie behind the clock.
    qint64 next = m_pending.isEmpty() ? -1 : m_pending.first().dueMs;
    if (m_hangUpAtMs >= 0 && (next < 0 || m_hangUpAtMs < next))
        next = m_hangUpAtMs;
    return next;
}

QByteArray SimLine::takeArrived()
{
    QByteArray arrived;
    while (!m_pending.isEmpty() && m_pending.first().dueMs <= m_clock->nowMs())
        arrived += m_pending.takeFirst().bytes;
    return arrived;
}

void SimLine::collect()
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
            // If the same send() carried a request after the jump, m_lastRequest is already that
            // one and this is false.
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
        // Bytes due in the very millisecond of the hang-up stay: with a hang-up at 20, a chunk at
        // 20 is kept and one at 21 dropped.
        while (!m_pending.isEmpty() && m_pending.last().dueMs > m_hangUpAtMs)
            m_pending.removeLast();
    }
}

QStringList SimLine::steps() const
{
    QStringList names;
    for (const Record &r : m_records)
        names << simRequestName(r.step, r.block);
    return names;
}

QStringList SimLine::log() const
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
