#pragma once

#include "hmxfirmwareupgradeworker.h"

#include <QList>
#include <QString>

// How the upload through one port ended, for the table that closes a run of --all.
struct PortResult
{
    enum class Outcome
    {
        Succeeded,
        Failed,   // failure says why
        Abandoned // still running when the user gave up on it
    };

    QString port;
    Outcome outcome = Outcome::Failed;
    RunFailure failure{RunFailure::Kind::Device, QString()};
    double seconds = 0;
};

// The exit status of a run of --all: an abandoned upload makes it Interrupted; else an unusable file
// Usage; else a device that did not complete its update DeviceFailed; else no port at all, or a port
// that could not be opened, NoDevice; else Success.
int exitCodeOfResults(const QList<PortResult> &results);

// PORT, RESULT ("ok", or what went wrong) and TIME in seconds, in aligned columns under a heading.
QString formatResultTable(const QList<PortResult> &results);
