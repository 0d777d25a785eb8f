#pragma once

#include "portresults.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class ProgressBlock;
class WorkerRun;

// vpod-upload --all: one worker per flight controller, all at once, each on its own port, so that one
// device's failure or unplugging leaves the others alone. Ends with a table of the results.
class MultiUploadSession : public QObject
{
    Q_OBJECT
public:
    explicit MultiUploadSession(ProgressBlock *display, QObject *parent = nullptr);
    ~MultiUploadSession() override;

    // Named ports, or when there are none the system's flight controller ports: those present now and,
    // for a waitMs above 0, those that appear within it. Each port is written once.
    void start(const QString &file, const QStringList &ports, int waitMs);

public slots:
    // Ctrl-C. Stops taking new ports; uploads cannot be stopped, so while any runs the first interrupt
    // only warns and the second gives up on them.
    void interrupt();
    // SIGTERM or SIGHUP: the process ends now, with the status 128 + the signal's number, giving up on
    // the uploads that run. Once every outcome is known they stand.
    void terminate(int signalNumber);

signals:
    // workersRunning: uploads are still writing and cannot be waited for; the process has to end
    // without the usual clean-up.
    void finished(int exitCode, bool workersRunning);

private:
    struct Upload
    {
        QString port;
        WorkerRun *run = nullptr;
        QElapsedTimer clock;
        bool concluded = false;
        PortResult result;
    };

    void scan();
    void startUpload(const QString &port);
    void onConcluded(Upload *upload, bool success);
    void onWaitExpired();
    void stopWatching();
    int runningCount() const;
    bool threadsDone() const;
    void abandonRunning();
    QList<PortResult> results() const;
    void finishWhenDone();
    void conclude(int exitCode, bool workersRunning);

    ProgressBlock *m_display;
    QString m_file;
    int m_waitMs = -1;
    QTimer m_scanTimer;
    QTimer m_waitTimer;
    bool m_watching = false;
    std::vector<std::unique_ptr<Upload>> m_uploads;
    QSet<QString> m_taken; // ports as the system knows them, so that a second name for one is no new port
    bool m_warnedAboutUploads = false;
    bool m_done = false;
};
