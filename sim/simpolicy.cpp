/*
 * Builds the device's answers, normal and faulty, and the policy that picks one for each request.
 * faultPolicy() turns the options into a list of counted rules; a request that matches a rule goes
 * through responseOf() to one of the SimResponse factories, and any other gets onTime(). The
 * rules' counters live as long as the policy and its copies, so an answer depends on the requests
 * that came before.
 */
#include "simpolicy.h"

#include "simdevice.h"

#include <memory>
#include <vector>

namespace {

const QByteArray AckBytes("\x12\x10", 2);

// Times each fault against the host's wait for that step. Split leaves half a second between the
// bytes, inside the one-second wait; Late and HalfLate overrun it by half a second, which makes
// 20.5 s for an erase and 1.5 s for any other step.
SimResponse responseOf(SimOptions::FaultKind kind, const SimRequest &request)
{
    const qint64 halfSecond = qint64(500) * 1000 * 1000;
    SimResponse response;
    switch (kind) {
    case SimOptions::FaultKind::WrongAck:
        response = SimResponse::wrong();
        break;
    case SimOptions::FaultKind::HalfAck:
        response = SimResponse::half();
        break;
    case SimOptions::FaultKind::NoReply:
        response = SimResponse::drop();
        break;
    case SimOptions::FaultKind::Split:
        response = SimResponse::split(request, HostReplyTimeoutNs / 2);
        break;
    case SimOptions::FaultKind::HalfLate:
        response = SimResponse::split(request, hostTimeoutNs(request.step) + halfSecond);
        break;
    case SimOptions::FaultKind::Late:
        response = SimResponse::late(request, hostTimeoutNs(request.step) + halfSecond);
        break;
    case SimOptions::FaultKind::Extra:
        response = SimResponse::extra(request, AckBytes);
        break;
    case SimOptions::FaultKind::HangUp:
        response = SimResponse::hangUpNow();
        break;
    case SimOptions::FaultKind::HangUpAfterAnswer:
        response = SimResponse::hangUpAfterAnswer(request);
        break;
    }
    // Replaces the label the factory set, since HalfLate is built by split() and would otherwise
    // be logged as "split".
    response.fault = faultKindName(kind);
    return response;
}

} // namespace

QString simRequestName(SimStep step, qint64 block)
{
    // Indexed by the value of SimStep, so the names must keep the order of the enum: Announce is 2
    // and gives "announce".
    static const char *const names[] = {"clear", "erase", "announce", "block", "jump"};
    const QString name = QLatin1String(names[int(step)]);
    return step == SimStep::Block ? name + QStringLiteral(" %1").arg(block) : name;
}

SimResponse SimResponse::onTime(const SimRequest &request)
{
    SimResponse response;
    // A jump has no answer, so the reply stays without chunks rather than holding an empty one.
    if (!request.answer.isEmpty())
        response.reply = {{0, request.answer}};
    return response;
}

SimResponse SimResponse::drop()
{
    SimResponse response;
    response.taken = false;
    response.fault = "noreply";
    return response;
}

SimResponse SimResponse::wrong(const QByteArray &bytes)
{
    SimResponse response;
    response.taken = false;
    response.reply = {{0, bytes}};
    response.fault = "wrong";
    return response;
}

SimResponse SimResponse::half()
{
    SimResponse response = wrong(QByteArray(1, 0x12));
    response.fault = "half";
    return response;
}

SimResponse SimResponse::split(const SimRequest &request, qint64 laterNs)
{
    SimResponse response;
    // For the answer 0x12 0x10, 0x12 goes at delay 0 and 0x10 at laterNs.
    if (!request.answer.isEmpty())
        response.reply = {{0, request.answer.left(1)}, {laterNs, request.answer.mid(1)}};
    response.fault = "split";
    return response;
}

SimResponse SimResponse::late(const SimRequest &request, qint64 delayNs)
{
    SimResponse response;
    if (!request.answer.isEmpty())
        response.reply = {{delayNs, request.answer}};
    response.fault = "late";
    return response;
}

