#pragma once

#include "simport.h"

#include <QList>
#include <QString>

// A device that gives its own answer on time except where the script says otherwise: at a request named
// as SimRequest::name() gives it ("clear", "block 2", ...), on an attempt (1 the first; 0 every attempt).
struct Deviation
{
    QString step;
    int attempt;
    SimResponse response;
};
using Script = QList<Deviation>;

inline SimOptions scripted(const Script &script)
{
    SimOptions options;
    options.policy = [script](const SimRequest &request) {
        const QString step = request.name();
        for (const Deviation &d : script) {
            if (d.step == step && (d.attempt == 0 || d.attempt == request.attempt))
                return d.response;
        }
        return SimResponse::onTime(request);
    };
    return options;
}

// Not taken: the device answers `bytes` delayMs after the request and changes nothing.
inline SimResponse refusedWith(const QByteArray &bytes, qint64 delayMs = 0)
{
    return SimResponse::custom(false, {SimResponse::atMs(delayMs, bytes)});
}

// Taken, with the acknowledgement delayMs after the request.
inline SimResponse ackAfter(qint64 delayMs)
{
    return SimResponse::custom(true, {SimResponse::atMs(delayMs, QByteArray("\x12\x10", 2))});
}
