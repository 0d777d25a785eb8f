#pragma once

#include "uploadfailure.h"

#include <cstdint>
#include <string>

// Why a firmware file cannot be used, as data: each front end says it in its own words and language.
struct FirmwareFileProblem
{
    enum class Kind
    {
        None,        // the file was read whole and holds at least one byte
        NoName,      // no file was named
        Missing,     // nothing of that name
        Folder,      // a folder
        NotRegular,  // a device, a pipe or a socket: reading it could block or never end
        NotReadable, // the user may not read it
        CannotOpen,  // opening it failed for another reason (systemError says which)
        CannotRead,  // reading it failed (systemError)
        TooLarge,    // larger than a byte array can hold (size)
        Empty
    };
    Kind kind = Kind::None;
    std::string systemError; // UTF-8
    std::int64_t size = 0;

    bool isNone() const { return kind == Kind::None; }
};

// Why the flight controller's port could not be opened, as data.
struct PortOpenProblem
{
    enum class Kind
    {
        None,
        NotFound,
        PermissionDenied,
        Busy,
        NotSerialPort,
        Other
    };
    Kind kind = Kind::None;
    std::string systemError; // what the system said, UTF-8
    // The programs that hold the port, as "name (pid N)" joined by ", "; empty where the system does not
    // tell.
    std::string holders;
};

// The port a run took, as the system listed it.
struct TakenPort
{
    std::string name;         // as listed ("ttyACM0", "COM5")
    std::string path;         // as opened ("/dev/ttyACM0", "\\.\COM5")
    std::string serialNumber; // the USB serial number; may be empty
    int vendorId = 0;         // 0: not a USB device, or unknown
    int productId = 0;
};

// Everything a front end learns about how one run ended, handed over once: plain data, so that the
// texts for it are made where the user's language is known, and a record can be kept without the
// worker's or the port's code.
struct UploadOutcome
{
    enum class Kind
    {
        Succeeded,
        FileUnusable, // the firmware file cannot be used; nothing was sent (file says why)
        PortUnusable, // the port cannot be opened; nothing was sent (portProblem says why)
        DeviceFailed, // the device did not complete the update (failure says where and why)
        Aborted       // the wait for the port was cancelled; nothing was sent
    };
    Kind kind = Kind::Aborted;

    std::string firmware; // the firmware file as the user named it, UTF-8
    FirmwareFileProblem file;
    PortOpenProblem portProblem;
    UploadFailure failure;
    // The port's own account of a line that failed (Cause::LinkLost, Cause::NotHandedOver); UTF-8.
    std::string linkError;

    bool portTaken = false;
    TakenPort port;
    // From the moment the port was taken to the end of the run; 0 when no port was taken.
    double seconds = 0;
    // When the upload really began (the port taken) and ended, on the system's clock as the worker's
    // thread saw them: milliseconds since 1970-01-01 UTC; 0 when unknown (startedMs: no port taken).
    std::int64_t startedMs = 0;
    std::int64_t endedMs = 0;

    bool succeeded() const { return kind == Kind::Succeeded; }
};

// A stable code for how a run ended, for a database to group by: "ok", "abandoned" (a wait cancelled),
// or where and why it stopped, as "step.cause": "block.no_reply", "erase.link_lost", "port.busy",
// "file.missing". Made from the data alone; the words for people are failureWords()'.
std::string outcomeCode(const UploadOutcome &outcome);