SimResponse SimResponse::extra(const SimRequest &request, const QByteArray &more, qint64 afterNs)
{
    SimResponse response;
    // With no delay both parts form a single chunk, so the host cannot see the answer without the
    // extra bytes behind it.
    if (afterNs == 0)
        response.reply = {{0, request.answer + more}};
    else
        response.reply = {{0, request.answer}, {afterNs, more}};
    response.fault = "extra";
    return response;
}

SimResponse SimResponse::hangUpNow()
{
    SimResponse response;
    response.taken = false;
    response.hangUp = HangUp::AtOnce;
    response.fault = "hangup";
    return response;
}

SimResponse SimResponse::hangUpAfterAnswer(const SimRequest &request)
{
    SimResponse response = onTime(request);
    response.hangUp = HangUp::AfterReply;
    response.fault = "hangup-after";
    return response;
}

SimResponse SimResponse::custom(bool taken, const QVector<Chunk> &reply, const char *fault)
{
    SimResponse response;
    response.taken = taken;
    response.reply = reply;
    response.fault = fault;
    return response;
}

// Returns string literals, so the pointer stays valid in responses and in log records that outlive
// the request.
const char *faultKindName(SimOptions::FaultKind kind)
{
    switch (kind) {
    case SimOptions::FaultKind::WrongAck:
        return "wrong";
    case SimOptions::FaultKind::HalfAck:
        return "half";
    case SimOptions::FaultKind::NoReply:
        return "noreply";
    case SimOptions::FaultKind::Split:
        return "split";
    case SimOptions::FaultKind::HalfLate:
        return "halflate";
    case SimOptions::FaultKind::Late:
        return "late";
    case SimOptions::FaultKind::Extra:
        return "extra";
    case SimOptions::FaultKind::HangUp:
        return "hangup";
    case SimOptions::FaultKind::HangUpAfterAnswer:
        return "hangup-after";
    }
    return "";
}

const QList<SimOptions::FaultKind> &faultKinds()
{
    using K = SimOptions::FaultKind;
    // Kept by hand: a new fault kind must be added here as well as in faultKindName() and
    // responseOf().
    static const QList<K> kinds = {K::WrongAck, K::HalfAck,  K::NoReply,
                                   K::Split,    K::HalfLate, K::Late,
                                   K::Extra,    K::HangUp,   K::HangUpAfterAnswer};
    return kinds;
}

SimPolicy faultPolicy(const SimOptions &options)
{
    struct Rule
    {
        SimOptions::Fault fault;
        int left;
    };
    // Shared, because copying a std::function copies its captures: with the rules held by value,
    // each copy of the policy would count down its own set.
    auto rules = std::make_shared<std::vector<Rule>>();
    // Goes in ahead of the listed faults, so it wins over one for the same block. It fires once;
    // if the block comes again, the other rules apply.
    if (options.hangupAtBlock > 0) {
        SimOptions::Fault hangUp;
        hangUp.step = SimStep::Block;
        hangUp.block = options.hangupAtBlock;
        hangUp.kind = SimOptions::FaultKind::HangUp;
        rules->push_back({hangUp, 1});
    }
    for (const SimOptions::Fault &f : options.faults)
        rules->push_back({f, f.times});
    return [rules](const SimRequest &request) {
        // The first matching rule with uses left decides. With two faults on block 3, the first
        // for 2 times and the second for 1, attempts 1 and 2 meet the first, attempt 3 the second,
        // and attempt 4 is answered on time.
        for (Rule &rule : *rules) {
            if (rule.fault.step != request.step || rule.left <= 0)
                continue;
            // The block number counts only for frames; a rule for a command matches whatever block
            // it names.
            if (request.step == SimStep::Block && rule.fault.block != request.block)
                continue;
            --rule.left;
            return responseOf(rule.fault.kind, request);
        }
        return SimResponse::onTime(request);
    };
}
