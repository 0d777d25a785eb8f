#pragma once

#include "descriptorbudget.h"
#include "filestate.h"
#include "hmxfirmwareupgradeworker.h"
#include "portresult.h"
#include "portwatcher.h"
#include "settlerule.h"
#include "stationclaims.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class PortSource;
class SessionView;

// What a session is to do.
struct SessionPlan
{
    enum class Mode
    {
        One,    // the first flight controller's port, or the named one
        All,    // every flight controller present (and, with waitMs, those that appear), or the named ports
        Station // every flight controller that appears, once per plug-in, until interrupted
    };
    Mode mode = Mode::One;
    QString file;
    // The firmware's bytes when the front end has read and checked them already: these are written and
    // the file is not read again (empty: the session reads the file).
    QByteArray image;
    QStringList ports; // named ports, in place of the system's flight controller ports
    // Ports not to be taken while they stay plugged in (a drone written a moment ago, a port that another
    // program is writing), as a station holds a drone left plugged in: once such a port has gone,
    // whatever comes on it is the next drone.
    QStringList heldPorts;
    int waitMs = -1; // One: give up after it (negative: never); All: also take ports appearing within it
    // Station: a port that comes back this soon after a successful upload on it, with the same USB serial
    // number, is that drone's new application, not the next drone (0: no such wait).
    int settleMs = 0;
    // A named port that the port rule marks as a debugger's is written too (else it is refused).
    bool force = false;
};

// One session of vpod-upload over a set of ports that may grow: a worker per upload, each on its own
// port and thread, so that one device's failure or unplugging leaves the others alone. Decides which
// ports to write, follows every upload to its outcome, answers Ctrl-C and the ending signals, and turns
// the outcomes into an exit status. What the user sees and what is kept goes through the view.
class UploadSession : public QObject
{
    Q_OBJECT
public:
    // The ports come from that source (the system's listing in the program, a list of their own in
    // tests); only its flight controller ports are taken unless ports are named.
    UploadSession(SessionView *view, std::shared_ptr<PortSource> ports, QObject *parent = nullptr);
    ~UploadSession() override;

    void start(const SessionPlan &plan);

public slots:
    // Ctrl-C. Stops taking new ports; uploads cannot be stopped, so while any runs the first interrupt
    // only warns and the second gives up on them.
    void interrupt();
    // SIGTERM or SIGHUP: the process ends now, with the status 128 + the signal's number, giving up on
    // the uploads that run. Once every outcome is known they stand.
    void terminate(int signalNumber);
    // The front end goes away (a window closed during an upload): the uploads that run are given up at
    // once, without the warning of a first Ctrl-C.
    void abandon();

public:
    // Nothing is watched or waited for any more and every worker's thread has ended.
    bool ended() const { return m_done && threadsDone(); }

signals:
    // workersRunning: uploads are still writing and cannot be waited for; the process has to end
    // without the usual clean-up.
    void finished(int exitCode, bool workersRunning);

private:
    struct Upload
    {
        QString key;      // see portKey()
        QString identity; // see identityOf()
        QPointer<HmxFirmwareUpgradeWorker> worker;
        QElapsedTimer clock;     // from the moment the worker was given the port
        bool threadDone = false; // the worker's thread has ended: nothing of the run is left
        bool concluded = false;
        bool vanished = false; // the port left the listing while the upload ran
        bool waiting = false;  // taken, and waiting for open files to spare before it starts
        int percent = -1;
        PortResult result;
    };

