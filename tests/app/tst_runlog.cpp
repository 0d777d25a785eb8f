#include "runlog.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

const char CrashArgument[] = "--crash-in-run";
const char StandardErrorArgument[] = "--lines-to-stderr";

Q_LOGGING_CATEGORY(lcTest, "vpod.test")
Q_LOGGING_CATEGORY(lcBytes, "vpod.test.bytes")
Q_LOGGING_CATEGORY(lcExchanges, "vpod.test.exchanges")

// What the handler that was there before the log received, in order; it is called from the log's
// writing thread.
std::mutex passedOnLock;
QStringList passedOn;
void keepPassedOn(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    std::lock_guard<std::mutex> lock(passedOnLock);
    passedOn << QString::fromLatin1(context.category) + QStringLiteral(": ") + text;
}
QStringList linesPassedOn()
{
    std::lock_guard<std::mutex> lock(passedOnLock);
    return passedOn;
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A line without its time stamp ("2026-12-17T21:15:02.123 ").
QString unstamped(const QString &line)
{
    return line.section(QLatin1Char(' '), 1);
}

QStringList logsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
}

// Run by the suite in a process of its own: a window that crashes during a run.
int crashInRun(const QString &folder)
{
    RunLog log(folder);
    log.install();
    log.beginRun(QStringLiteral("run that crashes"));
    qDebug("written before the crash");
    log.flush();
    std::_Exit(3);
}

// Run by the suite in a process of its own: a window whose lines go on to Qt's own handler, which
// writes them to standard error.
int linesToStandardError(const QString &folder)
{
    RunLog log(folder);
    log.install();
    log.beginRun(QStringLiteral("run"));
    qDebug("plain line");
    qCDebug(lcTest) << "categorised line" << 17;
    qWarning("a warning");
    qCDebug(lcTest, "after the warning");
    qCDebug(lcTest).noquote() << QStringLiteral("开始升级..");
    return 0;
}

} // namespace

// The window's run log: a file per run and process, kept apart from other windows' files, written from a
// queue of its own.
class TestRunLog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void runFileHasItsLinesBetweenFirstAndLast();
    void keepsRecentRunsAndPassesLinesOn();
    void linesBetweenRunsLeadIntoTheNext();
    void writtenWithoutBeingAsked();
    void categoriesGoWhereTheyAreRouted();
    void twoWindowsKeepTheirOwnFiles();
    void crashedWindowsFileGoesInTurn();
    void oldRunsGoByAge();
    void qtsOwnOutputKeepsItsLines();

private:
    QtMessageHandler m_before = nullptr;
    QTemporaryDir m_dir;
};

void TestRunLog::init()
{
    QVERIFY(m_dir.isValid());
    {
        std::lock_guard<std::mutex> lock(passedOnLock);
        passedOn.clear();
    }
    m_before = qInstallMessageHandler(keepPassedOn);
}

void TestRunLog::cleanup()
{
    qInstallMessageHandler(m_before);
    for (const QString &name : QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(QDir(m_dir.path()).filePath(name));
}

void TestRunLog::runFileHasItsLinesBetweenFirstAndLast()
{
    RunLog log(m_dir.path());
    log.install();
    QVERIFY(log.currentFile().isEmpty());
    QVERIFY(log.beginRun(QStringLiteral("run of /tmp/a.firmware")));
    const QString file = log.currentFile();
    QCOMPARE(QFileInfo(file).absolutePath(), QFileInfo(m_dir.path()).absoluteFilePath());
    QVERIFY2(QFileInfo(file).fileName().startsWith(QStringLiteral("run-")), qPrintable(file));
    qDebug("a line of the run");
    qWarning("a warning of the run");
    qDebug().noquote() << QStringLiteral("开始擦除-----> 0");
    log.endRun(QStringLiteral("outcome: success"));

    const QStringList lines = linesOf(file);
    QCOMPARE(lines.size(), 6);
    // First: the program and the system, for whoever reads the log without the user at hand.
    const QString about = unstamped(lines.first());
    QVERIFY2(about.startsWith(QStringLiteral("vpod-uploader " VPOD_VERSION "; ")), qPrintable(about));
    QVERIFY2(about.contains(QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()))), qPrintable(about));
    QVERIFY2(about.contains(QStringLiteral("locale %1").arg(QLocale::system().name())), qPrintable(about));
    QCOMPARE(unstamped(lines.at(1)), QStringLiteral("run of /tmp/a.firmware"));
    QCOMPARE(unstamped(lines.at(2)), QStringLiteral("default: a line of the run"));
    QCOMPARE(unstamped(lines.at(3)), QStringLiteral("default: a warning of the run"));
    QCOMPARE(unstamped(lines.at(4)), QStringLiteral("default: 开始擦除-----> 0"));
    QCOMPARE(unstamped(lines.last()), QStringLiteral("outcome: success"));
    const QDateTime stamp = QDateTime::fromString(lines.at(2).section(QLatin1Char(' '), 0, 0),
                                                  QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QVERIFY2(stamp.isValid(), qPrintable(lines.at(2)));
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 600);

    // Lines after the outcome are not the run's; the file stays this window's.
    qDebug("after the run");
    log.flush();
    QCOMPARE(linesOf(file).size(), 6);
    QCOMPARE(log.currentFile(), file);
}

