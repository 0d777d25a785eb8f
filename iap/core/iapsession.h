#pragma once

#include "uploadfailure.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What an IapSession asks its driver to do next. Valid until the next call to the session.
struct IapAction
{
    enum class Kind
    {
        // Write `size` bytes at `data` to the line, then flush as `flush` says.
        Write,
        // Wait until bytes arrive, the line fails or the clock reaches `deadlineMs`, whichever comes
        // first; hand over what arrived (received(), lineLost()), then call next(). A deadline that is
        // not after the `nowMs` given to next() asks for one look at what the line holds, without
        // waiting.
        Wait,
        // Write the `size` bytes at `data` and hand them to the system by `deadlineMs` (the bytes must
        // have left the program's and the system's buffers: on a USB link, the transfer completed); then
        // call handedOver() with whether that worked, and next().
        HandOver,
        // The upload reached `value` percent.
        Progress,
        // A diagnostic fact, `note`, with `value` or the text at `data`; nothing to do but show it.
        Note,
        // The upload is over; `value` is its status (IapSession::Status). Every later next() says so again.
        Done
    };
    enum class Flush
    {
        Always,
        Never,
        IfComplete // only when the write took all the bytes; a short or failed write is not flushed
    };
    enum class Note
    {
        ClearFlagSent,  // data: the clear-flag command as sent
        ReplyLooked,    // value: the reply bytes waiting as a reply byte is looked for
        ReplyByte,      // value: the reply byte taken, 0 to 255
        ClearFlagDone,  // value: the status of the clear-flag reply
        EraseDone,      // value: the status of the erase reply
        TransferStarts, // after progress 15
        ImageSize,      // value: bytes of the image
        BlockCount,     // data: the block-count command, without its line end
        Retry,          // value: the retry index of the block, 0 to 4, before its frame goes again
        OutOfStep,      // value: the bytes waiting that no request can account for
        Discarded,      // value: the bytes on the line before the first command, dropped unread
        Phase,          // value: the Phase the upload has reached; blocks() and blocksDone() go with it
        Exchange // value: the status of a request's reply, or of its time running out; see lastExchange()
    };
    // Where an upload stands, for a front end to tell its user; decided here once for every driver. While
    // writing, the phase comes again only when the progress percent moves on, so that a run of any size
    // reports about a hundred of them.
    enum class Phase
    {
        ClearingFlag, // the clear-flag command has been sent
        Erasing,      // the clear flag was acknowledged; the erase is asked for
        Writing,      // blocksDone() of blocks() acknowledged
        StartingApp   // the jump into the new firmware is about to be handed over
    };

    Kind kind = Kind::Done;
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    Flush flush = Flush::Never;
    std::int64_t deadlineMs = 0;
    int value = 0;
    Note note = Note::ClearFlagSent;
};

// One request and what came back for it, as a support log tells it: one line per exchange instead of
// one per reply byte.
struct IapExchange
{
    UploadFailure::Step step = UploadFailure::Step::None; // ClearFlag, Erase, Announce or Block
    std::int64_t block = 0;                               // 1-based, for Step::Block
    int attempt = 0;                                      // 1-based: a block may go up to Retries + 1 times
    std::array<std::uint8_t, 2> reply{};                  // the reply bytes that came, replySize of them
    int replySize = 0;
    int status = 0;         // IapSession::Ok, WrongAck or NoReply
    std::int64_t msecs = 0; // from the request's first byte written to the reply's end, on the driver's clock
};

