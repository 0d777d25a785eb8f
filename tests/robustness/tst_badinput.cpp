// Firmware files that are not what they should be, through the worker and through vpod-upload: each
// gives a clear error or a correct upload; an unusable file sends nothing; the firmware file is never
// modified and nothing is written next to it.

#include "failurewords.h"
#include "portcheck.h"
#include "runrecorder.h"
#include "simdevice.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A firmware file as the user left it.
struct FileState
{
    bool exists = false;
    qint64 size = 0;
    QDateTime modified;
    QByteArray digest; // of files small enough to read in a moment

    bool operator==(const FileState &other) const
    {
        return exists == other.exists && size == other.size && modified == other.modified &&
               digest == other.digest;
    }
};

// Follows links, so a link to nothing counts as not existing and a link to a device is judged by
// the device. Anything but a regular file yields only exists and is never opened: reading
// /dev/zero would not end, and opening a pipe without a writer would block.
FileState stateOf(const QString &path)
{
    FileState state;
    const QFileInfo info(path);
    state.exists = info.exists();
    if (!state.exists || !info.isFile())
        return state;
    state.size = info.size();
    state.modified = info.lastModified();
    QFile file(path);
    // 64 << 20 is 64 MiB. The 3 GiB sparse file is therefore compared by size and time alone,
    // while the 1048577-byte one is hashed. A file that cannot be opened has an empty digest both
    // before and after a run, which still compares equal.
    if (state.size <= (64 << 20) && file.open(QIODevice::ReadOnly))
        state.digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    return state;
}

QStringList listing(const QString &dir)
{
    // System brings in pipes and links to nothing, Hidden brings in dot files. Without them a
    // stray hidden file next to the firmware would go unnoticed. The default sorting by name makes
    // two listings comparable.
    return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Adding i / 256 keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
    // (3328 + 1) & 0xff = 1. Content that arrives shifted or in the wrong order then differs from
    // what was sent.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + i / 256) & 0xff);
    return bytes;
}

// What a run must leave as it was: the firmware file and the folder it is in.
struct Untouched
{
    FileState file;
    QStringList folder;

    bool operator==(const Untouched &other) const { return file == other.file && folder == other.folder; }
};

// Starts the device, runs the worker on the file against it and waits for the run to end. False, with why,
// when the device cannot start or the run does not end within a bound far above any run's length.
bool runToEnd(SimDevice &sim, RunRecorder &run, const QString &path, QString *why)
{
    if (!sim.start(why))
        return false;
    run.start(path, std::make_shared<FixedPortSource>(sim.devicePath()));
    // Handles events while it waits, up to 10 seconds, and returns as soon as the run is gone.
    if (QTest::qWaitFor([&] { return run.gone(); }, 10000))
        return true;
    *why = QStringLiteral("the run on %1 did not end").arg(path);
    return false;
}

} // namespace

// Each test makes its file with prepare(), takes an untouched() snapshot, runs the upload against
// a fresh SimDevice and compares a second snapshot at the end. fileChangesDuringUpload() takes
// none, since it alters the file itself.
class TestBadInput : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void unusableFile_data();
    void unusableFile();
    void largerThanTheFlash();
    void fileChangesDuringUpload_data();
    void fileChangesDuringUpload();
    void namesInAnyScript_data();
    void namesInAnyScript();
    void commandLine_data();
    void commandLine();

private:
    // Makes the file a case names and returns its path (see the tables).
    QString prepare(const QString &kind);
    // Take the first snapshot after prepare(), which itself adds the file to the folder.
    Untouched untouched(const QString &path) const { return {stateOf(path), listing(m_dir->path())}; }
    struct Unusable
    {
        const char *row;
        QString kind;
        QString message;
    };
    static QList<Unusable> unusableCases(bool throughTheCommandLine);

    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_content;
};

void TestBadInput::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
}

void TestBadInput::init()
{
    // Runs before every data row, so each starts in an empty folder. Assigning the new directory
    // destroys the previous one along with its files.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // 1000 bytes are 7 blocks of 128 and a rest of 104, so a correct upload must also get a partly
    // filled last block right.
    m_content = pattern(1000);
}

