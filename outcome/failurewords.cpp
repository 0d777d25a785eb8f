/*
 * Turns the data of one ended run into texts for a person: the step that stopped, the reason, one
 * next step and facts for support. failureWords() chooses by the outcome's kind and hands device
 * failures to deviceWords(), file problems to fileReason() and port problems to portAdvice(). What
 * they pass on is a pointer to one of the constants below plus its values; nothing is put into a
 * sentence until english() or englishSummary() calls fillArgs(). The constants double as
 * translation keys, so rewording one detaches it from its translation until that is updated too.
 */
#include "failurewords.h"

#include <cstdio>

namespace {

using Step = UploadFailure::Step;
using Cause = UploadFailure::Cause;

// The steps, as the command line's line and the details name them.
const char StepReadFile[] = "reading the firmware file";
const char StepOpenPort[] = "opening the port";
const char StepClearFlag[] = "clearing the boot flag";
const char StepErase[] = "erasing the flash";
const char StepAnnounce[] = "announcing the block count";
// %1 is the block the run stopped at and %2 the number of blocks; stepText() supplies them in this
// order.
const char StepBlock[] = "writing block %1 of %2";
const char StepJump[] = "starting the new firmware";

// What happened.
const char NoAnswer[] = "The flight controller does not answer.";
const char StoppedAnswering[] = "The flight controller stopped answering.";
const char LinkLost[] = "The connection to the flight controller was lost.";
// Used in place of LinkLost when the step is the jump: the blocks are behind it by then, and what
// is in doubt is the start.
const char LinkLostBeforeStart[] =
    "The connection to the flight controller was lost before the new firmware could be started.";
const char NotHandedOver[] = "The command that starts the new firmware could not be sent.";
const char OutOfStep[] =
    "The flight controller's answers got out of step with what was sent, so the new firmware was not "
    "started.";
const char Refused[] =
    "The flight controller refused the firmware: it is larger than this flight controller takes, or it "
    "is not made for it.";
const char WrongAnswer[] = "The flight controller gave an unexpected answer.";
const char Cancelled[] = "The wait for the flight controller was cancelled; nothing was written.";
// %2 is the system's or the port's own wording, put in as it came, so it may be in another
// language than the sentence around it.
const char PortCannotOpen[] = "The port %1 cannot be opened: %2";

const char NoFile[] = "No firmware file was chosen.";
const char FileMissing[] = "The firmware file %1 does not exist.";
const char FileFolder[] = "%1 is a folder, not a firmware file.";
const char FileNotRegular[] = "%1 is not a regular file.";
const char FileNotReadable[] = "You are not allowed to read the firmware file %1.";
const char FileCannotOpen[] = "The firmware file %1 cannot be opened: %2";
const char FileCannotRead[] = "The firmware file %1 cannot be read: %2";
const char FileTooLarge[] = "The firmware file %1 is too large (%2 bytes).";
const char FileEmpty[] = "The firmware file %1 is empty.";

// What to do next.
const char Reconnect[] = "Reconnect the drone and upload again.";
const char CheckLink[] = "Check the USB cable and that all other power of the drone is off, reconnect the "
                         "drone and upload again.";
const char ChooseFirmware[] = "Choose the firmware made for this flight controller.";
const char ChooseFileAgain[] = "Nothing was sent to the flight controller. Choose the firmware file again.";
// Has no %1, unlike the other long Linux texts: it is also shown for a line lost during the upload
// and to window users, where no port is named.
const char TakenAwayLinux[] =
    "Reconnect the drone and upload again. If the port goes away again as the upload begins, a program "
    "of this computer takes it: install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader "
    "(the package puts it in /lib/udev/rules.d), which makes ModemManager leave the flight controller "
    "alone, or stop ModemManager with `sudo systemctl stop ModemManager`. With a USB-serial adapter, "
    "brltty may take the port: `sudo apt remove brltty`.";
const char PermissionLinux[] =
    "You have no right to use %1. Install the udev rule 60-vpod-uploader.rules shipped with V-POD "
    "Uploader (the package puts it in /lib/udev/rules.d; reconnect the drone afterwards), or join the "
    "dialout group with `sudo usermod -aG dialout $USER` and log in again.";
const char PermissionWindows[] = "Windows refuses %1, most often because another program holds it: close "
                                 "serial terminals and other uploaders and try again.";
const char PermissionOther[] = "You have no right to use %1: ask for read and write access to it.";
// Preferred over the platform's own busy text whenever the holders are known, since it names the
// program to close.
const char BusyHeldBy[] = "Another program holds %1: %2. Close it and try again.";
const char BusyLinux[] =
    "Another program holds %1; close it and try again. If none of yours does, ModemManager may have taken "
    "it: install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader (the package puts it in "
    "/lib/udev/rules.d), which makes ModemManager leave the flight controller alone, or stop it with "
    "`sudo systemctl stop ModemManager`. With a USB-serial adapter, brltty may take the port: "
    "`sudo apt remove brltty`.";
const char BusyWindows[] =
    "Another program holds %1: a serial terminal, another uploader or a second window of this one. Close "
    "it and try again. Device Manager shows the flight controller's port under \"Ports (COM & LPT)\".";
const char BusyOther[] = "Another program holds %1; close it and try again.";
const char GoneLinux[] =
    "%1 is not there (`vpod-upload --list-ports` lists the present ports). A port that vanishes right "
    "after it appears was most likely taken away: install the udev rule 60-vpod-uploader.rules shipped "
    "with V-POD Uploader (the package puts it in /lib/udev/rules.d), which makes ModemManager leave the "
    "flight controller alone, or stop it with `sudo systemctl stop ModemManager`. With a USB-serial "
    "adapter, brltty may take the port: `sudo apt remove brltty`.";
// The same value fills all three places: for ttyACM0 it speaks of ttyACM0 in the current folder
// and of /dev/ttyACM0. That reads properly only for a name without a slash, which notFoundAdvice()
// makes sure of.
const char NoSuchName[] = "%1 is not there: there is no %1 in the current folder and no /dev/%1. Check the "
                          "name (`vpod-upload --list-ports` lists the present ports).";
const char NoSuchPath[] = "%1 is not there: check the path (`vpod-upload --list-ports` lists the present "
                          "ports).";
const char NotThere[] = "%1 is not there: check the cable and the name (`vpod-upload --list-ports` lists "
                        "the present ports).";
const char NotSerial[] = "%1 is not a serial port. Name the flight controller's port: `vpod-upload "
                         "--list-ports` lists the present ports, where it shows with 0483:5740.";

// Facts for support.
const char NoReplyWithinS[] = "No reply came within %1 s.";
const char NoReplyWithinMs[] = "No reply came within %1 ms.";
// The two bytes named here are the pair that isRefusal() tests against; the text and the test have
// to agree.
const char AnsweredInstead[] = "It answered %1 instead of the acknowledgement 0x12 0x10.";
const char Attempts[] = "%1 attempts were made.";
const char PortSaid[] = "The port said: %1";
const char JumpMayHaveLeft[] =
    "Part of that command had already gone to the USB driver, so the flight controller may "
    "be running the new firmware after all.";
const char ImageBlocks[] = "The firmware has %1 blocks (%2 bytes).";

// Has to hold every constant above, on whatever platform it is used, because failureWordsSources()
// hands out this list and nothing else. A new text must be entered here by hand: leaving it out
// still compiles, and the text would then be absent from whatever is checked against the list.
const std::vector<const char *> AllSources = {StepReadFile,
                                              StepOpenPort,
                                              StepClearFlag,
                                              StepErase,
                                              StepAnnounce,
                                              StepBlock,
                                              StepJump,
                                              NoAnswer,
                                              StoppedAnswering,
                                              LinkLost,
                                              LinkLostBeforeStart,
                                              NotHandedOver,
                                              OutOfStep,
                                              Refused,
                                              WrongAnswer,
                                              Cancelled,
                                              PortCannotOpen,
                                              NoFile,
                                              FileMissing,
                                              FileFolder,
                                              FileNotRegular,
                                              FileNotReadable,
                                              FileCannotOpen,
                                              FileCannotRead,
                                              FileTooLarge,
                                              FileEmpty,
                                              Reconnect,
                                              CheckLink,
                                              ChooseFirmware,
                                              ChooseFileAgain,
                                              TakenAwayLinux,
                                              PermissionLinux,
                                              PermissionWindows,
                                              PermissionOther,
                                              BusyHeldBy,
                                              BusyLinux,
                                              BusyWindows,
                                              BusyOther,
                                              GoneLinux,
                                              NoSuchName,
                                              NoSuchPath,
                                              NotThere,
                                              NotSerial,
                                              NoReplyWithinS,
                                              NoReplyWithinMs,
                                              AnsweredInstead,
                                              Attempts,
                                              PortSaid,
                                              JumpMayHaveLeft,
                                              ImageBlocks};

// Keeps only the pointer to the source, so the source must outlive the result; the constants above
// live as long as the program. The values are owned by the result, in the order of %1, %2 and so
// on.
WordsText text(const char *source, std::vector<std::string> args = {})
{
    return WordsText{source, std::move(args)};
}

// Writes the reply's first replySize bytes in hex with a blank between them: 0x12 and 0x11 become
// "0x12 0x11". No bytes give an empty string.
std::string hexBytes(const UploadFailure &failure)
{
    std::string out;
    for (int i = 0; i < failure.replySize; ++i) {
        // A byte takes at most five characters, as in " 0xff", plus the closing zero, so eight are
        // enough.
        char item[8];
        // The cast gives %x the unsigned int it expects; the blank is left out before the first
        // byte only.
        std::snprintf(item, sizeof item, "%s0x%02x", i ? " " : "", unsigned(failure.reply[std::size_t(i)]));
        out += item;
    }
    return out;
}

// The bootloader's own refusal keeps the acknowledgement's first byte; anything else is not an answer of
// the device's to this request and says nothing about the image.
bool isRefusal(const UploadFailure &failure)
{
    // The size is tested first, so the two bytes are looked at only if both came. 0x12 0x11 is a
    // refusal; 0x12 0x10 is the acknowledgement, and a lone 0x12 or a longer reply is neither.
    return failure.replySize == 2 && failure.reply[0] == 0x12 && failure.reply[1] != 0x10;
}

// Without a step the result is an empty text, which englishSummary() leaves out together with its
// colon.
WordsText stepText(const UploadFailure &failure)
{
    // There is no default label, so a compiler that warns about unhandled enum values points here
    // when a step is added.
    switch (failure.step) {
    case Step::None:
        break;
    case Step::ClearFlag:
        return text(StepClearFlag);
    case Step::Erase:
        return text(StepErase);
    case Step::Announce:
        return text(StepAnnounce);
    case Step::Block:
        return text(StepBlock, {std::to_string(failure.block), std::to_string(failure.blocks)});
    case Step::Jump:
        return text(StepJump);
    }
    // Reached for Step::None and for a value outside the enum.
    return {};
}

// A port that something else takes over as it appears breaks before the first block is through.
bool lostAtStart(const UploadFailure &failure)
{
    // Any step but the jump counts while no block is through: a loss while erasing or at block 1
    // gives true, at block 2 false. The jump is ruled out by name because it comes after the
    // blocks.
    return failure.cause == Cause::LinkLost && failure.step != Step::Jump &&
           (failure.step != Step::Block || failure.block <= 1);
}

// Fills WORDS for a run that the device did not complete. The switch sets the reason and the next
// step by cause; the tests after it add details independently of one another, so several may
// apply. Their order here is the order in which englishSummary() prints them.
void deviceWords(const UploadOutcome &outcome, WordsPlatform platform, FailureWords *words)
{
    const UploadFailure &failure = outcome.failure;
    // Set before the cause is looked at, since the step is named whatever the cause.
    words->step = stepText(failure);
    switch (failure.cause) {
    case Cause::OutOfStep:
        words->reason = text(OutOfStep);
        words->nextStep = text(Reconnect);
        break;
    case Cause::LinkLost:
        words->reason = text(failure.step == Step::Jump ? LinkLostBeforeStart : LinkLost);
        // On Linux a loss at block 1 gets the advice about programs that take ports, a loss at
        // block 5 the advice about cable and power; on Windows both get the latter. lostAtStart()
        // is false for the jump, so the first test cannot catch a loss there and the second one
        // decides.
        words->nextStep = lostAtStart(failure) && platform == WordsPlatform::Linux ? text(TakenAwayLinux)
                          : failure.step == Step::Jump                             ? text(Reconnect)
                                                                                   : text(CheckLink);
        break;
    case Cause::NotHandedOver:
        words->reason = text(NotHandedOver);
        words->nextStep = text(Reconnect);
        break;
    case Cause::WrongReply:
        // Both conditions are needed: the same two bytes in reply to another step are just an
        // unexpected answer, and so is a reply of another shape to the block count.
        if (failure.step == Step::Announce && isRefusal(failure)) {
            // A bootloader refuses a count that its flash cannot hold; reconnecting will not change that.
            words->reason = text(Refused);
            words->nextStep = text(ChooseFirmware);
        } else {
            words->reason = text(WrongAnswer);
            words->nextStep = text(Reconnect);
        }
        break;
    case Cause::NoReply:
    // A failure without a cause shares the words for silence, but gets no time-out detail below,
    // which asks for NoReply itself.
    case Cause::None:
        // Clearing the flag is the step where the device has not been heard yet, hence "does not
        // answer"; at a later step it "stopped answering".
        words->reason = text(failure.step == Step::ClearFlag ? NoAnswer : StoppedAnswering);
        words->nextStep = text(CheckLink);
        break;
    }

    if (failure.cause == Cause::NoReply) {
        // Whole seconds are shown as seconds and the rest in milliseconds, so that nothing is
        // rounded: 2000 gives "2 s", 1500 gives "1500 ms".
        if (failure.timeoutMs % 1000 == 0)
            words->details.push_back(text(NoReplyWithinS, {std::to_string(failure.timeoutMs / 1000)}));
        else
            words->details.push_back(text(NoReplyWithinMs, {std::to_string(failure.timeoutMs)}));
    }
    // Depends on the bytes alone, not on the cause: whatever was received is reported.
    if (failure.replySize > 0)
        words->details.push_back(text(AnsweredInstead, {hexBytes(failure)}));
    // Added for every wrong reply to the block count, refusal or not, because the size of the
    // image is what that request was about.
    if (failure.cause == Cause::WrongReply && failure.step == Step::Announce)
        words->details.push_back(
            text(ImageBlocks, {std::to_string(failure.blocks), std::to_string(failure.imageSize)}));
    // Retries against a line that is gone say nothing about the device.
    if (failure.step == Step::Block && failure.attempts > 1 &&
        (failure.cause == Cause::NoReply || failure.cause == Cause::WrongReply))
        words->details.push_back(text(Attempts, {std::to_string(failure.attempts)}));
    // The port's words are kept out for other causes, where they would not explain the failure,
    // and when there are none.
    if (!outcome.linkError.empty() &&
        (failure.cause == Cause::LinkLost || failure.cause == Cause::NotHandedOver))
        words->details.push_back(text(PortSaid, {outcome.linkError}));
    // Qualifies the reason given above: that the command could not be sent does not rule out that
    // part of it went out.
    if (failure.cause == Cause::NotHandedOver && failure.jumpMayHaveLeft)
        words->details.push_back(text(JumpMayHaveLeft));
}

// Picks the sentence for a file problem, with the file as the user named it for %1. The system's
// words are passed on only for a failed open or read, the size only for a file that is too large.
WordsText fileReason(const UploadOutcome &outcome)
{
    using Kind = FirmwareFileProblem::Kind;
    const std::string &file = outcome.firmware;
    switch (outcome.file.kind) {
    case Kind::None:
    // Neither kind has a file to name, so both leave the switch and end at the text that no file
    // was chosen.
    case Kind::NoName:
        break;
    case Kind::Missing:
        return text(FileMissing, {file});
    case Kind::Folder:
        return text(FileFolder, {file});
    case Kind::NotRegular:
        return text(FileNotRegular, {file});
    case Kind::NotReadable:
        return text(FileNotReadable, {file});
    case Kind::CannotOpen:
        return text(FileCannotOpen, {file, outcome.file.systemError});
    case Kind::CannotRead:
        return text(FileCannotRead, {file, outcome.file.systemError});
    case Kind::TooLarge:
        // The size goes in as plain decimal digits, without grouping for the user's language.
        return text(FileTooLarge, {file, std::to_string(outcome.file.size)});
    case Kind::Empty:
        return text(FileEmpty, {file});
    }
    return text(NoFile);
}

// Advice for a command line user whose port does not exist. On Linux the shape of the name
// decides: "/dev/ttyACM0" may have been taken away, "ttyACM0" is a bare name found nowhere, and
// "./ttyACM0" is a path to check.
WordsText notFoundAdvice(const std::string &path, WordsPlatform platform)
{
    if (platform != WordsPlatform::Linux)
        return text(NotThere, {path});
    // Only the system's own devices come and go with what takes ports away; any other name is one that
    // is not there at all.
    if (path.rfind("/dev/", 0) == 0)
        return text(GoneLinux, {path});
    // Comes after the test for /dev/, so a name with a slash that gets past this line is a path
    // elsewhere.
    if (path.find('/') == std::string::npos)
        return text(NoSuchName, {path});
    return text(NoSuchPath, {path});
}

// Chooses the next step for a port that did not open. The path is the one that was opened, not the
// listed name, so Windows users may see the longer form with its prefix. READER matters only for a
// missing port and for one that is not serial: window users are not sent to a command there.
WordsText portAdvice(const UploadOutcome &outcome, WordsPlatform platform, WordsReader reader)
{
    using Kind = PortOpenProblem::Kind;
    const std::string &path = outcome.port.path;
    switch (outcome.portProblem.kind) {
    case Kind::PermissionDenied:
        // Windows refuses a port that another program has open as "access denied".
        return text(platform == WordsPlatform::Linux     ? PermissionLinux
                    : platform == WordsPlatform::Windows ? PermissionWindows
                                                         : PermissionOther,
                    {path});
    case Kind::Busy:
        // Known holders win over the platform: the general texts only guess at likely programs.
        if (!outcome.portProblem.holders.empty())
            return text(BusyHeldBy, {path, outcome.portProblem.holders});
        return text(platform == WordsPlatform::Linux     ? BusyLinux
                    : platform == WordsPlatform::Windows ? BusyWindows
                                                         : BusyOther,
                    {path});
    case Kind::NotFound:
        // The window names no port itself: one it took from the listing went away as it was opened.
        if (reader == WordsReader::Window)
            return text(platform == WordsPlatform::Linux ? TakenAwayLinux : Reconnect);
        return notFoundAdvice(path, platform);
    case Kind::NotSerialPort:
        if (reader == WordsReader::Window)
            return text(Reconnect);
        // Reached only for the command line, where the user can name another port.
        return text(NotSerial, {path});
    case Kind::None:
    case Kind::Other:
        break;
    }
    // Without a known kind there is no specific advice; the system's own words are already in the
    // reason that failureWords() set.
    return text(Reconnect);
}

} // namespace