// The host's side of the bootloader protocol, free of any I/O, clock or thread: one upload of one image,
// from the clear-flag command to the jump into the application. The mirror of the simulator's SimEngine.
//
// A driver owns the line and the clock and moves bytes and time, nothing else:
//
//     IapSession session(image, size);
//     for (;;) {
//         const IapAction &a = session.next(now());
//         switch (a.kind) {
//         case Write:    n = write(a.data, a.size); flush if a.flush says so (IfComplete: n == a.size)
//         case Wait:     wait for input until a.deadlineMs (no wait when it is not after now);
//                        session.received(bytes, count) for what came; session.lineLost() if the line died
//         case HandOver: session.handedOver(write(a.data, a.size) == a.size && drained by a.deadlineMs)
//         case Progress, Note: show a.value
//         case Done:     return a.value (the status); session.failure() says where and why
//         }
//     }
//
// Times are milliseconds of one monotonic clock of the driver's choice; only differences matter. Bytes
// may also be handed over with received() at any moment between calls, in pieces of any size: a driver
// that is woken by the line rather than waiting in it (a browser's read loop) calls received() as bytes
// come and next() when it wakes. Once lineLost() has been called the line counts as gone for good.
//
// Bytes that were on the line before the first command (a bootloader's banner, a reply left over from
// an earlier session) answer nothing the host asked, so they are dropped, once, before the clear-flag
// command goes. A driver whose port empties what the system holds when it opens (the desktop's) gives no
// settle time; one that cannot (a browser's, whose reads arrive a moment later) gives SettleMs, and the
// session first waits that long, taking what comes, before it drops it.
//
// The rules it keeps: the commands and their line ends; the block count as "iap_down_" and at least five
// digits; frames of a length byte, up to 128 data bytes and their XOR, written as three pieces; the two
// acknowledgement bytes 0x12 0x10, each awaited for up to 1 s (20 s after the erase); up to six attempts
// at a block; a reply taken only for the request just sent, so that bytes behind a complete reply, a
// reply that comes late, and a reply left over before the jump end the upload out of step; listening
// one time-out for such stray replies only after something irregular; the jump handed over only after a
// last look at the line.
class IapSession
{
public:
    enum Status
    {
        Ok = 0,
        WrongAck = -5,
        NoReply = -138
    };

    static constexpr int BlockSize = 128;
    static constexpr int ReplyTimeoutMs = 1000;
    static constexpr int EraseTimeoutMs = 20000;
    static constexpr int Retries = 5;
    // How long the host listens for stray replies after something irregular (a time-out, a wrong reply)
    // before it trusts the exchange again. A clean run never waits for it.
    static constexpr int GraceMs = ReplyTimeoutMs;
    // How long the jump may take to reach the system.
    static constexpr int JumpSendTimeoutMs = 1000;
    // How long a driver that cannot empty the line's input when it opens the port lets the bytes
    // already there arrive before they are dropped: a read through a browser's device service takes a
    // few milliseconds, a banner sent as the port opens somewhat longer.
    static constexpr int SettleMs = 100;

    // Keeps its own copy of the image, which must be shorter than 2^31 blocks (256 GiB). settleMs: how
    // long to take in what is on the line before the first command (0: only what was received already).
    IapSession(const std::uint8_t *image, std::size_t size, int settleMs = 0);

    // What to do now, at nowMs. Call it again after doing it.
    const IapAction &next(std::int64_t nowMs);
    // Bytes the line delivered.
    void received(const std::uint8_t *data, std::size_t size);
    // The line went away: a wait ended because the device is gone, or the port reports it closed.
    void lineLost();
    // Whether the HandOver asked for worked.
    void handedOver(bool ok);

    bool finished() const { return m_stage == Stage::Finished; }
    // The status of the upload: 0 until it ends, then Ok, WrongAck or NoReply.
    int status() const { return m_failure.status; }
    // Where it stopped; step None after a success.
    const UploadFailure &failure() const { return m_failure; }
    // The blocks of the image, and how many of them have been acknowledged so far.
    std::int64_t blocks() const { return m_blocks; }
    std::int64_t blocksDone() const { return m_blockIndex; }
    // The exchange that the last Note::Exchange told of.
    const IapExchange &lastExchange() const { return m_exchange; }

