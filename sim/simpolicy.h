#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// How the simulated bootloader answers what it receives. Every request it recognises (a command line or
// a frame) goes to a policy before it is carried out; the policy says whether the request is taken and
// what goes back when, or that the line hangs up. The answer the device gives by itself, on time, is one
// policy among the rest: faults are policies too.

// The steps of an upload, as the device tells them apart.
enum class SimStep
{
    ClearFlag,
    Erase,
    Announce,
    Block,
    Jump
};
// "clear", "erase", "announce", "block N" (1-based) or "jump".
QString simRequestName(SimStep step, qint64 block = 0);

// The waits of the host, per reply byte, that the protocol documents; faults that are "late" are late
// against these.
constexpr qint64 HostReplyTimeoutNs = qint64(1000) * 1000 * 1000;
constexpr qint64 HostEraseTimeoutNs = qint64(20000) * 1000 * 1000;
inline qint64 hostTimeoutNs(SimStep step)
{
    return step == SimStep::Erase ? HostEraseTimeoutNs : HostReplyTimeoutNs;
}

// A request as the device received it.
struct SimRequest
{
    SimStep step = SimStep::ClearFlag;
    qint64 block = 0; // the block the frame came for as the device counts, 1-based; 0 for a command
    int attempt = 1; // times the device has received this step (this block), this one included, over its life
    qint64 atNs = 0; // when its last byte arrived
    // The device's own answer: the acknowledgement 0x12 0x10, 0x12 0x11 for what the protocol refuses
    // (a bad checksum, a block count without an erase, ...), nothing for the jump.
    QByteArray answer;

    bool acknowledged() const { return answer.size() == 2 && answer[0] == 0x12 && answer[1] == 0x10; }
    QString name() const { return simRequestName(step, block); }
};

struct SimResponse
{
    enum class HangUp
    {
        No,
        AtOnce,    // the line goes when the request has arrived; nothing more leaves the device
        AfterReply // the line goes once the reply has left the device
    };
    struct Chunk
    {
        qint64 delayNs =
            0; // from when the device is ready to answer (its latency and the erase after the request)
        QByteArray bytes;
    };

    // Whether the request changes the device (flash, session) as the protocol says; a request not taken
    // is as if it had never come.
    bool taken = true;
    QVector<Chunk> reply;
    HangUp hangUp = HangUp::No;
    // The fault, for logs; null for the device's own answer on time.
    const char *fault = nullptr;

    // The device's own answer, on time.
    static SimResponse onTime(const SimRequest &request);
    // Not taken; nothing comes back.
    static SimResponse drop();
    // Not taken; the wrong acknowledgement, or whatever bytes are given, at once.
    static SimResponse wrong(const QByteArray &bytes = QByteArray("\x12\x11", 2));
    // Not taken; 0x12 alone.
    static SimResponse half();
    // Taken; the answer's first byte at once, the rest laterNs after it. Later than the host's time-out,
    // this is the half-late reply.
    static SimResponse split(const SimRequest &request, qint64 laterNs);
    // Taken; the whole answer after delayNs.
    static SimResponse late(const SimRequest &request, qint64 delayNs);
    // Taken; the answer, then `more` bytes afterNs behind it (0: on the line right behind the answer).
    static SimResponse extra(const SimRequest &request, const QByteArray &more, qint64 afterNs = 0);
    // Not taken; the line goes at once.
    static SimResponse hangUpNow();
    // Taken; the answer, then the line goes. On the last block this is the hang-up before the jump.
    static SimResponse hangUpAfterAnswer(const SimRequest &request);
    // Any bytes at any times.
    static SimResponse custom(bool taken, const QVector<Chunk> &reply, const char *fault = "scripted");
    static Chunk atMs(qint64 delayMs, const QByteArray &bytes) { return {delayMs * 1000 * 1000, bytes}; }
};

using SimPolicy = std::function<SimResponse(const SimRequest &)>;
