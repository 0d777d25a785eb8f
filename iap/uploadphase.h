#pragma once

#include <QMetaType>
#include <QString>

// Where a run stands, for a front end to tell its user while it goes on. How it ended is not a phase:
// that is the run's outcome.
struct UploadPhase
{
    enum class Step
    {
        WaitingForDevice,
        PortFound,   // port: the port as the system names it
        Erasing,     // the clear flag was acknowledged and the erase asked for
        Writing,     // blocksWritten of blocks acknowledged
        StartingApp, // the jump into the new firmware is being handed over
    };

    Step step = Step::WaitingForDevice;
    QString port;
    int blocksWritten = 0;
    int blocks = 0;

    // Built again from the parts that a queued signal carries across threads: a type of the program's
    // own would be copied there by code that the thread sanitizer sees, unlike Qt's for ints and strings.
    static UploadPhase fromParts(int step, int blocksWritten, int blocks, const QString &port)
    {
        UploadPhase phase;
        phase.step = Step(step);
        phase.blocksWritten = blocksWritten;
        phase.blocks = blocks;
        phase.port = port;
        return phase;
    }

    bool operator==(const UploadPhase &other) const
    {
        return step == other.step && port == other.port && blocksWritten == other.blocksWritten &&
               blocks == other.blocks;
    }
};
Q_DECLARE_METATYPE(UploadPhase)
