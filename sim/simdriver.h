#pragma once

#include "iapsession.h"
#include "simline.h"

#include <QByteArray>
#include <QList>

// What an upload by the protocol core reported.
struct CoreOutcome
{
    int status = 0;
    UploadFailure failure;
    QList<int> progress;
    int retries = 0; // Retry notes
};

// How runCore() hands the session its input and time.
struct CoreDriving
{
    int piece = 0;    // reply bytes in pieces of at most this many bytes; 0: as the device sent them
    qint64 napMs = 0; // a wait wakes after at most this long, whether or not anything came; 0: no limit
};

// Uploads `image` with the protocol core alone against the simulated line, as a driver that an event loop
// wakes does (a browser's read loop around the core): reply bytes reach the session the moment they are
// due, whether the session waits for them or not; the end of the line is told as it happens; a wait moves
// the clock on to the next thing due on the line or to the wait's deadline, whichever is first. No thread,
// no port, no Qt in between.
CoreOutcome runCore(const QByteArray &image, SimLine *line, VirtualClock *clock, const CoreDriving &how = {});
