#pragma once

#include "portinfo.h"
#include "portresult.h"
#include "uploadphase.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What an upload session tells its front end, and what the front end keeps of it: vpod-upload's
// console and the window each implement it in their own way.
class SessionView
{
public:
    virtual ~SessionView() = default;

    // The firmware every upload writes: its name as given, and the bytes read once for all.
    virtual void setFirmware(const QString &file, const QByteArray &image) = 0;

    virtual void info(const QString &text) = 0;
    virtual void error(const QString &text) = 0;
    virtual void uploadStarted(const QString &port) = 0;
    virtual void progress(const QString &port, int percent) = 0;
    // Where an upload stands, as the protocol core decides it; a console has its progress and needs no more.
    virtual void phase(const QString &port, const UploadPhase &phase)
    {
        Q_UNUSED(port);
        Q_UNUSED(phase);
    }
    // The ports listed now that the port rule does not take, whenever that list changes while the
    // session watches: a window names them and why; a console has them in its messages.
    virtual void portsNotTaken(const QList<PortInfo> &ports) { Q_UNUSED(ports); }
    // Shows the outcome and keeps what the front end keeps of it. False when that could not be kept (the
    // reason has been shown): the session then takes no more ports.
    virtual bool uploadEnded(const PortResult &result) = 0;
    // Uploads given up on as the session ends.
    virtual void uploadsAbandoned(const QList<PortResult> &results) = 0;
    // The last word, with every upload's result.
    virtual void close(const QList<PortResult> &results) = 0;
};
