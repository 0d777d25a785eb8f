/*
 * Runs one firmware upload as a state machine that does no I/O itself: next() moves m_stage on
 * until something is needed from the caller and returns that as an action. What comes back through
 * received(), lineLost() and handedOver() is only stored, and next() judges it later. The requests
 * go in a fixed order: clear flag, erase, block count, blocks, jump. readReply() and listen() keep
 * their place in members, so next() can leave them for a wait and enter them again. All actions
 * share m_action, so the caller must be done with one before asking for the next.
 */
#include "iapsession.h"

#include <algorithm>
#include <climits>

namespace {

// Spelled out byte by byte so that there is no terminating zero: sizeof gives exactly the number
// of bytes to send.
const std::uint8_t ClearFlagCommand[] = {'i', 'a', 'p', '_', 'c', 'l', 'e',  'a',
                                         'r', '_', 'f', 'l', 'a', 'g', '\r', '\n'};
const std::uint8_t EraseCommand[] = {'e', 'r', 'a', 's', 'e', '\r', '\n'};
const std::uint8_t JumpCommand[] = {'i', 'a', 'p', '_', 'j', 'u', 'm', 'p', '_', 'a', 'p', 'p', '\r', '\n'};
const std::uint8_t AckFirst = 0x12;
const std::uint8_t AckSecond = 0x10;

// The pointer lasts only as long as the string stays alive and unchanged, which is why the
// announce command is kept in a member and not in a local.
const std::uint8_t *bytesOf(const std::string &text)
{
    return reinterpret_cast<const std::uint8_t *>(text.data());
}

} // namespace

// The block count is rounded up: 300 bytes are 2 full blocks with 44 bytes left over, so 3 blocks.
// An empty image has none. A negative settle time counts as 0.
IapSession::IapSession(const std::uint8_t *image, std::size_t size, int settleMs)
    : m_image(image, image + size), m_blocks(std::int64_t(size / BlockSize + (size % BlockSize ? 1 : 0))),
      m_settleMs(std::max(0, settleMs))
{
    m_input.reserve(16);
}

// Pads with leading zeros but never cuts: 7 gives "iap_down_00007", 123456 keeps its six digits,
// and a negative count is sent as zero. The line end is left to the caller.
std::string IapSession::blockCountCommand(std::int64_t blocks)
{
    std::string digits = std::to_string(std::max<std::int64_t>(0, blocks));
    if (digits.size() < 5)
        digits.insert(0, 5 - digits.size(), '0');
    return "iap_down_" + digits;
}

// Appends behind the bytes not yet read. The buffer is emptied only once all of it has been read,
// so unread bytes keep their order and no byte has to be moved.
void IapSession::received(const std::uint8_t *data, std::size_t size)
{
    if (m_stage == Stage::Finished || size == 0)
        return;
    if (m_inputHead == m_input.size()) {
        m_input.clear();
        m_inputHead = 0;
    }
    m_input.insert(m_input.end(), data, data + size);
}

// Only sets a flag. Bytes received before the loss are still read, since readReply() and listen()
// look at the buffer first.
void IapSession::lineLost()
{
    m_lineGone = true;
}

// Counts only while a hand-over is under way, and only the first answer: a second call cannot turn
// a failure into a success.
void IapSession::handedOver(bool ok)
{
    if (m_stage == Stage::HandingOver && m_handOver < 0)
        m_handOver = ok ? 1 : 0;
}

// The caller must have checked that waiting() is above zero; there is no check here.
std::uint8_t IapSession::take()
{
    return m_input[m_inputHead++];
}

// Starts from a fresh action so that no data pointer, size or deadline of the previous one is left
// in it.
const IapAction &IapSession::act(IapAction::Kind kind)
{
    m_action = IapAction();
    m_action.kind = kind;
    return m_action;
}

// Stores the pointer, not the bytes. The data must stay unchanged until the driver has written it,
// so callers pass constants or members.
const IapAction &IapSession::write(const std::uint8_t *data, std::size_t size, IapAction::Flush flush)
{
    act(IapAction::Kind::Write);
    m_action.data = data;
    m_action.size = size;
    m_action.flush = flush;
    return m_action;
}

