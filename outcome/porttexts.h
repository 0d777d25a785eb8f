#pragma once

// The port's own words for what went wrong, the same on every system (serial/ says them). They travel as
// plain English in an outcome (PortOpenProblem::systemError, UploadOutcome::linkError), which vpod-upload
// prints as they are; the window looks each up in the translation context PortTextsContext, so that its
// user reads them in their language. What the system itself says (strerror, FormatMessage) has no entry
// and stays as it is.
constexpr const char PortTextsContext[] = "PortTexts";

namespace porttexts {
constexpr const char Removed[] = "the device was removed or stopped answering";
constexpr const char Busy[] = "the port is busy (another program holds it)";
constexpr const char PermissionDenied[] = "permission denied";
constexpr const char NoSuchDevice[] = "no such device";
constexpr const char Closed[] = "the port is closed";
constexpr const char Ending[] = "the program is ending";
constexpr const char WriteStuck[] = "write error: the device did not take the bytes in time";
constexpr const char Unknown[] = "serial port error";
constexpr const char NotSerialPort[] = "not a serial port";

// Every one of them, each needing its translation.
constexpr const char *const All[] = {Removed, Busy,       PermissionDenied, NoSuchDevice, Closed,
                                     Ending,  WriteStuck, Unknown,          NotSerialPort};
} // namespace porttexts