// Starts from empty words and fills what fits the outcome. Only device failures get details, and
// only port and device failures depend on PLATFORM. The outcome's kind decides which of its parts
// is read, so it must match the part that was filled in.
FailureWords failureWords(const UploadOutcome &outcome, WordsPlatform platform, WordsReader reader)
{
    FailureWords words;
    switch (outcome.kind) {
    case UploadOutcome::Kind::Succeeded:
        // A success leaves every text empty, and englishSummary() then gives an empty line.
        break;
    case UploadOutcome::Kind::FileUnusable:
        words.step = text(StepReadFile);
        words.reason = fileReason(outcome);
        words.nextStep = text(ChooseFileAgain);
        break;
    case UploadOutcome::Kind::PortUnusable:
        words.step = text(StepOpenPort);
        words.reason = text(PortCannotOpen, {outcome.port.path, outcome.portProblem.systemError});
        words.nextStep = portAdvice(outcome, platform, reader);
        break;
    case UploadOutcome::Kind::DeviceFailed:
        deviceWords(outcome, platform, &words);
        break;
    case UploadOutcome::Kind::Aborted:
        // Stays without a step and a next step: the wait was ended on purpose, so there is nothing
        // to put right.
        words.reason = text(Cancelled);
        break;
    }
    return words;
}

