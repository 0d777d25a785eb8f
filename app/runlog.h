#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QFile;
class QLockFile;

// Keeps the diagnostic lines of the window's runs in files of their own, so that a user without a
// terminal can still hand them in. Each run gets a new file named after its start, this process and
// the run ("run-20261217-211502-4242-1.log"): a first line tells the program's version and the system,
// the last one the outcome. Every window writes only its own files, and while a window may still show
// its last run's file (in the details of a failure) a lock file beside it keeps other windows from
// removing it; beyond that the newest files are kept, older ones go, a crashed window's too.
//
// Lines are not written one by one: the message handler only stamps a line and queues it, and a thread
// of the log's own writes what has queued at least every FlushInterval, and at once when a run ends, when
// the window closes, before a forced exit and after a warning. Qt's own output (standard error, or the
// debugger on Windows) gets every line too, from that thread, in the order the lines came. A crash
// loses what has queued since the last write: up to one interval's lines.
class RunLog
{
public:
    // Runs are kept by count and by age: the newest DefaultKeptRuns, as long as they are not older than
    // DefaultKeptDays. Enough to find the file that the details of a failure name a while later, and
    // bounded for a workshop that updates drones all day.
    static constexpr int DefaultKeptRuns = 50;
    static constexpr int DefaultKeptDays = 30;
    static constexpr std::chrono::milliseconds FlushInterval{1000};

    explicit RunLog(const QString &folder, int keptRuns = DefaultKeptRuns,
                    std::chrono::milliseconds flushInterval = FlushInterval, int keptDays = DefaultKeptDays);
    // Writes what has queued and puts the previous message handler back.
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // The folder of the user's application data that the window's log goes to.
    static QString standardFolder();

    // Where the lines of a category go: by default to both the run's file and the diagnostic output (Qt's
    // own, or the handler that was there before). A category whose lines are too many for a file that
    // a user hands in (one per reply byte) goes to the output only; its summary (one line per exchange)
    // may go to the file only. Set before the category's first line comes.
    enum class Route
    {
        Both,
        FileOnly,
        OutputOnly
    };
    void setRoute(const char *category, Route route);

    // Makes this log the one that receives every debug message of the process, and the one that
    // the window reaches; the previous receiver still gets every message. Undone when the log is
    // destroyed.
    void install();
    // The installed log, if any.
    static RunLog *installed();

    // Opens a new file for a run: the line about the program and the system, the lines that came since
    // the last run ended (choosing the file, pressing Auto Update), then the header. False when the
    // folder or the file cannot be written; the run then goes unlogged.
    bool beginRun(const QString &header);
    // Writes the run's last line and everything queued before it. Lines that come after it wait for the
    // next run (a bounded number of them).
    void endRun(const QString &outcome);
    // Writes everything queued, now.
    void flush();

    // The file of this log's latest run; empty before the first.
    QString currentFile() const;
    QString folder() const { return m_folder; }

    // "vpod-uploader 1.0.0; Debian GNU/Linux 12 (bookworm), linux 6.1.0, x86_64; Qt 5.15.8; ..."
    static QString aboutThisProgram();

private:
    // A category as interned: its name and where its lines go.
    struct Category
    {
        QByteArray name;
        Route route;
    };
    // A line as it waits in the queue: this header, then the characters of its text. Held as bytes in
    // one buffer, so that a line costs the thread that writes the firmware two copies and no allocation,
    // and no memory of that thread is freed in another.
    struct QueuedLine
    {
        qint64 msecsSinceEpoch;
        // Interned, so that it outlives the message.
        const Category *category;
        int type;
        int length; // in characters
    };
    static_assert(sizeof(QueuedLine) % sizeof(QChar) == 0, "a header keeps the characters after it aligned");
    // A line kept for the next run's file.
    struct KeptLine
    {
        QueuedLine header;
        QString text;
    };

    static void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);
    void take(QtMsgType type, const char *category, const QString &text);
    void drain();
    void drainLocked();
    void writeOwnLine(const QString &line);
    // One line of the file; no category for the log's own lines.
    void appendFormatted(qint64 msecsSinceEpoch, const Category *category, const QString &text,
                         QByteArray *out);
    void pruneOldRuns();
    void flusherLoop();

    const QString m_folder;
    const int m_keptRuns;
    const int m_keptDays;
    const std::chrono::milliseconds m_flushInterval;

    // Taken by every message for the time of one push: guards the queue, the category names and the
    // flusher's stop flag.
    std::mutex m_queueLock;
    QByteArray m_queue;
    size_t m_queuedLines = 0;
    std::deque<Category> m_categoryNames;
    std::vector<std::pair<const char *, Category *>> m_categories;
    std::vector<std::pair<QByteArray, Route>> m_routes;
    std::condition_variable m_wake;
    bool m_stop = false;

    // Taken while what has queued is written: everything below, and the order of the writes.
    mutable std::mutex m_writeLock;
    QByteArray m_writing;
    std::deque<KeptLine> m_sinceLastRun;
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<QLockFile> m_fileLock;
    QString m_currentFile;
    qint64 m_stampSecond = -1;
    QByteArray m_stampPrefix;

    bool m_installed = false;
    std::thread m_flusher;
};
