#pragma once

#include "simengine.h"
#include "virtualclock.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

// The simulated bootloader (SimEngine, with its policy) at the far end of a line, on a virtual clock: a
// whole upload, time-outs and all, runs in a moment and the same way every time. A host's driver sends
// bytes through it and takes the replies as they come due; how and when it looks for them is the
// driver's (SimPort waits as a blocking port does, runCore() in simdriver.h wakes as an event loop does).
//
// What the host sends reaches the device at the clock's time. Reply bytes are due at the millisecond
// they have left the device (rounded up); bytes due at the same moment come together. Once the device
// has hung up, sending fails (-1) and no further reply comes.
//
// Unless the options say otherwise, the device serves one session, like SimDevice.
class SimLine
{
public:
    SimLine(VirtualClock *clock, const SimOptions &options);

    SimLine(const SimLine &) = delete;
    SimLine &operator=(const SimLine &) = delete;

    // Hands the device bytes the host sent at the clock's time: all of them, or -1 once the line is gone.
    qint64 send(const char *data, qint64 size);
    // The device has hung up, as of the clock's time.
    bool lost() const { return m_hangUpAtMs >= 0 && m_clock->nowMs() >= m_hangUpAtMs; }
    // When the next reply bytes or the hang-up are due; -1 when nothing is.
    qint64 nextEventMs() const;
    // The reply bytes due by the clock's time, taken off the line.
    QByteArray takeArrived();

    // Every byte that reached the device, in order.
    QByteArray wire() const { return m_wire; }
    // The requests the device recognised, in order, each by its name (SimRequest::name()).
    QStringList steps() const;
    // One line per request: when it came (ms), what it was, its attempt, and what it met.
    QStringList log() const;
    // Requests that met a fault.
    int faultsMet() const { return m_faultsMet; }

    // The blocks taken in the session under way.
    QByteArray flash() const { return m_engine.flash(); }
    int completedSessions() const { return m_completed; }
    // The flash of the last completed session.
    QByteArray lastFlash() const { return m_lastFlash; }
    // The last request the device received was a jump that completed a session: all announced blocks
    // taken, then "iap_jump_app" CR LF, and nothing after it.
    bool jumpedCleanly() const { return m_jumpedCleanly; }
    // When the line went, in ms of the clock; -1 while it is up.
    qint64 hangUpAtMs() const { return m_hangUpAtMs; }
    // The last request the device recognised; step ClearFlag and block 0 before any.
    const SimRequest &lastRequest() const { return m_lastRequest; }

protected:
    VirtualClock *m_clock;

private:
    struct Record
    {
        qint64 atMs;
        SimStep step;
        qint64 block;
        int attempt;
        QByteArray answer;
        const char *fault;
        bool taken;
    };
    struct Pending
    {
        qint64 dueMs;
        QByteArray bytes;
    };

    SimOptions recording(SimOptions options);
    // Takes what the engine has scheduled: replies to send, a completed session, a hang-up.
    void collect();

    SimEngine m_engine;
    QByteArray m_wire;
    QList<Pending> m_pending; // in order of time
    qint64 m_hangUpAtMs = -1;

    QList<Record> m_records;
    SimRequest m_lastRequest;
    int m_faultsMet = 0;
    int m_completed = 0;
    QByteArray m_lastFlash;
    bool m_jumpedCleanly = false;
};
