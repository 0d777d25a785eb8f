#include "runlog.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLockFile>
#include <QStandardPaths>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

QAtomicPointer<RunLog> installedLog;
// The handler that was there before the first log was installed: Qt's own unless a test put one in.
std::atomic<QtMessageHandler> previousHandler{nullptr};
// Set when that handler is Qt's own and writes to standard error, which the log then does itself, a
// queue's worth at a time: Qt's handler makes a system call and a flush for every line.
std::atomic_bool previousWritesStandardError{false};

// Past this many queued lines the flusher is woken before its interval is up, so that a burst (an
// upload writes four lines a block) is written in pieces of a bounded size.
constexpr size_t WakeAtQueued = 4096;
// The lines kept between two runs, for the next run's file; the oldest go first.
constexpr size_t KeptSinceLastRun = 200;

// Numbers the runs of this process, across logs, so that no two files of one process share a name.
std::atomic_int runsOfThisProcess{0};

// Set in a thread while it writes the queue, so that a fatal message raised from there does not wait
// for itself.
thread_local bool writingQueue = false;

// Whether the handler is Qt's own, where that writes to standard error; on Windows it may go to the
// debugger instead.
bool isQtsOwnOnStandardError(QtMessageHandler handler)
{
#ifdef Q_OS_WIN
    Q_UNUSED(handler)
    return false;
#else
    // With no handler installed Qt hands back its own: asking while none is installed shows which it is.
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    return qInstallMessageHandler(current) == handler;
#endif
}

// Whether the text is ASCII; if so, and out is given, appends it there (as it reads in UTF-8 and in
// any local encoding) without a converted copy.
bool appendIfAscii(const QString &text, QByteArray *out)
{
    const QChar *chars = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        if (chars[i].unicode() >= 0x80)
            return false;
    }
    if (out) {
        const int at = out->size();
        out->resize(at + size);
        char *to = out->data() + at;
        for (int i = 0; i < size; ++i)
            to[i] = char(chars[i].unicode());
    }
    return true;
}

QString utcOffset(const QDateTime &time)
{
    const int minutes = time.offsetFromUtc() / 60;
    return QStringLiteral("UTC%1%2:%3")
        .arg(minutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(qAbs(minutes) / 60, 2, 10, QLatin1Char('0'))
        .arg(qAbs(minutes) % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

RunLog::RunLog(const QString &folder, int keptRuns, std::chrono::milliseconds flushInterval, int keptDays)
    : m_folder(folder), m_keptRuns(qMax(1, keptRuns)), m_keptDays(qMax(1, keptDays)),
      m_flushInterval(flushInterval)
{
    m_flusher = std::thread([this] { flusherLoop(); });
}

RunLog::~RunLog()
{
    if (m_installed && installedLog.testAndSetOrdered(this, nullptr))
        qInstallMessageHandler(previousHandler.load());
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_stop = true;
    }
    m_wake.notify_one();
    m_flusher.join();
    drain();
}

QString RunLog::standardFolder()
{
    // AppDataLocation is named after the organisation and application, on Linux and on Windows alike.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logs");
}

void RunLog::install()
{
    const QtMessageHandler before = qInstallMessageHandler(&RunLog::handleMessage);
    if (before != &RunLog::handleMessage) {
        previousHandler.store(before);
        previousWritesStandardError.store(isQtsOwnOnStandardError(before));
    }
    installedLog.storeRelease(this);
    m_installed = true;
}

RunLog *RunLog::installed()
{
    return installedLog.loadAcquire();
}

QString RunLog::aboutThisProgram()
{
    return QStringLiteral("vpod-uploader %1; %2, %3 %4, %5; Qt %6 (built with %7); locale %8, %9")
        .arg(QStringLiteral(VPOD_VERSION), QSysInfo::prettyProductName(), QSysInfo::kernelType(),
             QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture(), QString::fromLatin1(qVersion()),
             QStringLiteral(QT_VERSION_STR), QLocale::system().name(),
             utcOffset(QDateTime::currentDateTime()));
}

QString RunLog::currentFile() const
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    return m_currentFile;
}

void RunLog::handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    RunLog *log = installedLog.loadAcquire();
    const QtMessageHandler previous = previousHandler.load();
    if (!log) {
        if (previous)
            previous(type, context, message);
        return;
    }
    log->take(type, context.category ? context.category : "default", message);
    if (type == QtDebugMsg || type == QtInfoMsg || writingQueue)
        return;
    // A warning may be what comes before the end (QT_FATAL_WARNINGS ends the process right after it),
    // and a fatal message ends it in the handler that follows: what came before is written now.
    log->drain();
    if (type == QtFatalMsg && previous)
        previous(type, context, message);
}

