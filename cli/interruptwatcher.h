#pragma once

#include <QObject>

// Turns SIGINT (Ctrl-C and Ctrl-Break on Windows), SIGTERM and SIGHUP into signals of the event loop, so
// that they are handled like any other event instead of killing the process mid-upload. One instance per
// process.
class InterruptWatcher : public QObject
{
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    ~InterruptWatcher() override;

signals:
    // Ctrl-C: the user may still change their mind about a running upload.
    void interrupted();
    // SIGTERM (timeout, systemd, CI runners) or SIGHUP (the terminal went away): the process has to end.
    void terminated(int signalNumber);

private slots:
    void deliverPending();
};