void TestRunLog::keepsRecentRunsAndPassesLinesOn()
{
    QStringList files;
    {
        RunLog log(m_dir.path(), 3);
        log.install();
        QCOMPARE(RunLog::installed(), &log);
        for (int run = 1; run <= 5; ++run) {
            QVERIFY(log.beginRun(QStringLiteral("run %1").arg(run)));
            files << log.currentFile();
            // Enough lines to fill the queue more than once.
            for (int line = 0; line < 3000; ++line)
                qDebug("line %d of run %d", line, run);
            log.endRun(QStringLiteral("outcome of run %1").arg(run));
        }
    }
    QCOMPARE(RunLog::installed(), static_cast<RunLog *>(nullptr));

    // Every line reached the handler that was there before, in order.
    const QStringList lines = linesPassedOn();
    QCOMPARE(lines.size(), 5 * 3000);
    QCOMPARE(lines.first(), QStringLiteral("default: line 0 of run 1"));
    QCOMPARE(lines.at(3000 + 1), QStringLiteral("default: line 1 of run 2"));
    QCOMPARE(lines.last(), QStringLiteral("default: line 2999 of run 5"));

    QStringList kept;
    for (const QString &file : files.mid(2))
        kept << QFileInfo(file).fileName();
    kept.sort();
    QCOMPARE(logsIn(m_dir.path()), kept);
    const QStringList written = linesOf(files.last());
    QCOMPARE(written.size(), 3000 + 3);
    for (int line = 0; line < 3000; ++line)
        QCOMPARE(unstamped(written.at(2 + line)), QStringLiteral("default: line %1 of run 5").arg(line));
}

void TestRunLog::linesBetweenRunsLeadIntoTheNext()
{
    RunLog log(m_dir.path());
    log.install();
    QVERIFY(log.beginRun(QStringLiteral("run 1")));
    const QString first = log.currentFile();
    log.endRun(QStringLiteral("outcome: failed"));
    qDebug("openfile");
    qDebug("Handling filename: \"b.firmware\"");
    QVERIFY(log.beginRun(QStringLiteral("run 2")));

    QCOMPARE(unstamped(linesOf(first).last()), QStringLiteral("outcome: failed"));
    const QStringList second = linesOf(log.currentFile());
    QCOMPARE(second.size(), 4);
    QVERIFY(unstamped(second.at(0)).startsWith(QStringLiteral("vpod-uploader ")));
    QCOMPARE(unstamped(second.at(1)), QStringLiteral("default: openfile"));
    QCOMPARE(unstamped(second.at(2)), QStringLiteral("default: Handling filename: \"b.firmware\""));
    QCOMPARE(unstamped(second.at(3)), QStringLiteral("run 2"));
}

