#pragma once

#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <memory>

class QFile;

// Keeps the diagnostic lines of the window's runs in files of their own, so that a user without a
// terminal can still hand them in: each run starts a new file and pushes the older ones down
// ("run.log", "run.1.log", ...), and the oldest beyond the kept count go. Lines keep going to the debug
// message channel as well; the log only listens in.
class RunLog
{
public:
    static constexpr int DefaultKeptRuns = 5;

    explicit RunLog(const QString &folder, int keptRuns = DefaultKeptRuns);
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // The folder of the user's application data that the window's log goes to.
    static QString standardFolder();

    // Makes this log the one that receives every debug message of the process, and the one that
    // beginRun() of the window reaches; the previous receiver still gets every message. Undone when
    // the log is destroyed.
    void install();
    // The installed log, if any.
    static RunLog *installed();

    // Rotates the files and opens a new one for a run, headed by the given line. False when the folder
    // or the file cannot be written; the run then goes unlogged.
    bool beginRun(const QString &header);
    // Appends one line to the current run's file; from any thread.
    void append(const QString &line);

    // The current run's file ("run.log" in the folder), whether or not a run has begun.
    QString currentFile() const;
    QString folder() const { return m_folder; }

private:
    QString fileOfRun(int age) const;
    static void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    QString m_folder;
    int m_keptRuns;
    QMutex m_lock;
    std::unique_ptr<QFile> m_file;
    bool m_installed = false;
};