    bool single() const { return m_plan.mode == SessionPlan::Mode::One; }
    void scan();
    // Whether the ports' changes are told (device events, or the source's own word), so that the timed
    // listing is only a safety net.
    bool changesAreTold() const;
    // Told that the ports may have changed: a look soon, and a second one a little later.
    void onPortsChanged();
    QList<PortInfo> presentPorts();
    // Ports the rule did not take at the last look, and why: told as they change once the session
    // watches, and named when it gives up for want of a flight controller.
    void noteNotTaken(const QList<PortInfo> &ports);
    void startTellingNotTaken();
    void tellNotTaken();
    // No flight controller was found, and none is waited for any more: exit status 3.
    void concludeNoneFound();
    // A named port that is a debugger's, refused without --force: the text that says so; empty otherwise.
    QString refusedAsDebugger(const PortInfo &port) const;
    QString portKey(const QString &path) const;
    // The device the path leads to, whichever of its names it is: one device is written once.
    QString identityOf(const QString &path) const;
    // A drone just written whose application comes up on USB again: shown, recorded and counted as held
    // back, then left alone while it stays plugged in.
    bool holdBack(const PortInfo &port, const QString &key, const QString &identity);
    // A station's claim on a port it is about to take; false when another station holds it.
    bool claimed(const PortInfo &port);
    // A station writes the bytes it read at its start; it says once when the file is no longer them.
    void watchFirmware();
    void startUpload(const PortInfo &port, const QString &identity);
    void launch(Upload *upload);
    // Uploads whose workers' threads have started and not yet ended.
    int launchedCount() const;
    // Whether another upload may start now, by the open files (see DescriptorBudget).
    bool roomForOneMore();
    // Starts the uploads that waited, as far as the open files allow.
    void launchWaiting();
    void onConcluded(Upload *upload, const UploadOutcome &ended);
    void onThreadFinished(Upload *upload);
    // An outcome could not be kept (the record): no more ports are taken.
    void stopForUnkeptRecord();
    static double secondsOf(const Upload &upload);
    bool anyUploadBegun() const;
    void onWaitExpired();
    void stopWatching();
    int runningCount() const;
    bool threadsDone() const;
    void abandonRunning();
    QList<PortResult> results() const;
    int exitCode() const;
    void finishWhenDone();
    void conclude(int exitCode, bool workersRunning);

    SessionView *m_view;
    std::shared_ptr<PortSource> m_ports;
    SessionPlan m_plan;
    QByteArray m_image;
    QTimer m_scanTimer; // every ScanIntervalMs, or SafetyNetScanMs when changes are told
    static constexpr int EventScanDelayMs = 30;
    static constexpr int EventRecheckMs = 600;
    QTimer m_eventScan;                        // a look soon after the ports' change was told
    QTimer m_eventRecheck;                     // and another one a little later
    std::unique_ptr<PortWatcher> m_portEvents; // while watching
    QTimer m_waitTimer;
    bool m_watching = false;
    bool m_listening = false; // to the source's own announcements
    std::vector<std::unique_ptr<Upload>> m_uploads;
    QList<Upload *> m_waiting; // taken, not started for want of open files (see DescriptorBudget)
    int m_uploadsAtOnce = 1;   // counted when the last upload had ended
    // Ports written to, or being written to, by key; in a station only while they stay plugged in (null:
    // the upload is over and forgotten).
    QHash<QString, Upload *> m_taken;
    // A station's taken ports: which plug-in of the device each was taken as (see plugIdentity()).
    QHash<QString, QString> m_plugOf;
    QList<PortResult> m_failures; // a station keeps only these
    // Which drone coming back is the one just written (a station's); times from m_sinceStart.
    SettleRule m_settle{0};
    QElapsedTimer m_sinceStart;
    FileState m_firmwareState; // of the firmware file when it was read
    bool m_toldFirmwareChanged = false;
    QStringList m_notTaken;
    QSet<QString> m_toldRefused; // named ports refused as a debugger's, told once
    StationClaims m_claims;      // a station's ports, kept from other stations
    QSet<QString> m_toldClaimed; // ports left to another station, told once
    bool m_tellingNotTaken = false;
    bool m_warnedAboutUploads = false;
    bool m_recordFailed = false;
    bool m_toldSerialsNotUnique = false;
    bool m_done = false;
};
