#include "simport.h"

#include <algorithm>

SimPort::SimPort(VirtualClock *clock, const SimOptions &options) : SimLine(clock, options) {}

void SimPort::shortWrite(int call, qint64 taken)
{
    m_shortCall = call;
    m_shortTaken = taken;
}

void SimPort::stallFrom(int call, bool partly)
{
    m_stallCall = call;
    m_stallPartly = partly;
}

void SimPort::release()
{
    if (!m_stalled.isEmpty())
        send(m_stalled.constData(), m_stalled.size());
    m_stalled.clear();
}

qint64 SimPort::write(const char *data, qint64 size)
{
    m_calls << QStringLiteral("w%1").arg(size);
    const int call = m_writeCalls++;
    m_waitsOnDeadLine = 0;
    if (m_stallCall >= 0 && call >= m_stallCall) {
        m_stalled.append(data, int(size));
        return size;
    }
    return send(data, call == m_shortCall ? std::min(m_shortTaken, size) : size);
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
        m_input += takeArrived();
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
        const qint64 next = nextEventMs();
        if (next < 0 || next > deadline) {
            m_clock->advance(deadline - m_clock->nowMs());
            return Wait::TimedOut;
        }
        m_clock->advance(std::max<qint64>(0, next - m_clock->nowMs()));
    }
}

bool SimPort::sendQueued(int msecs)
{
    if (!m_stalled.isEmpty()) {
        m_calls << QStringLiteral("s-failed");
        m_clock->advance(std::max(0, msecs));
        return false;
    }
    // Writes reach the device at once: nothing else is ever queued.
    return !lost();
}

bool SimPort::dropQueued()
{
    m_calls << QStringLiteral("d");
    m_stalled.clear();
    return m_stallPartly;
}
