#pragma once

#include "iapport.h"
#include "simengine.h"
#include "virtualclock.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

// The simulated bootloader (SimEngine, with its policy) behind an IapPort, on a virtual clock: a whole
// upload, time-outs and all, runs in a moment and the same way every time.
//
// What the host writes reaches the device at the clock's time. Waiting moves the clock to the next
// reply byte that is due, or to the end of the wait, never further; bytes due at the same moment arrive
// together, and only a wait brings them in (bytesAvailable() counts what has arrived, like a real port).
// Once the device has hung up, writes fail (-1), waits end with LinkLost and sendQueued() is false; the
// bytes that had arrived before can still be read.
//
// Unless the options say otherwise, the device serves one session, like SimDevice.
class SimPort final : public IapPort
{
public:
    explicit SimPort(VirtualClock *clock, const SimOptions &options = SimOptions());

    SimPort(const SimPort &) = delete;
    SimPort &operator=(const SimPort &) = delete;

    // Bytes waiting in the input before the host says anything.
    void preload(const QByteArray &bytes) { m_input += bytes; }
    // The nth write call (counted from 0) takes only `taken` bytes.
    void shortWrite(int call, qint64 taken);

    qint64 write(const char *data, qint64 size) override;
    bool flush() override;
    qint64 bytesAvailable() override { return m_input.size(); }
    qint64 read(char *data, qint64 maxSize) override;
    Wait waitForReadyRead(int msecs) override;
    bool sendQueued(int msecs) override;
    QString linkErrorText() const override { return QStringLiteral("device unplugged"); }

    // Every byte that reached the device, in order.
    QByteArray wire() const { return m_wire; }
    // Every write call and flush, in order: "w<size>" or "f", also those that failed.
    QStringList calls() const { return m_calls; }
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
    bool lost() const { return m_hangUpAtMs >= 0 && m_clock->nowMs() >= m_hangUpAtMs; }
    // Takes what the engine has scheduled: replies to send, a completed session, a hang-up.
    void collect();
    // Moves the bytes that are due by now into the input.
    void arrive();

    VirtualClock *m_clock;
    SimEngine m_engine;

    QByteArray m_wire;
    QStringList m_calls;
    int m_writeCalls = 0;
    int m_shortCall = -1;
    qint64 m_shortTaken = 0;
    QByteArray m_input;
    QList<Pending> m_pending; // in order of time
    qint64 m_hangUpAtMs = -1;
    int m_waitsOnDeadLine = 0; // since the last write

    QList<Record> m_records;
    SimRequest m_lastRequest;
    int m_faultsMet = 0;
    int m_completed = 0;
    QByteArray m_lastFlash;
    bool m_jumpedCleanly = false;
};
