#pragma once

// A bootloader that misbehaves at random, drawn from a seed: the device side of the randomized uploader
// tests, and of the recorded wire that shows a change of the host leaves its bytes as they were.

#include "simport.h"
#include "uploader.h"

#include <QList>

#include <memory>
#include <random>

static_assert(HostReplyTimeoutNs == qint64(Uploader::ReplyTimeoutMs) * 1000 * 1000 &&
                  HostEraseTimeoutNs == qint64(Uploader::EraseTimeoutMs) * 1000 * 1000,
              "the simulated device's idea of late must be the uploader's");

// What a request meets. Each is drawn with equal chance among those a run allows.
enum class Fault
{
    None,       // taken; the acknowledgement within the time-out, its two bytes at random moments
    Drop,       // not taken; nothing comes back
    Wrong,      // not taken; two bytes that are not the acknowledgement, within the time-out
    Half,       // not taken; 0x12 alone
    Split,      // taken; 0x12 at once, 0x10 later but within the time-out
    HalfLate,   // taken; 0x12 within the time-out, 0x10 after it, while the host still listens
    Late,       // taken; the whole acknowledgement after the time-out, up to three time-outs late
    Extra,      // taken; the acknowledgement, then one to four more bytes right behind it
    HangUp,     // not taken; the line goes at once
    HangUpAfter // taken; the acknowledgement, then the line goes
};

inline const char *faultName(Fault fault)
{
    static const char *const names[] = {"ack",       "drop", "wrong", "half",    "split",
                                        "half-late", "late", "extra", "hang-up", "hang-up after the ack"};
    return names[int(fault)];
}

struct Plan
{
    QByteArray image;
    double faultChance = 0; // per request
    QList<Fault> faults;
    bool hangUpBeforeJump = false; // the line goes right after the last block is acknowledged
    quint32 deviceSeed = 0;
};

inline Plan plan(quint32 seed)
{
    std::mt19937 random(seed);
    auto upTo = [&](int limit) { return std::uniform_int_distribution<int>(0, limit)(random); };
    Plan p;
    // Sizes next to a block boundary are where a frame is cut wrong.
    static const int edges[] = {1, 2, 127, 128, 129, 255, 256, 257, 1024};
    const int size = upTo(1) ? edges[upTo(int(std::size(edges)) - 1)] : 1 + upTo(20 * Uploader::BlockSize);
    p.image.resize(size);
    for (char &c : p.image)
        c = char(upTo(255));
    static const double chances[] = {0.0, 0.02, 0.1, 0.3, 0.6};
    p.faultChance = chances[upTo(int(std::size(chances)) - 1)];
    for (int kind = int(Fault::Drop); kind <= int(Fault::HangUpAfter); ++kind) {
        if (upTo(1))
            p.faults << Fault(kind);
    }
    p.hangUpBeforeJump = upTo(9) == 0;
    p.deviceSeed = quint32(random());
    return p;
}

// The device's side of a plan: a policy that draws each request's fate from the plan's seed.
//
// Two things stay out, because no host can tell them from a device that behaves: a fault on the jump,
// which has no reply; and a reply that arrives after the host's next request went out and after the host
// stopped listening for stray bytes (tst_replysync's replyBehindTheNextRequest shows what the host sees
// then). So extra bytes come right behind the acknowledgement; the second half of a half-late reply comes
// while the host still listens; a request that comes while an earlier reply is still on its way gets no
// delay of its own, since its answer would come after the host took the earlier one for it and moved on;
// and a late acknowledgement of the last block comes while the host still listens, since the repeat is no
// request to a device that has all its blocks and brings no answer that would give the late one away.
class RandomDevice
{
public:
    explicit RandomDevice(const Plan &plan)
        : m_random(plan.deviceSeed), m_plan(plan),
          m_blocks((plan.image.size() + Uploader::BlockSize - 1) / Uploader::BlockSize)
    {
    }

