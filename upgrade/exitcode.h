#pragma once

#include "portresult.h"

#include <QList>
#include <QString>

// What vpod-upload's exit status tells a script.
namespace ExitCode {
constexpr int Success = 0;
constexpr int DeviceFailed = 1;  // the device did not complete the update
constexpr int Usage = 2;         // bad command line or unusable firmware file; nothing was sent
constexpr int NoDevice = 3;      // no flight controller appeared, or its port cannot be opened
constexpr int HungUp = 129;      // ended by SIGHUP (the terminal went away), 128 + its number
constexpr int Interrupted = 130; // stopped by Ctrl-C (SIGINT), as a shell reports it
constexpr int Terminated = 143;  // ended by SIGTERM (timeout, systemd, a CI runner), 128 + its number

// The status of a process ended by a signal, as a shell reports it.
constexpr int ofSignal(int signalNumber)
{
    return 128 + signalNumber;
}
// "SIGTERM", "SIGHUP", ... for messages.
QString signalName(int signalNumber);
} // namespace ExitCode

// The exit status of a run over several uploads: an abandoned upload makes it Interrupted; else an
// unusable file Usage; else a device that did not complete its update DeviceFailed; else no port at
// all, or a port that could not be opened, NoDevice; else Success.
int exitCodeOfResults(const QList<PortResult> &results);