const IapAction &IapSession::wait(std::int64_t deadlineMs)
{
    act(IapAction::Kind::Wait);
    m_action.deadlineMs = deadlineMs;
    return m_action;
}

const IapAction &IapSession::note(IapAction::Note which, int value, const std::uint8_t *data,
                                  std::size_t size)
{
    act(IapAction::Kind::Note);
    m_action.note = which;
    m_action.value = value;
    m_action.data = data;
    m_action.size = size;
    return m_action;
}

const IapAction &IapSession::progress(int percent)
{
    act(IapAction::Kind::Progress);
    m_action.value = percent;
    return m_action;
}

// The protocol numbers neither requests nor replies, so the host keeps the two in step by itself: a reply
// is taken only for the request just sent, and any byte that cannot belong to it ends the upload before
// the jump. Bytes already waiting behind an acknowledgement are seen for free. A reply that comes after
// its time-out is only visible by listening once more before the request is repeated or the next one
// relies on it; that listening is done only after something irregular, so a clean run waits for nothing.
const IapAction &IapSession::next(std::int64_t nowMs)
{
    using Step = UploadFailure::Step;
    using Flush = IapAction::Flush;
    Heard heard = Heard::Quiet;
    // A break out of the switch goes round again with the same nowMs; the loop ends only by
    // returning an action.
    for (;;) {
        // A finished exchange goes before a pending phase, and both before the next stage. After
        // the clear-flag reply the driver thus gets ClearFlagDone, then Exchange, and only then is
        // the status acted on.
        if (m_exchangePending) {
            m_exchangePending = false;
            return note(IapAction::Note::Exchange, m_exchange.status);
        }
        if (m_pendingPhase >= 0) {
            const int phase = m_pendingPhase;
            m_pendingPhase = -1;
            return note(IapAction::Note::Phase, phase);
        }
        switch (m_stage) {
        case Stage::Settle: {
            // The constructor has no clock, so the settle time starts with the first call. With a
            // settle time of 0 the deadline is already reached and nothing is waited for.
            if (m_settleDeadline < 0)
                m_settleDeadline = nowMs + m_settleMs;
            if (nowMs < m_settleDeadline && !m_lineGone)
                return wait(m_settleDeadline);
            const std::size_t dropped = waiting();
            m_input.clear();
            m_inputHead = 0;
            m_stage = Stage::ClearFlag;
            if (dropped > 0)
                return note(IapAction::Note::Discarded, int(std::min<std::size_t>(dropped, INT_MAX)));
            break;
        }
        case Stage::ClearFlag:
            m_requestAtMs = nowMs;
            m_stage = Stage::ClearFlagSent;
            return write(ClearFlagCommand, sizeof ClearFlagCommand, Flush::Always);
        case Stage::ClearFlagSent:
            m_stage = Stage::ClearFlagReply;
            // The time-out does not start here but when readReply() first runs, after the two
            // notes that follow the write.
            startReply(ReplyTimeoutMs);
            m_pendingPhase = int(IapAction::Phase::ClearingFlag);
            return note(IapAction::Note::ClearFlagSent, 0, ClearFlagCommand, sizeof ClearFlagCommand);
        case Stage::ClearFlagReply:
            // On false, readReply() has already put the wait or note to return into m_action.
            if (!readReply(nowMs))
                return m_action;
            exchanged(Step::ClearFlag, nowMs);
            m_stage = Stage::ClearFlagChecked;
            return note(IapAction::Note::ClearFlagDone, m_replyStatus);
        case Stage::ClearFlagChecked:
            if (m_replyStatus != Ok) {
                fail(Step::ClearFlag, m_replyStatus, ReplyTimeoutMs);
                break;
            }
            // An accepted reply must be the last thing in the buffer. A byte behind it would
            // otherwise be taken as the start of the erase reply.
            if (waiting() > 0)
                return outOfStep(Step::ClearFlag);
            m_stage = Stage::Erase;
            m_pendingPhase = int(IapAction::Phase::Erasing);
            break;

        case Stage::Erase:
            m_requestAtMs = nowMs;
            m_stage = Stage::EraseReply;
            // The limit holds for each of the two reply bytes, so a slow reply may take up to
            // twice as long.
            startReply(EraseTimeoutMs);
            return write(EraseCommand, sizeof EraseCommand, Flush::Never);
        case Stage::EraseReply:
            if (!readReply(nowMs))
                return m_action;
            exchanged(Step::Erase, nowMs);
            m_stage = Stage::EraseChecked;
            return note(IapAction::Note::EraseDone, m_replyStatus);
        case Stage::EraseChecked:
            if (m_replyStatus != Ok) {
                fail(Step::Erase, m_replyStatus, EraseTimeoutMs);
                break;
            }
            if (waiting() > 0)
                return outOfStep(Step::Erase);
            m_stage = Stage::TransferStarts;
            // The Writing phase is first told with the block count. Remembering 15 keeps early
            // blocks of a large image, which still round to 15, from telling it again.
            m_phasePercent = 15;
            return progress(15);
        case Stage::TransferStarts:
            m_stage = Stage::ImageSize;
            return note(IapAction::Note::TransferStarts, 0);

        case Stage::ImageSize:
            m_stage = Stage::BlockCount;
            return note(IapAction::Note::ImageSize, int(std::min<std::size_t>(m_image.size(), INT_MAX)));
        case Stage::BlockCount:
            m_failure.blocks = int(std::min<std::int64_t>(m_blocks, INT_MAX));
            m_failure.imageSize = std::int64_t(m_image.size());
            m_announce = blockCountCommand(m_blocks) + "\r\n";
            m_stage = Stage::Announce;
            // Writing from here, the blocks known to a driver that asks failure() for them.
            m_pendingPhase = int(IapAction::Phase::Writing);
            // The note leaves out the two line-end bytes that the write sends.
            return note(IapAction::Note::BlockCount, 0, bytesOf(m_announce), m_announce.size() - 2);
        case Stage::Announce:
            m_requestAtMs = nowMs;
            m_stage = Stage::AnnounceReply;
            startReply(ReplyTimeoutMs);
            return write(bytesOf(m_announce), m_announce.size(), Flush::Never);
        case Stage::AnnounceReply:
            if (!readReply(nowMs))
                return m_action;
            exchanged(Step::Announce, nowMs);
            if (m_replyStatus != Ok) {
                fail(Step::Announce, m_replyStatus, ReplyTimeoutMs);
                break;
            }
            if (waiting() > 0)
                return outOfStep(Step::Announce);
            // An empty image has no frame to send and goes straight to the jump.
            if (m_blocks > 0)
                startBlock();
            else
                startJump();
            break;

        case Stage::Attempt:
            m_stage = Stage::Length;
            // m_attempts counts the attempts already answered or timed out, so the first repeat
            // has the retry index 0.
            if (m_attempts > 0)
                return note(IapAction::Note::Retry, m_attempts - 1);
            break;
        case Stage::Length:
            m_requestAtMs = nowMs;
            m_stage = Stage::Data;
            return write(&m_lengthByte, 1, Flush::IfComplete);
        case Stage::Data:
            m_stage = Stage::Checksum;
            return write(m_image.data() + m_blockIndex * BlockSize, m_blockLength, Flush::IfComplete);
        case Stage::Checksum:
            m_stage = Stage::BlockReply;
            startReply(ReplyTimeoutMs);
            return write(&m_checksum, 1, Flush::IfComplete);
        case Stage::BlockReply:
            if (!readReply(nowMs))
                return m_action;
            // Counted before exchanged(), which records it as the attempt's 1-based number.
            ++m_attempts;
            exchanged(Step::Block, nowMs);
            // Bytes more than the request asked for, or a reply that was longer than two bytes.
            if (waiting() > 0 && !m_lineGone)
                return outOfStep(Step::Block);
            if (m_replyStatus == Ok) {
                // An acknowledgement after a failed attempt may be the late answer to the earlier one;
                // the answer to the repeat then still comes.
                if (m_attempts > 1) {
                    startListen(GraceMs);
                    m_stage = Stage::AckedListen;
                } else {
                    m_stage = Stage::BlockDone;
                }
                break;
            }
            // Stays set for the rest of the upload, so that startJump() listens for the full grace
            // time even if later blocks went well.
            m_irregular = true;
            // With 5 retries the sixth failed attempt makes this 6 > 5 and ends the upload.
            if (m_attempts > Retries) {
                m_failure.attempts = m_attempts;
                fail(Step::Block, m_replyStatus, ReplyTimeoutMs);
                break;
            }
            // Before the same frame goes again, give a reply that is merely late the time to show: taken
            // as the answer to the repeat, it would leave every later reply one behind, and the device
            // would store the repeat as the next block.
            if (m_replyStatus == NoReply && !m_lineGone) {
                startListen(GraceMs);
                m_stage = Stage::RepeatListen;
            } else {
                m_stage = Stage::Attempt;
            }
            break;
        case Stage::RepeatListen:
        case Stage::AckedListen:
            if (!listen(nowMs, &heard))
                return m_action;
            // Only a stray byte ends the upload here. A lost line lets the stage go on and shows
            // at the next reply or at the look before the jump.
            if (heard == Heard::Arrived)
                return outOfStep(Step::Block);
            m_stage = m_stage == Stage::RepeatListen ? Stage::Attempt : Stage::BlockDone;
            break;
        case Stage::BlockDone: {
            // Every acknowledged block reports its progress, also one that needed retries, so that a
            // completed transfer always ends at 100.
            const std::int64_t size = std::int64_t(m_image.size());
            // The last block may be short, so the bytes done are capped at the image size. For 300
            // bytes they are 128, 256 and 300, which gives 51, 87 and 100 percent.
            const std::int64_t done = std::min<std::int64_t>(BlockSize * (m_blockIndex + 1), size);
            const float share = float(done) / float(size);
            // The index moves on before the progress is returned, so blocksDone() already includes
            // this block. startBlock() must not run past the last block, where no data is left.
            if (++m_blockIndex < m_blocks)
                startBlock();
            else
                startJump();
            const int percent = 15 + int(85 * share);
            if (percent != m_phasePercent) {
                m_phasePercent = percent;
                m_pendingPhase = int(IapAction::Phase::Writing);
            }
            return progress(percent);
        }

        case Stage::JumpListen:
            // The last look: a reply left over means the device answered more requests than the host
            // counted.
            if (!listen(nowMs, &heard))
                return m_action;
            // The stray reply is put down to the last request that was answered: a block, or the
            // announcement if there were none.
            if (heard == Heard::Arrived)
                return outOfStep(m_blocks > 0 ? Step::Block : Step::Announce);
            if (heard == Heard::LinkLost) {
                fail(Step::Jump, NoReply, 0);
                break;
            }
            m_stage = Stage::StartHandOver;
            m_pendingPhase = int(IapAction::Phase::StartingApp);
            break;
        case Stage::StartHandOver:
            // The device answers nothing to the jump, so the hand-over to the system is all there is to
            // check; a device that restarts and leaves the bus after that is doing what it should.
            m_stage = Stage::HandingOver;
            // Clears any earlier answer before the request goes out, so that only the answer to
            // this hand-over counts.
            m_handOver = -1;
            m_handOverDeadline = nowMs + JumpSendTimeoutMs;
            act(IapAction::Kind::HandOver);
            m_action.data = JumpCommand;
            m_action.size = sizeof JumpCommand;
            m_action.deadlineMs = m_handOverDeadline;
            return m_action;
        case Stage::HandingOver:
            // Success is checked before the deadline: a hand-over reported as done counts even if
            // the clock has passed it meanwhile.
            if (m_handOver == 1) {
                m_stage = Stage::Finished;
                break;
            }
            // A driver that lets the hand-over's time pass without an answer has not handed it over.
            if (m_handOver == 0 || nowMs >= m_handOverDeadline) {
                fail(Step::Jump, NoReply, 0);
                break;
            }
            return wait(m_handOverDeadline);

        case Stage::OutOfStep:
            // Runs on a later call than the OutOfStep note. The stage must still be OutOfStep
            // here, because fail() reads the cause from it.
            fail(m_outOfStepAt, WrongAck, ReplyTimeoutMs);
            break;
        case Stage::Finished:
            act(IapAction::Kind::Done);
            m_action.value = m_failure.status;
            return m_action;
        }
    }
}