QString TestBadInput::prepare(const QString &kind)
{
    // An absolute path, such as /dev/zero, names something the system already has, so nothing is
    // made.
    if (kind.startsWith(QLatin1Char('/')))
        return kind;
    // Only the path is built. The part after the first colon is the file name, and no file is
    // created for it.
    if (kind.startsWith(QLatin1String("missing:")))
        return m_dir->filePath(kind.section(QLatin1Char(':'), 1));
    if (kind.startsWith(QLatin1String("named:"))) {
        const QString path = m_dir->filePath(kind.section(QLatin1Char(':'), 1));
        QFile file(path);
        // Every failure here comes back as an empty path, which the callers check before they go
        // on.
        if (!file.open(QIODevice::WriteOnly) || file.write(m_content) != m_content.size())
            return QString();
        return path;
    }
    if (kind == QLatin1String("named pipe")) {
        const QString path = m_dir->filePath(QStringLiteral("pipe.firmware"));
        // Nobody opens the pipe for writing, so a plain open for reading would hang.
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0 ? path : QString();
    }
    if (kind == QLatin1String("link to a device")) {
        const QString path = m_dir->filePath(QStringLiteral("zero.firmware"));
        return QFile::link(QStringLiteral("/dev/zero"), path) ? path : QString();
    }
    if (kind == QLatin1String("dangling link")) {
        const QString path = m_dir->filePath(QStringLiteral("moved.firmware"));
        // The target is never created. The link itself still shows up in listing(), so its removal
        // would be noticed.
        return QFile::link(m_dir->filePath(QStringLiteral("gone.firmware")), path) ? path : QString();
    }
    if (kind == QLatin1String("no read permission")) {
        const QString path = prepare(QStringLiteral("named:locked.firmware"));
        // The content is written first, because the mode set here leaves the owner only the right
        // to write. If the inner prepare() failed, its empty path makes this fail too.
        return QFile::setPermissions(path, QFile::WriteOwner) ? path : QString();
    }
    if (kind == QLatin1String("too large to load") || kind == QLatin1String("larger than the flash")) {
        // Sparse: the size costs no disk space and no time to make.
        const qint64 size =
            kind.startsWith(QLatin1String("too")) ? (qint64(3) << 30) : SimOptions().flashSize + 1;
        const QString path = m_dir->filePath(QStringLiteral("big.firmware"));
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.resize(size) ? path : QString();
    }
    // A kind that no branch knows gives an empty path, so a mistyped table row fails its test
    // instead of passing for the wrong reason.
    return QString();
}

QList<TestBadInput::Unusable> TestBadInput::unusableCases(bool throughTheCommandLine)
{
    // The message is the start of the worker's, %1 the file's path.
    QList<Unusable> cases{
        {"device node: zero", "/dev/zero", "%1 is not a regular file."},
        {"named pipe without a writer", "named pipe", "%1 is not a regular file."},
        {"read fails", "/proc/self/mem", "The firmware file %1 cannot be read: Input/output error"},
    };
    // The command line repeats the shared cases and adds only the missing file. The remaining
    // kinds run through the worker alone.
    if (throughTheCommandLine) {
        cases.append(
            {"missing, name in Chinese", "missing:固件 v2.firmware", "The firmware file %1 does not exist."});
        return cases;
    }
    // These reach unusableFile() only. The last message carries the byte count that prepare()
    // gives the sparse file.
    cases.append({
        {"device node: null", "/dev/null", "%1 is not a regular file."},
        {"link to a device", "link to a device", "%1 is not a regular file."},
        {"link to nothing", "dangling link", "The firmware file %1 does not exist."},
        {"no read permission", "no read permission", "You are not allowed to read the firmware file %1."},
        {"too large to load", "too large to load", "The firmware file %1 is too large (3221225472 bytes)."},
    });
    return cases;
}

void TestBadInput::unusableFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    for (const Unusable &c : unusableCases(false))
        QTest::newRow(c.row) << c.kind << c.message;
}

void TestBadInput::unusableFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    if (kind == QLatin1String("no read permission") && ::geteuid() == 0)
        QSKIP("running as root, which reads files whatever their modes say; \"read fails\" covers the read "
              "error");
    const QString path = prepare(kind);
    QVERIFY(!path.isEmpty());
    const Untouched before = untouched(path);
    SimDevice sim;
    RunRecorder run;
    QString why;
    QVERIFY2(runToEnd(sim, run, path, &why), qPrintable(why));

    // Comparing with an optional also fails when the run reported no outcome at all.
    QCOMPARE(run.outcome, std::optional<bool>(false));
    // Must come before the dereferences below, since ended may be empty.
    QVERIFY(run.ended);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::FileUnusable);
    const QString reason = QString::fromStdString(english(failureWords(*run.ended).reason));
    // Only the start is compared, because the tables hold just the beginning of the worker's
    // message.
    QVERIFY2(reason.startsWith(message.arg(path)), qPrintable(reason));
    // Progress was reported once, as 0, and never moved.
    QCOMPARE(run.progress, QList<int>({0}));
    QCOMPARE(sim.received(), QByteArray());
    QVERIFY(untouched(path) == before);
}

