/*
 * Takes one firmware upload from the search for its port to the exit code. The worker's port
 * listings also reach onListing(), which moves the state from Waiting to Uploading once a port is
 * chosen; onLoadFinished() moves it to Concluded and settles the exit code. Stopping the wait is
 * only a request: m_stopReason keeps the reason, the run is told to abort, and the message follows
 * when it concludes. Normally finished() comes after both the outcome and the thread's end; a
 * repeated request or a signal during the upload emits it at once, with a worker possibly still
 * running.
 */
#include "uploadsession.h"

#include "console.h"
#include "exitcode.h"
#include "interruptwatcher.h"
#include "observedportsource.h"

UploadSession::UploadSession(Console *console, QObject *parent) : QObject(parent), m_console(console)
{
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &UploadSession::onWaitExpired);
}

void UploadSession::start(const QString &file, const QString &port, int waitMs)
{
    m_file = file;
    m_port = port;
    m_waitMs = waitMs;

    std::shared_ptr<PortSource> ports;
    if (port.isEmpty())
        ports = std::make_shared<SystemPortSource>();
    else
        ports = std::make_shared<FixedPortSource>(port);

    // The listener runs in the worker thread; the session's state belongs to this one.
    auto observed = std::make_shared<ObservedPortSource>(ports, [this](const QList<PortInfo> &list) {
        // The list is captured by value, because the call runs later in the session's thread.
        QMetaObject::invokeMethod(
            this, [this, list] { onListing(list); }, Qt::QueuedConnection);
    });
    connect(&m_run, &WorkerRun::progressChanged, this, &UploadSession::onProgress);
    connect(&m_run, &WorkerRun::concluded, this, &UploadSession::onLoadFinished);
    connect(&m_run, &WorkerRun::threadFinished, this, &UploadSession::finishWhenDone);
    m_run.start(file, observed);

    // A negative waitMs starts no timer, so the wait has no limit. With 0 the timer fires as soon
    // as the event loop runs, perhaps before the first listing; onWaitExpired() allows for that.
    if (waitMs >= 0)
        m_waitTimer.start(waitMs);
}

void UploadSession::onListing(const QList<PortInfo> &ports)
{
    // Listings are queued, so some may still arrive after a port was chosen or the run concluded.
    if (m_state != State::Waiting)
        return;
    m_portsSeen = true;
    const PortInfo *target = chosenPort(ports, !m_port.isEmpty());
    if (!target) {
        // The time ran out before this listing came; now that one look has found nothing, the wait
        // ends.
        if (m_waitExpired) {
            stopWaiting(StopReason::TimedOut);
            return;
        }
        // Announced once at most, and not when the wait is already being stopped.
        if (!m_scanAnnounced && m_stopReason == StopReason::None)
            m_console->info(
                QStringLiteral("Waiting for the flight controller (a serial port whose name contains "
                               "\"STM\")... connect the drone's USB cable"));
        m_scanAnnounced = true;
        return;
    }

    m_waitTimer.stop();
    m_devicePath = devicePath(*target);
    // The scan tests for a port before it looks at an abort, so a port found in the pass in which the
    // wait was stopped is written to all the same; a wait that ran out simply found it in time.
    const StopReason stopped = m_stopReason;
    // Cleared so that onLoadFinished() does not report this upload as a wait that was stopped.
    m_stopReason = StopReason::None;
    m_state = State::Uploading;
    if (stopped == StopReason::Terminated) {
        m_console->error(QStringLiteral("%1: ended by %2 as the upload began; the device stays in its "
                                        "bootloader")
                             .arg(m_devicePath, InterruptWatcher::signalName(m_signal)));
        // The signal asked for the process to end, so the upload that has just begun is not waited
        // for.
        emit finished(ExitCode::ofSignal(m_signal), true);
        return;
    }
    if (stopped == StopReason::Interrupted)
        m_console->error(
            QStringLiteral("the flight controller appeared as the wait was stopped; the upload goes on"));
    if (m_port.isEmpty())
        m_console->info(QStringLiteral("Found the flight controller: %1").arg(target->friendlyName));
    m_console->info(QStringLiteral("Writing %1 through %2").arg(m_file, m_devicePath));
}

void UploadSession::onProgress(int percent)
{
    // The run reports 0 as it starts, before any port is known; the progress begins once the upload does.
    if (m_state == State::Uploading) {
        // Kept for the message of terminate(), which says how far the upload had come.
        m_percent = percent;
        m_console->progress(percent);
    }
}