    // "iap_down_" and the block count, at least five digits.
    static std::string blockCountCommand(std::int64_t blocks);

private:
    enum class Stage
    {
        Settle,
        ClearFlag,
        ClearFlagSent,
        ClearFlagReply,
        ClearFlagChecked,
        Erase,
        EraseReply,
        EraseChecked,
        TransferStarts,
        ImageSize,
        BlockCount,
        Announce,
        AnnounceReply,
        Attempt,
        Length,
        Data,
        Checksum,
        BlockReply,
        RepeatListen,
        AckedListen,
        BlockDone,
        JumpListen,
        StartHandOver,
        HandingOver,
        OutOfStep,
        Finished
    };
    // One reply byte: looked for until it comes or its time runs out, then reported in two notes.
    enum class ByteStep
    {
        Start,
        Waiting,
        Looked,
        Taken
    };
    enum class Heard
    {
        Quiet,
        Arrived,
        LinkLost
    };

    const IapAction &act(IapAction::Kind kind);
    const IapAction &write(const std::uint8_t *data, std::size_t size, IapAction::Flush flush);
    const IapAction &wait(std::int64_t deadlineMs);
    const IapAction &note(IapAction::Note which, int value, const std::uint8_t *data = nullptr,
                          std::size_t size = 0);
    const IapAction &progress(int percent);

    std::size_t waiting() const { return m_input.size() - m_inputHead; }
    std::uint8_t take();

    // The reply is read: its exchange is told before anything else.
    void exchanged(UploadFailure::Step step, std::int64_t nowMs);
    void startReply(int timeoutMs);
    // True once both reply bytes are in (or one is missing), with the result in m_replyStatus; until then
    // m_action holds what to do.
    bool readReply(std::int64_t nowMs);
    void startListen(int msecs);
    // True once the listen has an answer in *heard; until then m_action holds what to do.
    bool listen(std::int64_t nowMs, Heard *heard);

    void startBlock();
    void startJump();
    const IapAction &outOfStep(UploadFailure::Step step);
    void fail(UploadFailure::Step step, int status, int timeoutMs);

    Stage m_stage = Stage::Settle;
    std::vector<std::uint8_t> m_image;
    std::int64_t m_blocks = 0;
    int m_settleMs = 0;
    std::int64_t m_settleDeadline = -1;
    UploadFailure m_failure;
    IapAction m_action;

    std::vector<std::uint8_t> m_input; // received, not yet taken from m_inputHead on
    std::size_t m_inputHead = 0;
    bool m_lineGone = false;
    int m_handOver = -1; // -1 asked, not yet answered; 0 failed; 1 handed over
    std::int64_t m_handOverDeadline = 0;
    bool m_irregular = false; // an attempt met a time-out or a wrong reply
    int m_pendingPhase = -1;  // a Phase reached, to be told before anything else; -1: none
    int m_phasePercent = -1;  // the progress percent at the last Phase told while writing
    UploadFailure::Step m_outOfStepAt = UploadFailure::Step::None;
    IapExchange m_exchange;
    bool m_exchangePending = false;
    std::int64_t m_requestAtMs = 0; // when the request under way was first written

    std::string m_announce; // the block-count command with its line end

    // The block under way
    std::int64_t m_blockIndex = 0;
    std::size_t m_blockLength = 0;
    std::uint8_t m_lengthByte = 0;
    std::uint8_t m_checksum = 0;
    int m_attempts = 0;

    // The reply under way
    int m_replyTimeoutMs = 0;
    int m_replyIndex = 0; // 0 or 1
    ByteStep m_byteStep = ByteStep::Start;
    std::int64_t m_byteDeadline = 0;
    std::size_t m_looked = 0;
    std::array<std::uint8_t, 2> m_replyBytes{};
    std::array<std::uint8_t, 2> m_lastReply{};
    bool m_hasReply = false;
    int m_replyStatus = Ok;

    // The listen under way
    int m_listenMs = 0;
    bool m_listenStarted = false;
    bool m_listenWaited = false;
    bool m_listenLookedOnly = false; // the last wait was a look without waiting
    std::int64_t m_listenDeadline = 0;
};