void TestBadInput::largerThanTheFlash()
{
    const QString path = prepare(QStringLiteral("larger than the flash"));
    QVERIFY(!path.isEmpty());
    const Untouched before = untouched(path);
    SimDevice sim;
    RunRecorder run;
    QString why;
    QVERIFY2(runToEnd(sim, run, path, &why), qPrintable(why));

    // The device refuses the block count, and the host stops there: no frame, no jump.
    QCOMPARE(run.outcome, std::optional<bool>(false));
    QVERIFY(run.ended);
    QCOMPARE(run.ended->kind, UploadOutcome::Kind::DeviceFailed);
    const std::string said = englishSummary(failureWords(*run.ended));
    QVERIFY2(said ==
                 "announcing the block count: The flight controller refused the firmware: it is larger than "
                 "this flight controller takes, or it is not made for it. It answered 0x12 0x11 instead of "
                 "the acknowledgement 0x12 0x10. The firmware has 8193 blocks (1048577 bytes).",
             said.c_str());
    // 1048577 bytes are 8192 full blocks of 128 and one byte more, hence 8193 in the announcement.
    // The comparison is exact, so any further byte from the host fails the test.
    QCOMPARE(sim.received(), QByteArray("iap_clear_flag\r\nerase\r\niap_down_08193\r\n"));
    QVERIFY(untouched(path) == before);
    const QString leftBehind = portLeftBehind(sim);
    QVERIFY2(leftBehind.isEmpty(), qPrintable(leftBehind));
}

void TestBadInput::fileChangesDuringUpload_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("grows") << "grows";
    QTest::newRow("shrinks") << "shrinks";
    QTest::newRow("replaced by another file") << "replaced";
    QTest::newRow("removed") << "removed";
}

void TestBadInput::fileChangesDuringUpload()
{
    QFETCH(QString, change);
    const QString path = prepare(QStringLiteral("named:changing.firmware"));
    QVERIFY(!path.isEmpty());

    // The file changes while the device erases, in the device's own thread before it answers the erase:
    // the upload is under way and no block has been sent.
    std::atomic_bool changed{false};
    // Atomic because the device's thread sets it and the test's thread reads it. It is declared
    // before the device, as are the other locals the callback refers to, so they outlive it.
    SimOptions options;
    options.log = [&](const QString &line) {
        // Acts on the erase line only, and not again once the change has succeeded. A change that
        // fails leaves the flag false, which the test checks after the run.
        if (!line.startsWith(QLatin1String("erase")) || changed)
            return;
        QFile file(path);
        if (change == QLatin1String("grows")) {
            changed = file.open(QIODevice::Append) && file.write(pattern(700)) == 700;
        } else if (change == QLatin1String("shrinks")) {
            // Cuts the file in place from 1000 to 100 bytes.
            changed = file.resize(100);
        } else if (change == QLatin1String("replaced")) {
            // Writes a second file and renames it over the first, so the path leads to a different
            // file from one moment to the next. The flush is needed because the rename happens
            // while the new file is still open and its bytes may be buffered.
            QFile other(path + QStringLiteral(".new"));
            changed = other.open(QIODevice::WriteOnly) && other.write(pattern(300).toUpper()) == 300 &&
                      other.flush() &&
                      ::rename(QFile::encodeName(other.fileName()).constData(),
                               QFile::encodeName(path).constData()) == 0;
        } else {
            changed = file.remove();
        }
    };
    SimDevice sim(options);
    RunRecorder run;
    QString why;
    QVERIFY2(runToEnd(sim, run, path, &why), qPrintable(why));

    // Without this, a change that never took place would let the test pass as an ordinary upload.
    QVERIFY(changed);
    QCOMPARE(run.outcome, std::optional<bool>(true));
    // The device works in its own thread and may finish a little after the host, so these two
    // comparisons retry for a while.
    QTRY_COMPARE(sim.completedSessions(), 1);
    // All four rows expect the original 1000 bytes: what is sent must not depend on the file once
    // the erase has begun.
    QTRY_COMPARE(sim.writtenImage(), m_content);
}

