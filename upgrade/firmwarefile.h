#pragma once

#include <QByteArray>
#include <QString>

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
    QString systemError;
    qint64 size = 0;

    bool isNone() const { return kind == Kind::None; }
};

// Reads the whole firmware file into *image, once: the bytes checked are the bytes that are sent.
FirmwareFileProblem readFirmware(const QString &filename, QByteArray *image);

// The problem in the command line's words ("... is empty"); empty for Kind::None.
QString describeInEnglish(const FirmwareFileProblem &problem, const QString &filename);