// Prepares the frame once; repeats send the same length, data and checksum. For 300 bytes, index 2
// starts at offset 256 and has 44 bytes. The checksum covers the data only, not the length byte.
// Needs m_blockIndex below m_blocks, or the length would be computed from a wrapped subtraction.
void IapSession::startBlock()
{
    const std::size_t offset = std::size_t(m_blockIndex) * BlockSize;
    m_blockLength = std::min<std::size_t>(BlockSize, m_image.size() - offset);
    m_lengthByte = std::uint8_t(m_blockLength);
    const std::uint8_t *data = m_image.data() + offset;
    std::uint8_t checksum = 0;
    for (std::size_t i = 0; i < m_blockLength; ++i)
        checksum ^= data[i];
    m_checksum = checksum;
    m_failure.block = int(std::min<std::int64_t>(m_blockIndex + 1, INT_MAX));
    m_attempts = 0;
    m_stage = Stage::Attempt;
}

// After a clean run the listen time is 0, which still makes listen() ask for one look at the line.
void IapSession::startJump()
{
    startListen(m_irregular ? GraceMs : 0);
    m_stage = Stage::JumpListen;
}

// Call it right after readReply() returned true, while the reply index, status and attempt count
// still belong to this request.
void IapSession::exchanged(UploadFailure::Step step, std::int64_t nowMs)
{
    m_exchange.step = step;
    m_exchange.block = step == UploadFailure::Step::Block ? m_blockIndex + 1 : 0;
    m_exchange.attempt = step == UploadFailure::Step::Block ? m_attempts : 1;
    // A reply that stopped short has the bytes before the one that did not come.
    m_exchange.replySize = m_replyStatus == NoReply ? m_replyIndex : 2;
    m_exchange.reply = m_replyBytes;
    // m_replyBytes is not cleared between replies, so the places of bytes that did not come would
    // still show an earlier reply.
    if (m_exchange.replySize < 2)
        m_exchange.reply[1] = 0;
    if (m_exchange.replySize < 1)
        m_exchange.reply[0] = 0;
    m_exchange.status = m_replyStatus;
    m_exchange.msecs = nowMs - m_requestAtMs;
    m_exchangePending = true;
}

