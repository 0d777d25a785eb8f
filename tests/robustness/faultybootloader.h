#pragma once

#include "iapport.h"
#include "virtualclock.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <random>

// A flight controller's bootloader on a virtual clock that misbehaves at random. It reads what the host
// writes as one byte stream, as the device does: command lines, then after the block count one frame per
// block. Every request it recognises (a command or a frame) is answered properly or meets one fault, drawn
// from a seeded generator; what the protocol itself refuses (a wrong checksum, a short block that is not
// the last, an unknown line) gets 0x12 0x11. A request that is taken changes the device as on the real
// one: the flash keeps the blocks taken, in the order taken, whatever the host believes.
//
// Replies leave the device in order, one byte after another, so a late reply delays those behind it.
class FaultyBootloader final : public IapPort
{
public:
    enum class Fault
    {
        None,     // taken; the acknowledgement within the time-out
        Drop,     // not taken; nothing comes back
        Wrong,    // not taken; two bytes that are not the acknowledgement
        Split,    // taken; 0x12 at once, 0x10 later but within the time-out
        HalfLate, // taken; 0x12 within the time-out, 0x10 only after it
        Late,     // taken; the acknowledgement after the time-out
        Extra,    // taken; the acknowledgement, then one or two bytes more
        HangUp    // not taken; the line goes away, at once or while the host waits
    };
    static QString faultName(Fault fault);

    struct Behaviour
    {
        double faultChance = 0; // per request
        QList<Fault> faults;    // what a fault is, with equal chance
    };

    // What the device made of the host's bytes, in order.
    enum class Request
    {
        ClearFlag,
        Erase,
        Announce,
        Block,
        Noise
    };

    FaultyBootloader(VirtualClock *clock, quint32 seed, const Behaviour &behaviour);

    qint64 write(const char *data, qint64 size) override;
    bool flush() override { return !lost(); }
    qint64 bytesAvailable() override;
    qint64 read(char *data, qint64 maxSize) override;
    Wait waitForReadyRead(int msecs) override;
    bool sendQueued(int) override { return !lost(); }
    QString linkErrorText() const override { return QStringLiteral("the line went away"); }

    // Everything the host wrote, also after the line went away.
    QByteArray written() const { return m_written; }
    // Sessions that ended with the jump after all announced blocks were taken, and the flash of the last.
    int completedSessions() const { return m_completed; }
    QByteArray flashed() const { return m_flashed; }
    // The blocks taken in the session under way.
    QByteArray flash() const { return m_flash; }
    // The host read a byte sent in answer to something it wrote before its latest write: it took a reply
    // to an earlier request as (part of) the reply to its latest one.
    bool outOfStep() const { return m_outOfStep; }
    // When the line went away; -1 while it is up.
    qint64 hangUpAt() const { return m_hangUpAt; }
    Request lastRequest() const { return m_lastRequest; }
    // The 0-based block that the last frame came for, as the device counts.
    int lastBlock() const { return m_lastBlock; }
    // Requests that met a fault.
    int faultsMade() const { return m_faultsMade; }
    // One line per request and what it met, for a failure report.
    QStringList log() const { return m_log; }

private:
    struct Byte
    {
        qint64 at;
        char value;
        int turn; // the host's turn that the byte answers
    };
    enum class Mode
    {
        Command,
        Frames
    };

    bool lost() const { return m_hangUpAt >= 0 && m_clock->nowMs() >= m_hangUpAt; }
    void take(char byte);
    void takeLine(const QByteArray &line);
    void takeFrame();
    // Answers a request the protocol allows; true when the device takes it.
    bool answer(Request request, int timeoutMs);
    void refuse(Request request);
    void send(qint64 delayMs, char value);
    qint64 upTo(qint64 limit) { return std::uniform_int_distribution<qint64>(0, limit)(m_random); }
    void note(Request request, const QString &what);
    void resetSession();

    VirtualClock *m_clock;
    std::mt19937 m_random;
    Behaviour m_behaviour;

    QByteArray m_written;
    QList<Byte> m_pending; // in order of time
    QList<Byte> m_input;
    qint64 m_sendFreeAt = 0;
    qint64 m_hangUpAt = -1;
    int m_waitsOnDeadLine = 0; // since the last write
    int m_turn = 0;            // one command or frame: what the host writes between two reads
    bool m_readSinceWrite = true;
    bool m_outOfStep = false;
    int m_faultsMade = 0;
    QStringList m_log;
    Request m_lastRequest = Request::Noise;
    int m_lastBlock = -1;

    Mode m_mode = Mode::Command;
    QByteArray m_line;
    int m_frameLeft = -1; // -1: the next byte is a length byte
    QByteArray m_frame;   // length byte, data, checksum

    bool m_erased = false;
    int m_blocks = 0;
    QByteArray m_flash;
    int m_taken = 0;
    int m_completed = 0;
    QByteArray m_flashed;
};