void TestBadInput::namesInAnyScript_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("Chinese, with a space") << "固件 v2.firmware";
    QTest::newRow("Cyrillic") << "Прошивка.firmware";
    QTest::newRow("spaces") << "a b.firmware";
    // The dash begins the file name only, since prepare() puts the folder in front of it.
    QTest::newRow("quotes and a leading dash") << "-it's \"new\".firmware";
}

void TestBadInput::namesInAnyScript()
{
    QFETCH(QString, name);
    const QString path = prepare(QStringLiteral("named:") + name);
    QVERIFY(!path.isEmpty());
    const Untouched before = untouched(path);
    SimDevice sim;
    RunRecorder run;
    QString why;
    QVERIFY2(runToEnd(sim, run, path, &why), qPrintable(why));

    QCOMPARE(run.outcome, std::optional<bool>(true));
    QTRY_COMPARE(sim.writtenImage(), m_content);
    QVERIFY(untouched(path) == before);
}

void TestBadInput::commandLine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // the start of stderr after "vpod-upload: "; %1 file, %2 port
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("locale"); // LC_ALL for the run, or the test's own
    // Exit code 2 stands for an unusable file, 1 for an upload the device refused, 0 for success.
    // The missing file runs under the C locale, to show that its Chinese name still comes out
    // intact in the message.
    for (const Unusable &c : unusableCases(true))
        QTest::newRow(c.row) << c.kind << c.message << 2 << (c.kind.startsWith("missing") ? "C" : QString());
    QTest::newRow("larger than the flash")
        << "larger than the flash"
        << "%2: announcing the block count: The flight controller refused the firmware" << 1 << QString();
    QTest::newRow("name in Chinese, C locale") << "named:固件 v2.firmware" << QString() << 0 << "C";
    QTest::newRow("name in Cyrillic") << "named:Прошивка.firmware" << QString() << 0 << QString();
}

void TestBadInput::commandLine()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(int, exitCode);
    QFETCH(QString, locale);
    const QString path = prepare(kind);
    QVERIFY(!path.isEmpty());
    const Untouched before = untouched(path);
    SimDevice sim;
    QString error;
    // runToEnd() does not fit here, as the host is a separate process. The device answers from its
    // own thread while this one is blocked waiting for that process.
    QVERIFY2(sim.start(&error), qPrintable(error));

    QProcess upload;
    if (!locale.isEmpty()) {
        // Starts from a copy of the current environment, because the process gets exactly what is
        // set here and would otherwise lose everything but LC_ALL.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), locale);
        upload.setProcessEnvironment(environment);
    }
    // The arguments go as a list without a shell, so names with spaces need no quoting.
    upload.start(QStringLiteral(VPOD_UPLOAD_EXECUTABLE), {QStringLiteral("--port"), sim.devicePath(), path});
    QVERIFY(upload.waitForFinished(20000));
    const QString err = QString::fromUtf8(upload.readAllStandardError());
    // Uses replace() and not arg(), which fills the lowest number present: a message holding only
    // %2 would get the file's path where the port belongs.
    const QString expected = message.isEmpty()
                                 ? QString()
                                 : QStringLiteral("vpod-upload: ") +
                                       QString(message).replace("%1", path).replace("%2", sim.devicePath());

    // Checked first, since the exit code means nothing after a crash.
    QCOMPARE(upload.exitStatus(), QProcess::NormalExit);
    QVERIFY2(upload.exitCode() == exitCode, qPrintable(err));
    // A row without a message demands that stderr stay empty, so even a warning fails a successful
    // upload.
    QVERIFY2(expected.isEmpty() ? err.isEmpty() : err.startsWith(expected), qPrintable(err));
    if (exitCode == 0)
        QTRY_COMPARE(sim.writtenImage(), m_content);
    // An unusable file must be turned down before a single byte goes to the device. For exit code
    // 1 the bytes sent are checked in largerThanTheFlash().
    if (exitCode == 2)
        QCOMPARE(sim.received(), QByteArray());
    QVERIFY(untouched(path) == before);
}

QTEST_GUILESS_MAIN(TestBadInput)
#include "tst_badinput.moc"
