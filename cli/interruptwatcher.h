#pragma once

#include <QObject>

// Turns SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) into a signal of the event loop, so
// that an interrupt is handled like any other event instead of killing the process mid-upload.
// One instance per process.
class InterruptWatcher : public QObject
{
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    ~InterruptWatcher() override;

signals:
    void interrupted();

private slots:
    void deliverPending();
};