// The order of the tests matters: a failure recorded by the run comes before a stop reason, and
// the stop reason explains a run that ended with neither success nor failure.
void UploadSession::onLoadFinished(bool success)
{
    m_state = State::Concluded;
    m_waitTimer.stop();
    if (success) {
        m_console->info(QStringLiteral("Done: the flight controller has the new firmware and starts it."));
        m_exitCode = ExitCode::Success;
    } else if (m_run.hasFailure()) {
        m_console->error(m_run.failure().message);
        for (const QString &step : m_run.failure().whatToDo())
            m_console->error(step);
        m_exitCode = exitCodeOfFailure();
    } else if (m_stopReason == StopReason::TimedOut) {
        // Without a wait there was a single look, so the message suggests --wait; otherwise it
        // names the time, 2500 ms as "2.5 s".
        if (m_waitMs == 0)
            m_console->error(
                QStringLiteral("no flight controller present (no serial port whose name contains "
                               "\"STM\"); connect the drone's USB cable, give --wait SECONDS "
                               "to wait for it, or name its port with --port"));
        else
            m_console->error(QStringLiteral("no flight controller appeared within %1 s (no serial port whose "
                                            "name contains \"STM\"); connect the drone's USB cable or name "
                                            "its port with --port")
                                 .arg(m_waitMs / 1000.0));
        m_exitCode = ExitCode::NoDevice;
    } else if (m_stopReason != StopReason::None) {
        // Only Interrupted or Terminated is left here, and reportStoppedWait() tells them apart.
        m_exitCode = reportStoppedWait();
    } else {
        m_console->error(QStringLiteral("%1: the update failed for an unknown reason").arg(m_file));
        m_exitCode = ExitCode::DeviceFailed;
    }
    finishWhenDone();
}

int UploadSession::exitCodeOfFailure()
{
    switch (m_run.failure().kind) {
    case RunFailure::Kind::FileUnusable:
        return ExitCode::Usage;
    case RunFailure::Kind::PortUnusable:
        return ExitCode::NoDevice;
    case RunFailure::Kind::Device:
        return ExitCode::DeviceFailed;
    }
    return ExitCode::DeviceFailed;
}

void UploadSession::onWaitExpired()
{
    // The wait covers one look at the present ports at least: --wait 0 takes a port that is there.
    if (!m_portsSeen) {
        // Leaves the decision to onListing(), which ends the wait if the first listing has no
        // suitable port.
        m_waitExpired = true;
        return;
    }
    stopWaiting(StopReason::TimedOut);
}

// What Ctrl-C does depends on the state: it stops a wait, warns once about a running upload before
// giving up on it, and does nothing once the outcome is known.
void UploadSession::interrupt()
{
    switch (m_state) {
    case State::Waiting:
        // A second request does not wait for the scan to notice the first.
        if (m_stopReason == StopReason::Interrupted || m_stopReason == StopReason::Terminated) {
            emit finished(reportStoppedWait(), true);
            return;
        }
        // A wait that has timed out does not count as an earlier request: the reason becomes
        // Interrupted, and that is what gets reported.
        stopWaiting(StopReason::Interrupted);
        return;
    case State::Uploading:
        if (m_warnedAboutUpload) {
            m_console->error(QStringLiteral("upload abandoned; the device stays in its bootloader"));
            emit finished(ExitCode::Interrupted, true);
            return;
        }
        m_warnedAboutUpload = true;
        m_console->error(QStringLiteral("an upload is running; interrupting now leaves the device in its "
                                        "bootloader; press Ctrl-C again to quit"));
        return;
    case State::Concluded:
        return;
    }
}

void UploadSession::terminate(int signalNumber)
{
    switch (m_state) {
    case State::Waiting: {
        const bool stopping =
            m_stopReason == StopReason::Interrupted || m_stopReason == StopReason::Terminated;
        // Stored before anything is reported, since reportStoppedWait() and onListing() take the
        // signal's name and status from it.
        m_signal = signalNumber;
        // The scan ends within one of its passes; a second request does not wait for it.
        if (stopping) {
            // A signal that follows a Ctrl-C takes over, so the exit status is the signal's and
            // not Interrupted.
            m_stopReason = StopReason::Terminated;
            emit finished(reportStoppedWait(), true);
            return;
        }
        stopWaiting(StopReason::Terminated);
        return;
    }
    case State::Uploading:
        // Unlike Ctrl-C, a signal gives no warning first: the upload is given up at once.
        m_console->error(QStringLiteral("%1: upload ended by %2 at %3 %; the device stays in its bootloader; "
                                        "run the update again")
                             .arg(m_devicePath, InterruptWatcher::signalName(signalNumber))
                             .arg(m_percent));
        emit finished(ExitCode::ofSignal(signalNumber), true);
        return;
    case State::Concluded:
        return;
    }
}

// Prints why the wait ended and returns the matching exit code, both for a run that concluded
// after the stop and for a second request that does not wait for it.
int UploadSession::reportStoppedWait()
{
    if (m_stopReason == StopReason::Terminated) {
        m_console->error(
            QStringLiteral("ended by %1 while waiting for the flight controller; nothing was sent")
                .arg(InterruptWatcher::signalName(m_signal)));
        return ExitCode::ofSignal(m_signal);
    }
    m_console->error(QStringLiteral("interrupted while waiting for the flight controller; nothing was sent"));
    return ExitCode::Interrupted;
}

// Only asks the run to stop. The state stays Waiting until the run concludes, or until a listing
// with a port arrives first and the upload goes ahead.
void UploadSession::stopWaiting(StopReason reason)
{
    if (m_state != State::Waiting)
        return;
    m_stopReason = reason;
    m_waitTimer.stop();
    m_run.abort();
}

// Called for the outcome and for the thread's end, which may come in either order. Only here does
// finished() say that no worker is left running.
void UploadSession::finishWhenDone()
{
    // The worker's thread ends shortly after the outcome; waiting for it lets the process end cleanly.
    if (m_state == State::Concluded && m_run.threadDone())
        emit finished(m_exitCode, false);
}
