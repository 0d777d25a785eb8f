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
    bool all = false;  // every flight controller at once
    QStringList ports; // with --all: these ports, in place of the system's qualifying ones
    bool verbose = false;
    bool quiet = false;
    QString error; // why the command line is invalid
    QString helpText;

    // The arguments as the process got them, the program name first.
    static CommandLine parse(const QStringList &arguments);
    static QString versionText();
};