// Copies TEXT character by character and swaps in a value where a % is followed by a digit from 1
// to 9 that has a value. With the values 17 and 64, "block %1 of %2" becomes "block 17 of 64". A
// placeholder without a value, %0 and a lone % are copied unchanged. Only one digit is read, so
// "%12" is the first value followed by a 2.
std::string fillArgs(const std::string &text, const std::vector<std::string> &args)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The zero stands in after the last character, so a % at the very end matches no digit.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // The range test must come before the subtraction: for a character below '1' the
        // difference would be negative and turn into a huge index.
        if (text[i] == '%' && next >= '1' && next <= '9' && std::size_t(next - '1') < args.size()) {
            out += args[std::size_t(next - '1')];
            // Steps over the digit, which the loop would otherwise copy after the value.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string english(const WordsText &text)
{
    // The test is needed because an empty text has a null source, from which no std::string may be
    // built.
    return text.empty() ? std::string() : fillArgs(text.source, text.args);
}

// Joins step, reason and details. A block failure after 2000 ms of silence and 3 attempts reads
// "writing block 17 of 64: The flight controller stopped answering. No reply came within 2 s. 3
// attempts were made."
std::string englishSummary(const FailureWords &words)
{
    std::string line = english(words.step);
    // The colon depends on the step, so a cancelled wait gives its reason alone.
    if (!line.empty())
        line += ": ";
    line += english(words.reason);
    for (const WordsText &detail : words.details)
        line += ' ' + english(detail);
    return line;
}

// The list is built while the program starts, so it must not be asked for from the initializer of
// a global in another source file, which may run earlier.
const std::vector<const char *> &failureWordsSources()
{
    return AllSources;
}
