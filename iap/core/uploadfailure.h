#pragma once

#include <array>
#include <cstdint>

// Where and why an upload stopped, as data: front ends make the words for it in the user's language.
struct UploadFailure
{
    enum class Step
    {
        None,
        ClearFlag,
        Erase,
        Announce,
        Block,
        Jump
    };
    enum class Cause
    {
        None,
        NoReply,      // a reply byte did not come within its time-out
        WrongReply,   // two reply bytes came, but not the acknowledgement (see reply)
        OutOfStep,    // bytes came that no request sent so far can account for
        LinkLost,     // the line went away (unplugged, restarted)
        NotHandedOver // the jump could not be handed to the system while the line was up
    };

    Step step = Step::None;
    Cause cause = Cause::None;
    int status = 0;             // 0, -5 or -138
    int block = 0;              // 1-based number of the block under way, for Step::Block
    int blocks = 0;             // announced block count
    std::int64_t imageSize = 0; // bytes of the image
    int attempts = 0;           // attempts made at the failing block, when all of them failed
    int timeoutMs = 0;          // time-out per reply byte of the failing step
    // The two bytes that came instead of the acknowledgement (Cause::WrongReply); replySize 0 otherwise.
    std::array<std::uint8_t, 2> reply{};
    int replySize = 0;
    // Cause::NotHandedOver: part of the jump was handed to the system before the rest was dropped, so the
    // flight controller may have started the new firmware after all.
    bool jumpMayHaveLeft = false;

    bool failed() const { return step != Step::None; }
};
