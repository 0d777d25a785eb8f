#pragma once

#include <QHash>
#include <QString>

#include <memory>

class PortLock;

// The ports a station of ours watches, claimed with a lock file of their own beside the ports' locks
// (LCK..vpod-station..NAME), so that a second station, in another terminal or process, leaves them alone:
// one with --port refuses to start on a port another station watches, and stations without --port each
// take only the ports no other one holds. A claim of a process that is gone counts for nothing. Where
// the system has no lock folder (Windows), every claim is granted: there a port is one program's anyway.
class StationClaims
{
public:
    StationClaims();
    ~StationClaims();

    // Claims the port at path (any of its names) for this station. False when another station holds it;
    // *holder then names its process (0 when it cannot be told).
    bool claim(const QString &path, qint64 *holder = nullptr);
    void release(const QString &path);
    void releaseAll() { m_claims.clear(); }

private:
    static QString claimPath(const QString &path);
    QHash<QString, std::shared_ptr<PortLock>> m_claims; // by the path claimed: the device may be gone
                                                        // when it is released
};
