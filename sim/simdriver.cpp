/*
 * Runs one upload by feeding the session core from the simulated line and carrying out what it
 * asks for, in a single loop on a virtual clock. Each turn passes on the bytes that have arrived,
 * then a lost line, and only then asks for the next action. Waiting moves the clock, which makes
 * later replies due. The loop ends when the session reports that it is done.
 */
#include "simdriver.h"

#include <algorithm>

CoreOutcome runCore(const QByteArray &image, SimLine *line, VirtualClock *clock, const CoreDriving &how)
{
    IapSession session(reinterpret_cast<const std::uint8_t *>(image.constData()), std::size_t(image.size()));
    CoreOutcome outcome;
    bool lostTold = false;
    for (;;) {
        const QByteArray arrived = line->takeArrived();
        // Without a piece size the whole arrival goes over in one call; the lower bound of 1 keeps
        // the step positive when nothing came.
        const int step = how.piece > 0 ? how.piece : std::max(1, arrived.size());
        for (int at = 0; at < arrived.size(); at += step) {
            session.received(reinterpret_cast<const std::uint8_t *>(arrived.constData()) + at,
                             std::size_t(std::min(step, arrived.size() - at)));
        }
        // Told after the bytes above, so that replies which came before the loss reach the session
        // first, and told once although the line stays lost.
        if (line->lost() && !lostTold) {
            session.lineLost();
            lostTold = true;
        }

        const qint64 now = clock->nowMs();
        const IapAction &action = session.next(now);
        switch (action.kind) {
        case IapAction::Kind::Write:
            // Nothing is held back on the way, so there is nothing to flush.
            line->send(reinterpret_cast<const char *>(action.data), qint64(action.size));
            break;
        case IapAction::Kind::Wait: {
            // A deadline that is not after now asks for a look, which the top of the loop has made.
            if (action.deadlineMs <= now)
                break;
            // The earliest of three limits wins: at now = 100 with the deadline at 600, the next
            // event at 250 and a nap of 50, the clock moves to 150.
            qint64 wake = action.deadlineMs;
            const qint64 next = line->nextEventMs();
            if (next > now)
                wake = std::min(wake, next);
            if (how.napMs > 0)
                wake = std::min(wake, now + how.napMs);
            clock->advance(wake - now);
            break;
        }
        case IapAction::Kind::HandOver: {
            const qint64 size = qint64(action.size);
            // The hand-over counts as done only if the line accepted every byte and is still up
            // afterwards.
            session.handedOver(line->send(reinterpret_cast<const char *>(action.data), size) == size &&
                               !line->lost());
            break;
        }
        case IapAction::Kind::Progress:
            outcome.progress << action.value;
            break;
        case IapAction::Kind::Note:
            if (action.note == IapAction::Note::Retry)
                ++outcome.retries;
            break;
        case IapAction::Kind::Done:
            outcome.status = action.value;
            outcome.failure = session.failure();
            return outcome;
        }
    }
}