void IapSession::startReply(int timeoutMs)
{
    m_replyTimeoutMs = timeoutMs;
    m_replyIndex = 0;
    m_byteStep = ByteStep::Start;
}

// A complete reply takes at least four calls that return false, two notes for each byte, before
// the one that returns true. m_byteStep and m_replyIndex hold the position between them.
bool IapSession::readReply(std::int64_t nowMs)
{
    for (;;) {
        switch (m_byteStep) {
        case ByteStep::Start:
            // Each byte has a time-out of its own, counted from when it is first looked for.
            m_byteDeadline = nowMs + m_replyTimeoutMs;
            m_byteStep = ByteStep::Waiting;
            break;
        case ByteStep::Waiting:
            // A byte that is there is taken even if the deadline has passed or the line is gone;
            // only an empty buffer lets those two end the wait.
            if (waiting() == 0 && !m_lineGone && nowMs < m_byteDeadline) {
                wait(m_byteDeadline);
                return false;
            }
            m_looked = waiting();
            if (m_looked > 0)
                m_replyBytes[std::size_t(m_replyIndex)] = take();
            m_byteStep = ByteStep::Looked;
            note(IapAction::Note::ReplyLooked, int(std::min<std::size_t>(m_looked, INT_MAX)));
            return false;
        case ByteStep::Looked:
            // The driver has already been told that 0 bytes were waiting. m_replyIndex stays as it
            // is, so exchanged() can tell no byte from one byte.
            if (m_looked == 0) {
                m_replyStatus = NoReply;
                return true;
            }
            m_byteStep = ByteStep::Taken;
            note(IapAction::Note::ReplyByte, m_replyBytes[std::size_t(m_replyIndex)]);
            return false;
        case ByteStep::Taken:
            if (m_replyIndex == 0) {
                m_replyIndex = 1;
                m_byteStep = ByteStep::Start;
                break;
            }
            // Kept apart because a later reply that stops after one byte would overwrite half of
            // m_replyBytes.
            m_lastReply = m_replyBytes;
            m_hasReply = true;
            // Judged only when both bytes are in, and their order matters: 0x10 0x12 is a wrong
            // reply.
            m_replyStatus = (m_replyBytes[0] == AckFirst && m_replyBytes[1] == AckSecond) ? Ok : WrongAck;
            return true;
        }
    }
}

