/*
 * Builds the stable code of an outcome from its enum values. outcomeCode() looks at the outcome's
 * kind first and then at the one part that belongs to it, which a helper turns into a fixed word.
 * The words are spelled out apart from the enumerators, so renaming or reordering those leaves
 * stored codes as they are.
 */
#include "uploadoutcome.h"

namespace {

// These names are stored in records and databases and grouped by: they never change once given.
const char *stepCode(UploadFailure::Step step)
{
    // No default label: a compiler that checks enum switches then reports a step that has no name
    // yet.
    switch (step) {
    case UploadFailure::Step::None:
        return "none";
    case UploadFailure::Step::ClearFlag:
        return "clear_flag";
    case UploadFailure::Step::Erase:
        return "erase";
    case UploadFailure::Step::Announce:
        // Differs from the enumerator's name and must stay so, because stored codes contain it.
        return "block_count";
    case UploadFailure::Step::Block:
        return "block";
    case UploadFailure::Step::Jump:
        return "jump";
    }
    // For a value outside the enum, so that a code still comes out.
    return "none";
}

const char *causeCode(UploadFailure::Cause cause)
{
    switch (cause) {
    case UploadFailure::Cause::None:
        return "none";
    case UploadFailure::Cause::NoReply:
        return "no_reply";
    case UploadFailure::Cause::WrongReply:
        return "wrong_reply";
    case UploadFailure::Cause::OutOfStep:
        return "out_of_step";
    case UploadFailure::Cause::LinkLost:
        return "link_lost";
    case UploadFailure::Cause::NotHandedOver:
        return "not_handed_over";
    }
    return "none";
}

const char *fileCode(FirmwareFileProblem::Kind kind)
{
    switch (kind) {
    case FirmwareFileProblem::Kind::None:
        return "none";
    case FirmwareFileProblem::Kind::NoName:
        return "no_name";
    case FirmwareFileProblem::Kind::Missing:
        return "missing";
    case FirmwareFileProblem::Kind::Folder:
        return "folder";
    case FirmwareFileProblem::Kind::NotRegular:
        return "not_regular";
    case FirmwareFileProblem::Kind::NotReadable:
        return "not_readable";
    case FirmwareFileProblem::Kind::CannotOpen:
        return "cannot_open";
    case FirmwareFileProblem::Kind::CannotRead:
        return "cannot_read";
    case FirmwareFileProblem::Kind::TooLarge:
        return "too_large";
    case FirmwareFileProblem::Kind::Empty:
        return "empty";
    }
    return "none";
}

const char *portCode(PortOpenProblem::Kind kind)
{
    switch (kind) {
    case PortOpenProblem::Kind::None:
        return "none";
    case PortOpenProblem::Kind::NotFound:
        return "not_found";
    case PortOpenProblem::Kind::PermissionDenied:
        return "permission_denied";
    case PortOpenProblem::Kind::Busy:
        return "busy";
    case PortOpenProblem::Kind::NotSerialPort:
        return "not_serial_port";
    case PortOpenProblem::Kind::Other:
        return "other";
    }
    return "none";
}

} // namespace

// A wrong reply to the block count gives "block_count.wrong_reply", a missing port
// "port.not_found".
std::string outcomeCode(const UploadOutcome &outcome)
{
    switch (outcome.kind) {
    case UploadOutcome::Kind::Succeeded:
        return "ok";
    case UploadOutcome::Kind::Aborted:
        return "abandoned";
    case UploadOutcome::Kind::FileUnusable:
        // The std::string is needed, since two plain character pointers cannot be added.
        return std::string("file.") + fileCode(outcome.file.kind);
    case UploadOutcome::Kind::PortUnusable:
        return std::string("port.") + portCode(outcome.portProblem.kind);
    case UploadOutcome::Kind::DeviceFailed:
        // The step comes first, so codes sort by where the run stopped.
        return std::string(stepCode(outcome.failure.step)) + '.' + causeCode(outcome.failure.cause);
    }
    // A kind outside the enum is counted with the cancelled waits.
    return "abandoned";
}
