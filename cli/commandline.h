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

    Action action = Action::Invalid;
    QString file;
    QString port;      // empty: wait for the flight controller's port
    int waitMs = -1;   // negative: wait until interrupted; with --all: take no port that comes later
    bool all = false;     // every flight controller at once
    bool station = false; // every flight controller that is plugged in, until interrupted
    QStringList ports;    // with --all or --station: these ports, in place of the system's qualifying ones
    QString record;       // append a record of every upload to this file
    bool json = false;    // one JSON object per finished upload on stdout; the rest on stderr
    bool verbose = false;
    bool quiet = false;
    QString error; // why the command line is invalid
    QString helpText;

    // The arguments as the process got them, the program name first.
    static CommandLine parse(const QStringList &arguments);
    static QString versionText();
};
