#pragma once

#include "hmxfirmwareupgradeworker.h"

#include <QString>

// How the upload through one port ended.
struct PortResult
{
    enum class Outcome
    {
        Succeeded,
        Failed,   // failure says why
        Abandoned // still running when the user gave up on it
    };

    QString port;
    PortInfo portInfo; // as the system lists it, when the upload took it from a listing
    Outcome outcome = Outcome::Failed;
    RunFailure failure{RunFailure::Kind::Device, QString()};
    double seconds = 0;
};
