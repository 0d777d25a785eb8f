#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

// Which port that comes back to a station is the drone just written, its new firmware starting on USB,
// and which is the next drone: the station writes the next drone and holds back only the drone it can
// tell is the one just written. That is a port that comes back within the settle time with the USB
// serial number of a drone written successfully through it (by its name, or the same device by another
// name). A drone without a serial number cannot be told apart: it is the next drone.
//
// This trusts serial numbers to be unique, which bootloaders with a fixed serial string break. Once
// this station has written one serial number twice, it knows they are not, and holds back nothing more.
// Times are a monotonic clock's milliseconds, given by the caller.
class SettleRule
{
public:
    explicit SettleRule(int settleMs) : m_settleMs(settleMs) {}

    // A drone was written successfully through the port key (identity: its device, whatever the name),
    // under serialNumber. False when that serial number had been written by this station before: serial
    // numbers are not unique here, and from now on nothing is held back.
    bool written(const QString &key, const QString &identity, const QString &serialNumber, qint64 nowMs);

    // Whether the port present now is to be held back as the drone just written through it; the
    // milliseconds since that upload ended go to *sinceMs.
    bool holdsBack(const QString &key, const QString &identity, const QString &serialNumber, qint64 nowMs,
                   qint64 *sinceMs = nullptr) const;

    bool serialsUnique() const { return m_serialsUnique; }
    int settleMs() const { return m_settleMs; }

private:
    struct Written
    {
        QString key;
        QString identity;
        qint64 atMs = 0;
    };
    int m_settleMs;
    bool m_serialsUnique = true;
    QHash<QString, Written> m_written; // the latest upload of each serial number
};
