#pragma once

#include <QString>
#include <QStringList>

// What the user asked vpod-upload to do.
struct CommandLine
{
    enum class Action
    {
        Upload,
        ListPorts,
        Help,
        Version,
        Invalid
    };

    // A flight controller's application takes a second or two after the jump to come up on USB (more
    // when Windows first sets up its driver); the next drone takes longer than this to plug in, and only
    // the very drone just written, by its serial number, is ever held back.
    static constexpr int DefaultSettleMs = 5000;

    Action action = Action::Invalid;
    QString file;
    QString port;         // empty: wait for the flight controller's port
    int waitMs = -1;      // negative: wait until interrupted; with --all: take no port that comes later
    bool all = false;     // every flight controller at once
    bool station = false; // every flight controller that is plugged in, until interrupted
    QStringList ports;    // with --all or --station: these ports, in place of the system's qualifying ones
    // With --station: a drone that comes back this soon after its upload succeeded, with the same USB
    // serial number, is taken for its new application starting and held back; 0: no such wait.
    int settleMs = DefaultSettleMs;
    bool force = false;      // write to a named port although the port rule marks it as a debugger's
    QStringList records;     // append a record of every upload to this file and/or database
    QString stationId;       // the station's name in records; empty: the host name
    QString firmwareVersion; // the firmware's version, for the records
    bool json = false;       // one JSON object per finished upload on stdout; the rest on stderr
    bool verbose = false;
    bool quiet = false;
    QString error; // why the command line is invalid
    QString helpText;

    // The arguments as the process got them, the program name first.
    static CommandLine parse(const QStringList &arguments);
    static QString versionText();
};