void RunLog::setRoute(const char *category, Route route)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    const auto known = std::find_if(m_routes.begin(), m_routes.end(),
                                    [category](const auto &r) { return r.first == category; });
    if (known != m_routes.end())
        known->second = route;
    else
        m_routes.emplace_back(category, route);
}

void RunLog::take(QtMsgType type, const char *category, const QString &text)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        const Category *interned = nullptr;
        for (const auto &known : m_categories) {
            if (known.first == category || std::strcmp(known.second->name.constData(), category) == 0) {
                interned = known.second;
                break;
            }
        }
        if (!interned) {
            Route route = Route::Both;
            for (const auto &r : m_routes) {
                if (r.first == category)
                    route = r.second;
            }
            m_categoryNames.push_back(Category{QByteArray(category), route});
            m_categories.emplace_back(category, &m_categoryNames.back());
            interned = &m_categoryNames.back();
        }
        const QueuedLine header{now, interned, int(type), text.size()};
        m_queue.append(reinterpret_cast<const char *>(&header), int(sizeof header));
        // As it is: its conversion is left to the writing thread.
        m_queue.append(reinterpret_cast<const char *>(text.constData()), text.size() * int(sizeof(QChar)));
        wake = ++m_queuedLines == WakeAtQueued;
    }
    if (wake)
        m_wake.notify_one();
}

void RunLog::flusherLoop()
{
    std::unique_lock<std::mutex> lock(m_queueLock);
    while (!m_stop) {
        m_wake.wait_for(lock, m_flushInterval, [this] { return m_stop || m_queuedLines >= WakeAtQueued; });
        lock.unlock();
        drain();
        lock.lock();
    }
}

void RunLog::flush()
{
    drain();
}

void RunLog::drain()
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    drainLocked();
}

void RunLog::drainLocked()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // The queue takes the emptied buffer of the last write, with its room.
        m_queue.swap(m_writing);
        m_queuedLines = 0;
    }
    if (m_writing.isEmpty())
        return;
    writingQueue = true;
    const auto forEachLine = [this](const auto &use) {
        for (int at = 0; at < m_writing.size();) {
            QueuedLine header;
            std::memcpy(&header, m_writing.constData() + at, sizeof header);
            at += int(sizeof header);
            // Whole headers and characters only, so the characters are as aligned as the buffer.
            use(header, QString::fromRawData(reinterpret_cast<const QChar *>(m_writing.constData() + at),
                                             header.length));
            at += header.length * int(sizeof(QChar));
        }
    };
    if (m_file) {
        QByteArray out;
        out.reserve(m_writing.size() * 2);
        forEachLine([&](const QueuedLine &line, const QString &text) {
            if (line.category->route != Route::OutputOnly)
                appendFormatted(line.msecsSinceEpoch, line.category, text, &out);
        });
        m_file->write(out);
        m_file->flush();
    } else {
        forEachLine([this](const QueuedLine &line, const QString &text) {
            if (line.category->route != Route::OutputOnly)
                m_sinceLastRun.push_back(KeptLine{line, QString(text.constData(), text.size())});
        });
        while (m_sinceLastRun.size() > KeptSinceLastRun)
            m_sinceLastRun.pop_front();
    }
    // Qt's own output, in order and from here: a line to standard error costs a system call, which the
    // thread that writes the firmware should not wait for. File and function are not kept (release
    // builds have none).
    if (previousWritesStandardError.load()) {
        QByteArray out;
        out.reserve(m_writing.size());
        // Without a pattern of the user's, Qt words a line as its category (none for "default"), ": "
        // and the text; a text in ASCII is then the same in every encoding, and is copied as it is.
        const bool defaultPattern = !qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
        forEachLine([&out, defaultPattern](const QueuedLine &line, const QString &text) {
            if (line.type == QtFatalMsg || line.category->route == Route::FileOnly)
                return;
            if (defaultPattern && appendIfAscii(text, nullptr)) {
                if (line.category->name != "default") {
                    out.append(line.category->name);
                    out.append(": ");
                }
                appendIfAscii(text, &out);
                out.append('\n');
                return;
            }
            // As Qt's own handler words it (QT_MESSAGE_PATTERN), in the same encoding.
            const QString shown = qFormatLogMessage(
                QtMsgType(line.type),
                QMessageLogContext(nullptr, 0, nullptr, line.category->name.constData()), text);
            if (shown.isNull())
                return;
            out.append(shown.toLocal8Bit());
            out.append('\n');
        });
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
    } else if (const QtMessageHandler previous = previousHandler.load()) {
        forEachLine([previous](const QueuedLine &line, const QString &text) {
            if (line.type != QtFatalMsg && line.category->route != Route::FileOnly)
                previous(QtMsgType(line.type),
                         QMessageLogContext(nullptr, 0, nullptr, line.category->name.constData()),
                         QString(text.constData(), text.size()));
        });
    }
    writingQueue = false;
    m_writing.resize(0);
}