// Only notes the length; the deadline is set by the first listen(), which knows the time.
void IapSession::startListen(int msecs)
{
    m_listenMs = msecs;
    m_listenStarted = false;
}

// Gives Quiet only after at least one wait has been asked for, so the driver has had a chance to
// deliver what the line holds. Bytes come before a lost line: a stray reply is reported even if
// the line died after it.
bool IapSession::listen(std::int64_t nowMs, Heard *heard)
{
    if (!m_listenStarted) {
        m_listenStarted = true;
        m_listenWaited = false;
        m_listenDeadline = nowMs + m_listenMs;
    }
    if (waiting() > 0) {
        *heard = Heard::Arrived;
        return true;
    }
    if (m_lineGone) {
        *heard = Heard::LinkLost;
        return true;
    }
    // A look without waiting is made once and then settles the matter; a timed listen goes on,
    // however often the driver wakes early, until its deadline.
    if (m_listenWaited && (m_listenLookedOnly || nowMs >= m_listenDeadline)) {
        *heard = Heard::Quiet;
        return true;
    }
    m_listenWaited = true;
    m_listenLookedOnly = m_listenDeadline <= nowMs;
    wait(std::max(m_listenDeadline, nowMs));
    return false;
}

// Returns the note first and leaves the failure to the next pass, so the driver can show the count
// of stray bytes before the upload ends.
const IapAction &IapSession::outOfStep(UploadFailure::Step step)
{
    m_outOfStepAt = step;
    m_stage = Stage::OutOfStep;
    return note(IapAction::Note::OutOfStep, int(std::min<std::size_t>(waiting(), INT_MAX)));
}

// Sets the stage to Finished last, because the cause depends on the stage it was called in. Out of
// step outranks a lost line, and a lost line outranks the causes taken from step and status.
void IapSession::fail(UploadFailure::Step step, int status, int timeoutMs)
{
    using Cause = UploadFailure::Cause;
    const bool outOfStep = m_stage == Stage::OutOfStep;
    // Out of step also carries WrongAck, but the last reply read may have been a good
    // acknowledgement, so it is not recorded as the wrong one.
    if (status == WrongAck && !outOfStep && m_hasReply) {
        m_failure.reply = m_lastReply;
        m_failure.replySize = 2;
    }
    if (outOfStep)
        m_failure.cause = Cause::OutOfStep;
    else if (m_lineGone)
        m_failure.cause = Cause::LinkLost;
    else if (step == UploadFailure::Step::Jump)
        m_failure.cause = Cause::NotHandedOver;
    else
        m_failure.cause = status == WrongAck ? Cause::WrongReply : Cause::NoReply;
    m_failure.step = step;
    m_failure.status = status;
    m_failure.timeoutMs = timeoutMs;
    m_stage = Stage::Finished;
}
