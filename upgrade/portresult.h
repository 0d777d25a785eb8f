#pragma once

#include "portinfo.h"
#include "uploadoutcome.h"
#include "uploadrecord.h"

#include <QString>

// How the upload through one port ended.
struct PortResult
{
    enum class Outcome
    {
        Succeeded,
        Failed,    // ended says why
        Abandoned, // still running when the user gave up on it
        HeldBack   // never written: a station took it for the drone just written (heldBackReason says why)
    };

    QString port;
    PortInfo portInfo; // as the system lists it, when the upload took it from a listing
    Outcome outcome = Outcome::Failed;
    UploadOutcome ended; // the worker's outcome, once it has come
    double seconds = 0;
    QString heldBackReason;
};

// The record of one finished (or abandoned, or held back) upload of a session: every front end keeps the
// same one. The firmware as named, with its size and SHA-256 (hex); the station's name (empty: the host)
// and the firmware's version as the user gave them; names are kept as messages show them.
UploadRecord recordOf(const PortResult &result, const QString &file, qint64 size, const QByteArray &sha256,
                      const QString &station = QString(), const QString &firmwareVersion = QString());