    SimResponse respond(const SimRequest &request)
    {
        const qint64 nowMs = request.atNs / (1000 * 1000);
        SimResponse response = draw(request, nowMs);
        for (const SimResponse::Chunk &chunk : response.reply)
            m_busyUntilMs = std::max(m_busyUntilMs, nowMs + chunk.delayNs / (1000 * 1000));
        return response;
    }

private:
    SimResponse draw(const SimRequest &request, qint64 nowMs)
    {
        if (request.step == SimStep::Jump)
            return SimResponse::onTime(request);
        if (m_plan.hangUpBeforeJump && request.step == SimStep::Block && request.block == m_blocks &&
            request.acknowledged())
            return SimResponse::hangUpAfterAnswer(request);
        Fault fault = Fault::None;
        if (!m_plan.faults.isEmpty() && std::bernoulli_distribution(m_plan.faultChance)(m_random))
            fault = m_plan.faults.at(int(upTo(m_plan.faults.size() - 1)));
        if ((fault == Fault::Late || fault == Fault::HalfLate) && nowMs < m_busyUntilMs)
            fault = Fault::None;

        const qint64 timeout = hostTimeoutNs(request.step) / (1000 * 1000);
        const qint64 inTime = timeout - 1;
        const QByteArray &answer = request.answer;
        SimResponse response;
        switch (fault) {
        case Fault::None: {
            const qint64 first = upTo(inTime);
            response = SimResponse::custom(true, {SimResponse::atMs(first, answer.left(1)),
                                                  SimResponse::atMs(first + upTo(inTime), answer.mid(1))});
            response.fault = nullptr;
            return response;
        }
        case Fault::Drop:
            return SimResponse::drop();
        case Fault::Wrong: {
            const char first = upTo(1) ? char(0x12) : char(upTo(255));
            char second = char(upTo(255));
            if (first == 0x12 && second == 0x10)
                second = 0x11;
            const qint64 at = upTo(inTime);
            return SimResponse::custom(false,
                                       {SimResponse::atMs(at, QByteArray(1, first)),
                                        SimResponse::atMs(at + upTo(inTime), QByteArray(1, second))},
                                       "wrong");
        }
        case Fault::Half:
            return SimResponse::custom(false, {SimResponse::atMs(upTo(inTime), QByteArray(1, 0x12))}, "half");
        case Fault::Split:
            return SimResponse::split(request, (1 + upTo(inTime - 1)) * 1000 * 1000);
        case Fault::HalfLate: {
            // The host waits a time-out for the second byte, then listens one more before it repeats.
            const qint64 first = upTo(inTime);
            const qint64 second = first + timeout + 1 + upTo(Uploader::GraceMs - 1);
            return SimResponse::custom(
                true, {SimResponse::atMs(first, answer.left(1)), SimResponse::atMs(second, answer.mid(1))},
                "half-late");
        }
        case Fault::Late: {
            const bool last = request.step == SimStep::Block && request.block == m_blocks;
            const qint64 spread = last ? Uploader::GraceMs - 1 : 2 * timeout;
            return SimResponse::late(request, (timeout + 1 + upTo(spread)) * 1000 * 1000);
        }
        case Fault::Extra: {
            QByteArray more = upTo(1) ? QByteArray("\x12\x10", 2) : QByteArray();
            for (qint64 n = more.isEmpty() ? 1 + upTo(3) : 0; n > 0; --n)
                more += char(upTo(255));
            response = SimResponse::extra(request, more);
            response.reply.first().delayNs = upTo(inTime) * 1000 * 1000;
            return response;
        }
        case Fault::HangUp:
            return SimResponse::hangUpNow();
        case Fault::HangUpAfter:
            response = SimResponse::hangUpAfterAnswer(request);
            response.reply.first().delayNs = upTo(inTime) * 1000 * 1000;
            return response;
        }
        return SimResponse::onTime(request);
    }

    qint64 upTo(qint64 limit) { return std::uniform_int_distribution<qint64>(0, limit)(m_random); }

    std::mt19937 m_random;
    const Plan &m_plan;
    const qint64 m_blocks;
    qint64 m_busyUntilMs = 0; // when the last reply scheduled so far will have arrived
};
