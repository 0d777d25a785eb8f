#include "uploadsession.h"

#include "console.h"
#include "exitcode.h"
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
        QMetaObject::invokeMethod(
            this, [this, list] { onListing(list); }, Qt::QueuedConnection);
    });
    connect(&m_run, &WorkerRun::progressChanged, this, &UploadSession::onProgress);
    connect(&m_run, &WorkerRun::concluded, this, &UploadSession::onLoadFinished);
    connect(&m_run, &WorkerRun::threadFinished, this, &UploadSession::finishWhenDone);
    m_run.start(file, observed);

    if (waitMs >= 0)
        m_waitTimer.start(waitMs);
}

void UploadSession::onListing(const QList<PortInfo> &ports)
{
    if (m_state != State::Waiting)
        return;
    const PortInfo *target = chosenPort(ports, !m_port.isEmpty());
    if (!target) {
        if (!m_scanAnnounced && m_stopReason == StopReason::None)
            m_console->info(
                QStringLiteral("Waiting for the flight controller (a serial port whose name contains "
                               "\"STM\")... connect the drone's USB cable"));
        m_scanAnnounced = true;
        return;
    }

    m_waitTimer.stop();
    // The scan tests for a port before it looks at an abort, so a port found in the pass in which the
    // wait was stopped is written to all the same.
    if (m_stopReason != StopReason::None)
        m_console->error(
            QStringLiteral("the flight controller appeared as the wait was stopped; the upload goes on"));
    m_stopReason = StopReason::None;
    m_state = State::Uploading;
    if (m_port.isEmpty())
        m_console->info(QStringLiteral("Found the flight controller: %1").arg(target->friendlyName));
    m_console->info(QStringLiteral("Writing %1 through %2").arg(m_file, devicePath(*target)));
}

void UploadSession::onProgress(int percent)
{
    // The run reports 0 as it starts, before any port is known; the progress begins once the upload does.
    if (m_state == State::Uploading)
        m_console->progress(percent);
}

void UploadSession::onLoadFinished(bool success)
{
    m_state = State::Concluded;
    m_waitTimer.stop();
    if (success) {
        m_console->info(QStringLiteral("Done: the flight controller has the new firmware and starts it."));
        m_exitCode = ExitCode::Success;
    } else if (m_run.hasFailure()) {
        m_console->error(m_run.failure().message);
        if (!m_run.failure().advice.isEmpty())
            m_console->error(m_run.failure().advice);
        m_exitCode = exitCodeOfFailure();
    } else if (m_stopReason == StopReason::TimedOut) {
        m_console->error(
            QStringLiteral("no flight controller appeared within %1 s (no serial port whose name "
                           "contains \"STM\"); connect the drone's USB cable or name its port "
                           "with --port")
                .arg(m_waitMs / 1000.0));
        m_exitCode = ExitCode::NoDevice;
    } else if (m_stopReason == StopReason::Interrupted) {
        m_console->error(
            QStringLiteral("interrupted while waiting for the flight controller; nothing was sent"));
        m_exitCode = ExitCode::Interrupted;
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
        m_console->error(QStringLiteral("the update did not complete; reconnect the drone and try again"));
        return ExitCode::DeviceFailed;
    }
    return ExitCode::DeviceFailed;
}

void UploadSession::onWaitExpired()
{
    stopWaiting(StopReason::TimedOut);
}

void UploadSession::interrupt()
{
    switch (m_state) {
    case State::Waiting:
        if (m_stopReason == StopReason::Interrupted) {
            emit finished(ExitCode::Interrupted, true);
            return;
        }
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

void UploadSession::stopWaiting(StopReason reason)
{
    if (m_state != State::Waiting)
        return;
    m_stopReason = reason;
    m_waitTimer.stop();
    m_run.abort();
}

void UploadSession::finishWhenDone()
{
    // The worker's thread ends shortly after the outcome; waiting for it lets the process end cleanly.
    if (m_state == State::Concluded && m_run.threadDone())
        emit finished(m_exitCode, false);
}