void TestRunLog::writtenWithoutBeingAsked()
{
    RunLog log(m_dir.path(), RunLog::DefaultKeptRuns, std::chrono::milliseconds(20));
    log.install();
    QVERIFY(log.beginRun(QStringLiteral("run")));
    // From another thread, as the worker's lines come.
    std::thread([] { qDebug("from the worker"); }).join();
    QTRY_COMPARE(linesOf(log.currentFile()).size(), 3);
    QCOMPARE(unstamped(linesOf(log.currentFile()).last()), QStringLiteral("default: from the worker"));
    QTRY_COMPARE(linesPassedOn(), QStringList{QStringLiteral("default: from the worker")});
}

// An upload's lines of every reply byte go to the diagnostic output only, its line per exchange to the
// file only; the rest to both, in order, between the runs too.
void TestRunLog::categoriesGoWhereTheyAreRouted()
{
    RunLog log(m_dir.path());
    log.setRoute(lcBytes().categoryName(), RunLog::Route::OutputOnly);
    log.setRoute(lcExchanges().categoryName(), RunLog::Route::FileOnly);
    log.install();
    qCDebug(lcBytes, "byte before the run");
    qDebug("chosen");
    QVERIFY(log.beginRun(QStringLiteral("run")));
    qCDebug(lcBytes, "c---->  18");
    qCDebug(lcExchanges, "block 1 attempt 1: reply 12 10 (ok), 1 ms");
    qCDebug(lcTest, "between");
    qCWarning(lcBytes, "a warning of a byte");
    log.endRun(QStringLiteral("outcome: success"));

    QStringList written;
    for (const QString &line : linesOf(log.currentFile()))
        written << unstamped(line);
    written.removeFirst(); // the program and the system
    QCOMPARE(written, QStringList({"default: chosen", "run",
                                   "vpod.test.exchanges: block 1 attempt 1: reply 12 10 (ok), 1 ms",
                                   "vpod.test: between", "outcome: success"}));
    QCOMPARE(linesPassedOn(), QStringList({"vpod.test.bytes: byte before the run", "default: chosen",
                                           "vpod.test.bytes: c---->  18", "vpod.test: between",
                                           "vpod.test.bytes: a warning of a byte"}));
}

void TestRunLog::twoWindowsKeepTheirOwnFiles()
{
    // Two windows started at once, each with its log in the same folder; only one can hear the debug
    // channel in a process, as each window does in its own.
    RunLog first(m_dir.path(), 2);
    RunLog second(m_dir.path(), 2);
    first.install();
    QVERIFY(first.beginRun(QStringLiteral("first window's run")));
    qDebug("first window's line");
    first.flush();

    QStringList secondFiles;
    for (int run = 1; run <= 3; ++run) {
        QVERIFY(second.beginRun(QStringLiteral("second window's run %1").arg(run)));
        secondFiles << second.currentFile();
        second.endRun(QStringLiteral("outcome"));
    }
    // The second window keeps its own newest two; the first window's file, which it may still show, stays.
    QCOMPARE(QFileInfo::exists(secondFiles.at(0)), false);
    QVERIFY(QFileInfo::exists(secondFiles.at(1)));
    QVERIFY(QFileInfo::exists(secondFiles.at(2)));
    QVERIFY(QFileInfo::exists(first.currentFile()));
    QVERIFY(secondFiles.at(2) != first.currentFile());

    qDebug("first window's second line");
    first.endRun(QStringLiteral("outcome: success"));
    QStringList lines;
    for (const QString &line : linesOf(first.currentFile()))
        lines << unstamped(line);
    QCOMPARE(lines.mid(1), QStringList({"first window's run", "default: first window's line",
                                        "default: first window's second line", "outcome: success"}));

    // Once the first window has moved on, its old file is an old run like any other.
    const QString firstOld = first.currentFile();
    QVERIFY(first.beginRun(QStringLiteral("first window's next run")));
    QVERIFY(second.beginRun(QStringLiteral("second window's run 4")));
    QVERIFY(!QFileInfo::exists(firstOld));
}