void RunLog::appendFormatted(qint64 msecsSinceEpoch, const Category *category, const QString &text,
                             QByteArray *out)
{
    // The local time of a second is worked out once for all of its lines.
    const qint64 second = msecsSinceEpoch / 1000;
    if (second != m_stampSecond) {
        m_stampSecond = second;
        m_stampPrefix = QDateTime::fromMSecsSinceEpoch(second * 1000)
                            .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."))
                            .toLatin1();
    }
    const int millis = int(msecsSinceEpoch % 1000);
    out->append(m_stampPrefix);
    out->append(char('0' + millis / 100));
    out->append(char('0' + millis / 10 % 10));
    out->append(char('0' + millis % 10));
    out->append(' ');
    if (category) {
        out->append(category->name);
        out->append(": ");
    }
    if (!appendIfAscii(text, out))
        out->append(text.toUtf8());
    out->append('\n');
}

void RunLog::writeOwnLine(const QString &line)
{
    QByteArray out;
    appendFormatted(QDateTime::currentMSecsSinceEpoch(), nullptr, line, &out);
    m_file->write(out);
}

bool RunLog::beginRun(const QString &header)
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    // What came before belongs to the last run, or, once that has ended, leads up to this one.
    drainLocked();
    m_file.reset();
    m_fileLock.reset();
    m_currentFile.clear();
    if (!QDir().mkpath(m_folder))
        return false;

    const QString name = QStringLiteral("run-%1-%2-%3.log")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")))
                             .arg(QCoreApplication::applicationPid())
                             .arg(++runsOfThisProcess);
    const QString path = QDir(m_folder).filePath(name);
    // Locked before it exists, so that no other window ever sees the file unprotected.
    auto fileLock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    fileLock->setStaleLockTime(0);
    if (!fileLock->tryLock(0))
        return false;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    m_file = std::move(file);
    m_fileLock = std::move(fileLock);
    m_currentFile = path;

    writeOwnLine(aboutThisProgram());
    QByteArray leadingUp;
    for (const KeptLine &kept : m_sinceLastRun)
        appendFormatted(kept.header.msecsSinceEpoch, kept.header.category, kept.text, &leadingUp);
    m_sinceLastRun.clear();
    m_file->write(leadingUp);
    writeOwnLine(header);
    m_file->flush();
    pruneOldRuns();
    return true;
}

void RunLog::endRun(const QString &outcome)
{
    std::lock_guard<std::mutex> lock(m_writeLock);
    drainLocked();
    if (!m_file)
        return;
    writeOwnLine(outcome);
    // Closed, but still this window's: the lock stays until the next run, as the details may name it.
    m_file.reset();
}

void RunLog::pruneOldRuns()
{
    // Newest first: the file written last, then by name (the start of the run, then the process).
    QFileInfoList runs =
        QDir(m_folder).entryInfoList({QStringLiteral("run*.log")}, QDir::Files, QDir::NoSort);
    std::sort(runs.begin(), runs.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime aTime = a.lastModified(), bTime = b.lastModified();
        return aTime != bTime ? aTime > bTime : a.fileName() > b.fileName();
    });
    const QString current = QFileInfo(m_currentFile).absoluteFilePath();
    const QDateTime oldestKept = QDateTime::currentDateTimeUtc().addDays(-m_keptDays);
    int kept = 1; // this run's file
    for (const QFileInfo &run : runs) {
        if (run.absoluteFilePath() == current)
            continue;
        if (kept < m_keptRuns && run.lastModified().toUTC() >= oldestKept) {
            ++kept;
            continue;
        }
        // A window that still writes or shows the file holds its lock; a window that crashed left a
        // lock that is stale, which tryLock() takes over.
        QLockFile lock(run.absoluteFilePath() + QStringLiteral(".lock"));
        lock.setStaleLockTime(0);
        if (lock.tryLock(0))
            QFile::remove(run.absoluteFilePath());
    }
}