void TestRunLog::crashedWindowsFileGoesInTurn()
{
    QProcess crashing;
    crashing.start(QCoreApplication::applicationFilePath(), {QLatin1String(CrashArgument), m_dir.path()});
    QVERIFY(crashing.waitForFinished(30000));
    QCOMPARE(crashing.exitCode(), 3);
    const QStringList left = logsIn(m_dir.path());
    QCOMPARE(left.size(), 1);
    const QString crashed = QDir(m_dir.path()).filePath(left.first());
    // What was written before the crash is there, and its lock was never released.
    QVERIFY(linesOf(crashed)
                .join(QLatin1Char('\n'))
                .contains(QStringLiteral("default: written before the crash")));
    QVERIFY(QFileInfo::exists(crashed + QStringLiteral(".lock")));

    // It counts as one of the kept runs, and goes when it is old enough.
    RunLog log(m_dir.path(), 2);
    QVERIFY(log.beginRun(QStringLiteral("run 1")));
    QVERIFY(QFileInfo::exists(crashed));
    QVERIFY(log.beginRun(QStringLiteral("run 2")));
    QVERIFY(!QFileInfo::exists(crashed));
    QVERIFY(!QFileInfo::exists(crashed + QStringLiteral(".lock")));
    QCOMPARE(logsIn(m_dir.path()).size(), 2);
}

void TestRunLog::oldRunsGoByAge()
{
    // Runs of other days, left by windows long closed: within the count, only their age decides.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const struct
    {
        const char *name;
        int daysAgo;
    } earlier[] = {{"run-old.log", 31}, {"run-recent.log", 29}};
    for (const auto &run : earlier) {
        QFile file(QDir(m_dir.path()).filePath(QLatin1String(run.name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a run of another day\n");
        // Written out first: a write at the close would make the file new again.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(now.addDays(-run.daysAgo), QFileDevice::FileModificationTime));
    }
    RunLog log(m_dir.path(), 10, RunLog::FlushInterval, 30);
    QVERIFY(log.beginRun(QStringLiteral("run of today")));
    QStringList expected{QStringLiteral("run-recent.log"), QFileInfo(log.currentFile()).fileName()};
    expected.sort();
    QCOMPARE(logsIn(m_dir.path()), expected);
}

void TestRunLog::qtsOwnOutputKeepsItsLines()
{
    // Qt's default wording, and a pattern of the user's; ASCII lines and others.
    const struct
    {
        const char *pattern;
        const char *expected;
    } cases[] = {
        {nullptr, "plain line\nvpod.test: categorised line 17\na warning\nvpod.test: after the warning\n"
                  "vpod.test: 开始升级..\n"},
        {"[%{type}] %{message}", "[debug] plain line\n[debug] categorised line 17\n[warning] a warning\n"
                                 "[debug] after the warning\n[debug] 开始升级..\n"},
    };
    for (const auto &c : cases) {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"QT_MESSAGE_PATTERN", "QT_LOGGING_RULES", "QT_LOGGING_TO_CONSOLE"})
            env.remove(QLatin1String(name));
        if (c.pattern)
            env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QString::fromLatin1(c.pattern));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(StandardErrorArgument), folder.path()});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        // Qt's own words and order, as if the log were not there (with the line ends of the system).
        QString shown = QString::fromUtf8(child.readAllStandardError());
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QString expected = QString::fromUtf8(c.expected);
#ifdef Q_OS_WIN
        // Qt's handler writes there in the system's code page, which need not have the Chinese line.
        shown = shown.section(QLatin1Char('\n'), 0, 3);
        expected = expected.section(QLatin1Char('\n'), 0, 3);
#endif
        QCOMPARE(shown, expected);
        const QStringList files = logsIn(folder.path());
        QCOMPARE(files.size(), 1);
        const QStringList lines = linesOf(QDir(folder.path()).filePath(files.first()));
        QCOMPARE(lines.size(), 2 + 5);
        QVERIFY2(lines.last().endsWith(QStringLiteral(" vpod.test: 开始升级..")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
    }
}

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], CrashArgument) == 0) {
        QCoreApplication app(argc, argv);
        return crashInRun(QString::fromLocal8Bit(argv[2]));
    }
    if (argc == 3 && qstrcmp(argv[1], StandardErrorArgument) == 0) {
        QCoreApplication app(argc, argv);
        return linesToStandardError(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestRunLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runlog.moc"
