/*
 * Runs the vpod-upload program as a child process against simulated devices and checks what a user
 * or script can see: exit code, stdout, stderr, the record file, lock files, and the bytes the
 * device received. init() gives each test row a fresh folder and the same firmware image. A test
 * starts its SimDevice first, since its path goes on the command line, then either waits for the
 * whole run or holds a Run object to signal it midway. EraseGate stops an upload at a known point,
 * so that signals and closed pipes do not depend on timing.
 */
#include "hmxfirmwareupgradeworker.h"
#include "portsource.h"
#include "serialport.h"
#include "simdevice.h"
#include "uploadrecord.h"
#include "uploadrun.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The port lock files (QSerialPort's LCK..name) that a process holds open.
QStringList lockFilesOf(qint64 pid)
{
    // The result is a snapshot of full paths. Take it while the process lives: once it has ended,
    // /proc has no entry for the pid and the list comes back empty. The paths stay usable
    // afterwards to ask whether the lock files were removed.
    QStringList locks;
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        if (QFileInfo(target).fileName().startsWith(QLatin1String("LCK..")))
            locks << target;
    }
    return locks;
}

// Why the port cannot be opened by the next program; empty when it can.
QString reopenProblem(const QString &path)
{
    // Opening from the test's own process, after the child is gone, brings out a lock left behind
    // as readable text that the caller can print.
    SerialPort again;
    again.setPortName(path);
    return again.open() ? QString() : again.openErrorText();
}

// Holds the device's answer to the erase until the test lets it go: the host is then inside the upload,
// blocked in a read, at a point the test knows.
struct EraseGate
{
    // Guards erasing and open. The log callback and the test use them from different threads; on a
    // single thread the callback would block the very code that has to call release().
    std::mutex mutex;
    std::condition_variable changed;
    // Set when the erase is reached and not cleared again, so a gate serves one upload.
    bool erasing = false;
    // Stays true once set: an erase that begins after release() finds the condition met and passes
    // without blocking.
    bool open = false;

    // The callback holds a pointer to this gate, so the gate must outlive the device that uses the
    // options. The tests declare the gate before the SimDevice, which makes it the later one to be
    // destroyed.
    SimOptions options()
    {
        SimOptions options;
        options.log = [this](const QString &line) {
            if (!line.startsWith(QLatin1String("erase")))
                return;
            std::unique_lock<std::mutex> lock(mutex);
            erasing = true;
            // Waiting gives the mutex up, so reached() can still take it while the device is held
            // here. The condition is checked again after each wake-up, so a spurious one does not
            // let the erase through.
            changed.wait(lock, [this] { return open; });
        };
        return options;
    }
    bool reached()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return erasing;
    }
    // May be called more than once: closedOutput() calls it midway and again through its scope
    // guard.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Takes the numbers from lines that are nothing but a progress report, so "Progress: 40%" gives
// 40, in the order printed. The multiline option lets ^ and $ match at each line instead of only
// at the ends of the text. The port-prefixed lines of --all, such as "PORT: 100%", do not match.
QList<int> progressValues(const QString &out)
{
    QList<int> values;
    static const QRegularExpression line(QStringLiteral("^Progress: (\\d+)%$"),
                                         QRegularExpression::MultilineOption);
    auto matches = line.globalMatch(out);
    while (matches.hasNext())
        values << matches.next().captured(1).toInt();
    return values;
}

// The block number is the one the program prints: a fault at block 3 is expected back as "writing
// block 3 of 10". The count says how many times the fault strikes, so 6 spoils all the six
// attempts the program reports.
SimOptions::Fault blockFault(int block, int times, SimOptions::FaultKind kind)
{
    SimOptions::Fault fault;
    fault.step = SimOptions::Step::Block;
    fault.block = block;
    fault.times = times;
    fault.kind = kind;
    return fault;
}

// An erase that outlasts the test: an upload to this device keeps running, and holds the port.
SimOptions endlessErase()
{
    SimOptions options;
    options.eraseMs = 60000;
    return options;
}

// A file that is missing or cannot be opened gives the same empty array as an empty file.
// stationKilledLeavesWholeRecords() relies on this when the station died before it made a record.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every line of a JSON-lines text as an object; a line that is not one whole object fails the test
// through an empty object.
QList<QJsonObject> jsonLines(const QByteArray &text)
{
    QList<QJsonObject> objects;
    // A text that ends with a newline splits into one empty piece more than it has lines; that
    // piece is skipped, so two finished lines give two objects. A damaged line still counts as an
    // object, so the number of results holds while the comparison of its fields fails.
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        objects << (error.error == QJsonParseError::NoError && document.isObject() ? document.object()
                                                                                   : QJsonObject());
    }
    return objects;
}

// The digest is written as 64 lower-case hexadecimal digits and compared as text, so the program
// has to write it in lower case too.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The record's CSV header, as a consumer expects it.
const char RecordHeader[] =
    "time,host,port,serial,usb,firmware,size,sha256,outcome,step,message,seconds,schema,"
    "upload_id,station,tool_version,firmware_version,started,ended,code,firmware_path";

} // namespace

// Lets the two types travel in a QVariant, which addColumn() and QFETCH need. The macro
// specialises a Qt template and so has to stand outside any namespace, after the anonymous one is
// closed.
Q_DECLARE_METATYPE(SimOptions)
Q_DECLARE_METATYPE(QList<SimOptions>)

class TestVpodUpload : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function, and for a table-driven one before each row, so
    // no row sees files left by another.
    void init();
    void writesTheImage();
    void output_data();
    void output();
    void deviceFailure_data();
    void deviceFailure();
    void unusableFile_data();
    void unusableFile();
    void firmwareNameNotUtf8_data();
    void firmwareNameNotUtf8();
    void portPaths_data();
    void portPaths();
    void busyPortNamesItsHolder();
    void usage_data();
    void usage();
    void waitLimits_data();
    void waitLimits();
    void interruptWhileWaiting_data();
    void interruptWhileWaiting();
    void signalDuringUpload_data();
    void signalDuringUpload();
    void closedOutput_data();
    void closedOutput();
    void allWritesEveryPort_data();
    void allWritesEveryPort();
    void allGoesOnBesideAStuckDevice();
    void allOutgrowsALowOpenFileLimit_data();
    void allOutgrowsALowOpenFileLimit();
    void allWithNothingToWrite_data();
    void allWithNothingToWrite();
    void resultsAsJsonAndRecord_data();
    void resultsAsJsonAndRecord();
    void unwritableRecordStopsBeforeSending_data();
    void unwritableRecordStopsBeforeSending();
    void recordThatIsAFileTheRunReads_data();
    void recordThatIsAFileTheRunReads();
    void stationTakesEachPlugIn();
    void secondStationOnTheSamePortRefuses();
    void stationKilledLeavesWholeRecords();
    void stationAtTheFileSizeLimit_data();
    void stationAtTheFileSizeLimit();

private:
    void requireNoFlightControllerPort();
    QString writeFirmware(const QByteArray &bytes);

    // Replacing the object deletes the former folder along with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The image that the device should hold after a good upload; the tests compare it byte for
    // byte with what the simulator kept.
    QByteArray m_firmware;
};

void TestVpodUpload::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Blocks of 128 bytes, the last one short, with every byte value in them.
    m_firmware.clear();
    // 9 * 128 + 37 makes 1189 bytes, sent as ten blocks, the last with 37 bytes. As 7 is odd, i *
    // 7 runs through all 256 values before it repeats, and i / 256 shifts each further round by
    // one: byte 0 is 0, byte 256 is 1. Full blocks therefore all differ, and one that is lost,
    // doubled or out of order changes the image.
    for (int i = 0; i < 9 * 128 + 37; ++i)
        m_firmware.append(char((i * 7 + i / 256) & 0xff));
}

// Puts the bytes in fc.firmware in the test's folder and returns its path, or a null string on
// failure. The file is closed on return, so the child process reads it complete. The name is
// fixed: a second call within one test overwrites the first file.
QString TestVpodUpload::writeFirmware(const QByteArray &bytes)
{
    const QString path = m_dir->filePath("fc.firmware");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestVpodUpload::requireNoFlightControllerPort()
{
    // For tests that name no port: the program then looks for a flight controller by itself, and a
    // real one on this machine would change the result or even be written to.
    for (const PortInfo &port : listSerialPorts()) {
        if (isFlightControllerPort(port))
            QSKIP("a flight controller's port is present on this machine");
    }
}

void TestVpodUpload::writesTheImage()
{
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = writeFirmware(m_firmware);

    const Outcome outcome = run({"--port", sim.devicePath(), file});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    // The simulator works beside the program, so the end of the process does not prove that the
    // device has finished. The session is waited for first, then the image is polled until it
    // matches or the time runs out.
    QVERIFY(sim.waitForSessions(1, 5000));
    QTRY_COMPARE(sim.writtenImage(), m_firmware);
}

void TestVpodUpload::output_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("talks");       // messages and progress on stdout
    QTest::addColumn<bool>("diagnostics"); // the engine's lines on stderr

    QTest::newRow("plain") << QStringList{} << true << false;
    QTest::newRow("quiet") << QStringList{"-q"} << false << false;
    QTest::newRow("verbose") << QStringList{"--verbose"} << true << true;
}

void TestVpodUpload::output()
{
    QFETCH(QStringList, options);
    QFETCH(bool, talks);
    QFETCH(bool, diagnostics);

    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = writeFirmware(m_firmware);

    // The options go in front of the common arguments; the rows differ in nothing else.
    const Outcome outcome = run(options + QStringList{"--port", sim.devicePath(), file});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));

    const QList<int> progress = progressValues(outcome.out);
    if (talks) {
        QVERIFY2(outcome.out.contains("Writing " + file + " through " + sim.devicePath()),
                 qPrintable(outcome.out));
        // At least two values, the last of them 100, and each greater than the one before: 0, 50,
        // 100 passes, while 50, 50, 100 fails as a repeated line.
        QVERIFY2(progress.size() >= 2 && progress.last() == 100, qPrintable(outcome.out));
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY2(progress[i - 1] < progress[i], qPrintable(outcome.out));
        QVERIFY2(outcome.out.contains("Done"), qPrintable(outcome.out));
    } else {
        QVERIFY2(outcome.out.isEmpty(), qPrintable(outcome.out));
    }
    // The engine's line has to be there with --verbose and absent without it. In the other rows
    // stderr must be entirely empty, so that any output there means trouble to a calling script.
    QCOMPARE(outcome.err.contains("LOADING FW"), diagnostics);
    if (!diagnostics)
        QVERIFY2(outcome.err.isEmpty(), qPrintable(outcome.err));
}

void TestVpodUpload::deviceFailure_data()
{
    QTest::addColumn<SimOptions>("device");
    QTest::addColumn<QString>("message");

    SimOptions wrongAck;
    // Six wrong answers use up the retries, as the message confirms with its count of attempts.
    // This row gives the text up to the end of the advice on the second line; the others give only
    // the start of the message.
    wrongAck.faults << blockFault(3, 6, SimOptions::FaultKind::WrongAck);
    QTest::newRow("block never acknowledged") << wrongAck
                                              << "writing block 3 of 10: The flight controller gave an "
                                                 "unexpected answer. It answered 0x12 0x11 instead "
                                                 "of the acknowledgement 0x12 0x10. 6 attempts were "
                                                 "made.\nvpod-upload: Reconnect the drone and upload "
                                                 "again.\n";

    SimOptions hangup;
    hangup.hangupAtBlock = 2;
    QTest::newRow("hang-up") << hangup
                             << "writing block 2 of 10: The connection to the flight controller was lost.";

    SimOptions badErase;
    SimOptions::Fault erase;
    erase.step = SimOptions::Step::Erase;
    erase.kind = SimOptions::FaultKind::WrongAck;
    badErase.faults << erase;
    QTest::newRow("erase refused")
        << badErase
        << "erasing the flash: The flight controller gave an unexpected answer. It answered 0x12 0x11";

    SimOptions late;
    // One late answer is enough to fail the upload. Unlike a wrong acknowledgement it is not
    // described as a number of attempts, but as answers out of step with what was sent.
    late.faults << blockFault(4, 1, SimOptions::FaultKind::Late);
    QTest::newRow("late acknowledgement")
        << late
        << "writing block 4 of 10: The flight controller's answers got out of step with what was sent";
}

void TestVpodUpload::deviceFailure()
{
    QFETCH(SimOptions, device);
    QFETCH(QString, message);

    SimDevice sim(device);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = writeFirmware(m_firmware);

    const Outcome outcome = run({"-p", sim.devicePath(), file});
    // Exit code 1 stands for an upload that failed at the device. The tests below expect 2 for
    // unusable arguments or files and 3 when no port could be used.
    QVERIFY2(outcome.exitCode == 1, qPrintable(describe(outcome)));
    QVERIFY2(outcome.err.startsWith("vpod-upload: " + sim.devicePath() + ": " + message),
             qPrintable(outcome.err));
    // A failed upload must not look finished from either side: the device has completed no
    // session, and the user has not been shown 100 %.
    QCOMPARE(sim.completedSessions(), 0);
    QVERIFY2(!progressValues(outcome.out).contains(100), qPrintable(outcome.out));
}

void TestVpodUpload::unusableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing") << "absent.firmware"
                             << "The firmware file %1 does not exist.\nvpod-upload: Nothing was sent to the "
                                "flight controller. Choose the firmware file again.\n";
    QTest::newRow("empty") << "empty.firmware"
                           << "The firmware file %1 is empty.";
    QTest::newRow("folder") << "folder.firmware"
                            << "%1 is a folder, not a firmware file.";
}

void TestVpodUpload::unusableFile()
{
    QFETCH(QString, name);
    QFETCH(QString, message);

    // The empty file and the folder are made for all rows, and the row picks one by name. Only
    // absent.firmware is never created, which is what its row needs.
    QFile empty(m_dir->filePath("empty.firmware"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    QVERIFY(QDir(m_dir->path()).mkdir("folder.firmware"));

    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = m_dir->filePath(name);

    const Outcome outcome = run({"-p", sim.devicePath(), file});
    QVERIFY2(outcome.exitCode == 2, qPrintable(describe(outcome)));
    QVERIFY2(outcome.err.startsWith("vpod-upload: " + message.arg(file)), qPrintable(outcome.err));
    QVERIFY2(!outcome.out.contains("Writing"), qPrintable(outcome.out));
    // The file is judged before anything goes out on the port: the device has not received a
    // single byte, so it is still running what it ran before.
    QCOMPARE(sim.received(), QByteArray());
}

void TestVpodUpload::firmwareNameNotUtf8_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("present");
    // The suffix of the record's name goes with its format: the test parses a .jsonl file as JSON
    // and searches a .csv file for a field between commas.
    QTest::addColumn<QString>("record");
    QTest::newRow("UTF-8 locale") << "C.UTF-8" << true << "drones.jsonl";
    QTest::newRow("C locale") << "C" << true << "drones.csv";
    QTest::newRow("missing") << "C.UTF-8" << false << "drones.jsonl";
}

void TestVpodUpload::firmwareNameNotUtf8()
{
    QFETCH(QString, locale);
    QFETCH(bool, present);
    QFETCH(QString, record);
    // "中文" in GBK, as a Windows zip unpacks it: not UTF-8, so no QString this test could pass holds it.
    const QByteArray name = "fw-\xd6\xd0\xce\xc4.firmware";
    const QString shown = "fw-\\xD6\\xD0\\xCE\\xC4.firmware";
    // Joined as bytes, and used below with the system's own calls, because a QString path would
    // have to go through a codec that cannot carry this name.
    const QByteArray path = QFile::encodeName(m_dir->path()) + '/' + name;
    // The folder cannot remove what it cannot name.
    auto removeFile = qScopeGuard([&path] { ::unlink(path.constData()); });
    if (present) {
        // O_EXCL makes the call fail if the name already exists, so the content is sure to be what
        // is written here.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        const bool written =
            ::write(fd, m_firmware.constData(), size_t(m_firmware.size())) == m_firmware.size();
        ::close(fd);
        QVERIFY(written);
    }
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));

    // The shell turns the octal escapes into the very bytes of the name.
    QProcess upload;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL outranks LANG and the single LC_ variables, so the row's locale holds whatever the
    // machine has set.
    environment.insert("LC_ALL", locale);
    upload.setProcessEnvironment(environment);
    upload.setWorkingDirectory(m_dir->path());
    // After -c and the script, the arguments become $0 (the program), $1 (the port), $2 (the name
    // in octal) and $3 (the record). printf turns \326 into 3 * 64 + 2 * 8 + 6 = 214, the byte D6.
    // exec puts the program in the shell's place, so the exit code and the output pipes are its
    // own. The record is a bare name and lands in the working folder.
    upload.start("/bin/sh",
                 {"-c", R"sh(exec "$0" --port "$1" --record "$3" "$(printf "$2")")sh", VPOD_UPLOAD_EXECUTABLE,
                  sim.devicePath(), R"(fw-\326\320\316\304.firmware)", record});
    QVERIFY(upload.waitForFinished(20000));
    const QString out = QString::fromUtf8(upload.readAllStandardOutput());
    const QString err = QString::fromUtf8(upload.readAllStandardError());
    QCOMPARE(upload.exitStatus(), QProcess::NormalExit);
    if (present) {
        QVERIFY2(upload.exitCode() == 0, qPrintable(err));
        QVERIFY(sim.waitForSessions(1, 5000));
        QTRY_COMPARE(sim.writtenImage(), m_firmware);
        QVERIFY2(out.contains("Writing " + shown + " through "), qPrintable(out));
        // On record as the messages show it, in valid UTF-8.
        const QByteArray kept = readFile(m_dir->filePath(record));
        // The converter counts the bytes it could not decode. A raw D6 copied into the record
        // would raise the count, while the escaped form is plain ASCII and leaves it at 0.
        QTextCodec::ConverterState state;
        QTextCodec::codecForMib(106)->toUnicode(kept.constData(), kept.size(), &state);
        QCOMPARE(state.invalidChars, 0);
        if (record.endsWith(".csv"))
            QVERIFY2(kept.contains("," + shown.toUtf8() + ","), kept.constData());
        else
            QCOMPARE(jsonLines(kept).value(0).value("firmware").toString(), shown);
    } else {
        QVERIFY2(upload.exitCode() == 2, qPrintable(err));
        QCOMPARE(err,
                 "vpod-upload: The firmware file " + shown +
                     " does not exist.\nvpod-upload: Nothing was sent to the flight controller. Choose the "
                     "firmware file again.\n");
        // A file that does not exist under its exact bytes ends the run before the port is used.
        QCOMPARE(sim.received(), QByteArray());
    }
}

void TestVpodUpload::portPaths_data()
{
    // The port column is what the user types and the opened column is the path expected in the
    // messages. They differ for bare names: "plain" is reported as DIR/plain and "null" as
    // /dev/null, while a name found nowhere is reported as it was typed.
    QTest::addColumn<QString>("port"); // DIR: the test's folder, the current one
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // %1: the path as it is opened
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("advice");

    // These templates name the path more than once; one arg() call fills all the places marked %1.
    const QString missing = "%1: opening the port: The port %1 cannot be opened: no such device";
    const QString notPort = "%1 is not a serial port. Name the flight controller's port";
    QTest::newRow("missing path") << "DIR/no-such-tty" << 3 << missing << "DIR/no-such-tty"
                                  << "%1 is not there: check the path";
    QTest::newRow("regular file")
        << "DIR/plain" << 3
        << "%1: opening the port: The port %1 cannot be opened: not a serial port (a regular file)"
        << "DIR/plain" << notPort;
    QTest::newRow("folder")
        << "DIR" << 3 << "%1: opening the port: The port %1 cannot be opened: not a serial port (a folder)"
        << "DIR" << notPort;
    QTest::newRow("device that is no terminal") << "/dev/null" << 3
                                                << "%1: opening the port: The port %1 cannot be opened: not "
                                                   "a serial port (a device that is not a terminal)"
                                                << "/dev/null" << notPort;
    // Bare names: the current folder first, then /dev.
    QTest::newRow("bare name of a file here")
        << "plain" << 3
        << "%1: opening the port: The port %1 cannot be opened: not a serial port (a regular file)"
        << "DIR/plain" << notPort;
    QTest::newRow("bare name of a device")
        << "null" << 3 << "%1: opening the port: The port %1 cannot be opened: not a serial port"
        << "/dev/null" << notPort;
    QTest::newRow("bare name found nowhere")
        << "ttyNoSuch7" << 3 << missing << "ttyNoSuch7"
        << "%1 is not there: there is no %1 in the current folder and no /dev/%1.";
    // The row that succeeds: its message is only the start of the "Writing ... through DIR/fc"
    // line, which the test completes, and it needs no advice. The link's own path is reported, not
    // the device it leads to.
    QTest::newRow("bare name of a link to the device here") << "fc" << 0 << "Writing "
                                                            << "DIR/fc"
                                                            << "";
}

void TestVpodUpload::portPaths()
{
    QFETCH(QString, port);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QString, opened);
    QFETCH(QString, advice);

    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = writeFirmware(m_firmware);
    QFile plain(m_dir->filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QFile::link(sim.devicePath(), m_dir->filePath("fc")));
    opened.replace("DIR", m_dir->path());

    // The second argument makes the test's folder the current one, which the bare names depend on.
    const Outcome outcome = run({"-p", port.replace("DIR", m_dir->path()), file}, m_dir->path());
    QVERIFY2(outcome.exitCode == exitCode, qPrintable(describe(outcome)));
    if (exitCode == 0) {
        QVERIFY2(outcome.out.contains(message + file + " through " + opened), qPrintable(outcome.out));
        QTRY_COMPARE(sim.writtenImage(), m_firmware);
        return;
    }
    // The first line tells what went wrong and the second what to do about it. value() gives an
    // empty string for a line that is not there, so short output fails the check instead of
    // running past the list.
    const QStringList lines = outcome.err.split('\n');
    QVERIFY2(lines.value(0).startsWith("vpod-upload: " + message.arg(opened)), qPrintable(outcome.err));
    QVERIFY2(lines.value(1).startsWith("vpod-upload: " + advice.arg(opened)), qPrintable(outcome.err));
    // Nothing takes away a port that never was one.
    QVERIFY2(!outcome.err.contains("ModemManager"), qPrintable(outcome.err));
    QCOMPARE(sim.received(), QByteArray());
}

void TestVpodUpload::busyPortNamesItsHolder()
{
    SimDevice sim(endlessErase());
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = writeFirmware(m_firmware);

    // The first program stays in the erase for up to 60 s, which gives the second one time to try
    // the same port and be refused.
    Run holder({"-p", sim.devicePath(), file});
    QVERIFY(holder.waitFor("Writing", QProcess::StandardOutput));
    const Outcome second = run({"-p", sim.devicePath(), file});
    QVERIFY2(second.exitCode == 3, qPrintable(describe(second)));
    QVERIFY2(second.err.contains("The port " + sim.devicePath() + " cannot be opened: the port is busy"),
             qPrintable(second.err));
    // The pid is compared with that of the real holder, so naming just any vpod-upload process
    // would not pass.
    QVERIFY2(second.err.contains(QStringLiteral("vpod-upload (pid %1)").arg(holder.pid())),
             qPrintable(second.err));
    // The refused attempt must leave the running upload undisturbed.
    QVERIFY(holder.running());
}

void TestVpodUpload::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // Text that has to occur in stdout. A null string occurs in any text, so the error rows leave
    // stdout unchecked. For stderr an empty string means more: nothing at all may be printed
    // there.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    const QString hint = "Try 'vpod-upload --help' for more information.";
    QTest::newRow("no file") << QStringList{} << 2 << QString() << hint;
    QTest::newRow("negative wait") << QStringList{"-w", "-2", "fw"} << 2 << QString() << hint;
    QTest::newRow("two files") << QStringList{"a", "b"} << 2 << QString() << hint;
    // VPOD_VERSION is a string literal that the preprocessor puts between its neighbours, so the
    // row expects the version this test was built with.
    QTest::newRow("version") << QStringList{"--version"} << 0 << "vpod-upload " VPOD_VERSION "\n"
                             << QString();
    QTest::newRow("help") << QStringList{"-h"} << 0 << "Usage: vpod-upload [options] FILE" << QString();
    QTest::newRow("list ports") << QStringList{"--list-ports"} << 0 << "\n" << QString();
}

void TestVpodUpload::usage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const Outcome outcome = run(args);
    QTEST(outcome.exitCode, "exitCode");
    QVERIFY2(outcome.out.contains(out), qPrintable(describe(outcome)));
    QVERIFY2(err.isEmpty() ? outcome.err.isEmpty() : outcome.err.contains(err),
             qPrintable(describe(outcome)));
}

void TestVpodUpload::waitLimits_data()
{
    QTest::addColumn<QStringList>("args"); // SIM: the device's path
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // in stdout; empty: stdout is; null: not looked at
    QTest::addColumn<QString>("err"); // the start of stderr; empty: stderr is empty

    // The wait begins with a look at the ports present, however short it is.
    QTest::newRow("0 s takes the port present") << QStringList{"--wait", "0", "-p", "SIM"} << 0 << "Done"
                                                << "";
    QTest::newRow("0.1 s, quiet") << QStringList{"-q", "--wait", "0.1", "-p", "SIM"} << 0 << ""
                                  << "";
    // QString() and "" differ here: the null string leaves stdout unchecked, while the empty one
    // in the quiet row above demands that nothing is printed.
    QTest::newRow("0 s, nothing present")
        << QStringList{"--wait", "0"} << 3 << QString()
        << "vpod-upload: no flight controller present (no serial port whose name contains \"STM\" or whose "
           "USB id is 0483:5740); connect the drone's USB cable, give --wait SECONDS to wait for it, or name "
           "its port with --port\n";
    QTest::newRow("0.5 s, nothing appears") << QStringList{"-w", "0.5"} << 3 << QString()
                                            << "vpod-upload: no flight controller appeared within 0.5 s";
}

void TestVpodUpload::waitLimits()
{
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    QFETCH(QString, err);
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    // Rows with SIM name their port and work on any machine. The others expect that no flight
    // controller is found.
    if (!args.contains("SIM"))
        requireNoFlightControllerPort();

    // replaceInStrings() changes args in place and returns it, so the firmware path is appended to
    // the same list, after the options.
    const Outcome outcome = run(args.replaceInStrings("SIM", sim.devicePath()) << writeFirmware(m_firmware));
    QTEST(outcome.exitCode, "exitCode");
    // isNull() has to be asked before isEmpty(), which is true for null strings as well and would
    // turn "not looked at" into "must be empty".
    if (!out.isNull())
        QVERIFY2(out.isEmpty() ? outcome.out.isEmpty() : outcome.out.contains(out),
                 qPrintable(describe(outcome)));
    QVERIFY2(err.isEmpty() ? outcome.err.isEmpty() : outcome.err.startsWith(err),
             qPrintable(describe(outcome)));
}

void TestVpodUpload::interruptWhileWaiting_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("waiting");
    // The codes follow the shell's custom of 128 plus the signal number: SIGINT is 2 and gives
    // 130, SIGTERM 15 gives 143, SIGHUP 1 gives 129.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString one = "Waiting for the flight controller";
    const QString all = "Taking every flight controller that appears within 60 s";
    const QStringList allOptions{"--all", "--wait", "60"};
    QTest::newRow("SIGINT") << int(SIGINT) << QStringList() << one << 130
                            << "interrupted while waiting for the flight controller; nothing was sent";
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList() << one << 143
                             << "ended by SIGTERM while waiting for the flight controller; nothing was sent";
    QTest::newRow("SIGHUP") << int(SIGHUP) << QStringList() << one << 129
                            << "ended by SIGHUP while waiting for the flight controller; nothing was sent";
    QTest::newRow("--all, SIGINT") << int(SIGINT) << allOptions << all << 130
                                   << "interrupted while waiting for flight controllers; nothing was sent";
    QTest::newRow("--all, SIGTERM")
        << int(SIGTERM) << allOptions << all << 143
        << "ended by SIGTERM while waiting for flight controllers; nothing was sent";
}

void TestVpodUpload::interruptWhileWaiting()
{
    QFETCH(int, signalNumber);
    QFETCH(QStringList, options);
    QFETCH(QString, waiting);
    QFETCH(QString, message);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer holds a signal back until the thread that took it next passes an instrumented
    // call; a vpod-upload that only waits spends its time in Qt's event loop and the system's port
    // listing, which this build leaves uninstrumented and ignored, and there the signal was seen to stay
    // held for over a minute (nothing pending for the system, nothing in the signal pipe). The plain and
    // address-sanitizer suites run these rows; the signals during an upload are run here too.
    QSKIP("a signal to a process idle in uninstrumented code is held back by ThreadSanitizer");
#endif
    requireNoFlightControllerPort();
    const QString file = writeFirmware(m_firmware);

    Run upload(options + QStringList{file});
    // The signal goes out only after the program has said that it is waiting, so it interrupts the
    // wait and not the start-up.
    QVERIFY(upload.waitFor(waiting, QProcess::StandardOutput));
    upload.signal(signalNumber);
    const Outcome outcome = upload.finish();
    QTEST(outcome.exitCode, "exitCode");
    // The whole of stderr is compared: one line that says what ended the run and that nothing was
    // sent, and no second message after it.
    QCOMPARE(outcome.err, "vpod-upload: " + message + "\n");
}

void TestVpodUpload::signalDuringUpload_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("signalNumbers");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // %1: the port
    QTest::addColumn<QString>("tally");   // a station's last line; empty: none

    // The first Ctrl-C only brings a request to press it again; the second gives the upload up.
    // SIGTERM and SIGHUP need to be sent just once.
    const QList<int> twice{SIGINT, SIGINT};
    QTest::newRow("SIGTERM")
        << QStringList() << QList<int>{SIGTERM} << 143
        << "vpod-upload: %1: upload ended by SIGTERM at 0 %; the device stays in its bootloader"
        << "";
    QTest::newRow("SIGHUP")
        << QStringList() << QList<int>{SIGHUP} << 129
        << "vpod-upload: %1: upload ended by SIGHUP at 0 %; the device stays in its bootloader"
        << "";
    QTest::newRow("Ctrl-C twice") << QStringList() << twice << 130
                                  << "vpod-upload: upload abandoned; the device stays in its bootloader"
                                  << "";
    QTest::newRow("--all, SIGTERM") << QStringList{"--all"} << QList<int>{SIGTERM} << 143
                                    << "vpod-upload: ended by SIGTERM; 1 upload(s) abandoned"
                                    << "";
    QTest::newRow("--all, Ctrl-C twice")
        << QStringList{"--all"} << twice << 130 << "vpod-upload: uploads abandoned"
        << "";
    // The tally counts what the record holds.
    const QString abandoned = "Station stopped: 0 done, 0 failed, 1 abandoned\n";
    QTest::newRow("--station, SIGTERM")
        << QStringList{"--station"} << QList<int>{SIGTERM} << 143
        << "vpod-upload: ended by SIGTERM; 1 upload(s) abandoned" << abandoned;
    QTest::newRow("--station, SIGHUP") << QStringList{"--station"} << QList<int>{SIGHUP} << 129
                                       << "vpod-upload: ended by SIGHUP; 1 upload(s) abandoned" << abandoned;
    QTest::newRow("--station, Ctrl-C twice")
        << QStringList{"--station"} << twice << 130 << "vpod-upload: uploads abandoned" << abandoned;
}

void TestVpodUpload::signalDuringUpload()
{
    QFETCH(QStringList, options);
    QFETCH(QList<int>, signalNumbers);
    QFETCH(QString, message);
    QFETCH(QString, tally);

    // The order of these three matters. Locals are destroyed in reverse, so the guard opens the
    // gate first, then the device goes, and the gate last. A check that fails early therefore does
    // not leave the device blocked in its callback while it is being destroyed.
    EraseGate gate;
    SimDevice sim(gate.options());
    auto letGo = qScopeGuard([&gate] { gate.release(); });
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));

    const QString record = m_dir->filePath("record.jsonl");
    Run upload(options + QStringList{"--record", record, "-p", sim.devicePath(), writeFirmware(m_firmware)});
    // The erase holds the host in a read that no signal breaks: the worker cannot be waited for.
    if (!QTest::qWaitFor([&gate] { return gate.reached(); }, 20000)) {
        // Killed first, so that finish() has a process that ends and the failure message can
        // include the output so far.
        upload.signal(SIGKILL);
        QFAIL(qPrintable("the erase was never reached: " + describe(upload.finish())));
    }
    // The port's lock, and a station's claim on the port beside it.
    const QStringList locks = lockFilesOf(upload.pid());
    QCOMPARE(locks.size(), options.contains("--station") ? 2 : 1);
    for (int i = 0; i < signalNumbers.size(); ++i) {
        upload.signal(signalNumbers[i]);
        if (i + 1 < signalNumbers.size()) {
            // Two equal signals sent back to back can merge into one, since a pending standard
            // signal is not queued. Waiting for the request to press again proves that the first
            // has been handled, and that the upload was still going on after it.
            QVERIFY(upload.waitFor("press Ctrl-C again", QProcess::StandardError));
            QVERIFY(upload.running());
        }
    }
    const Outcome outcome = upload.finish();
    QTEST(outcome.exitCode, "exitCode");
    QVERIFY2(outcome.err.contains(message.replace("%1", sim.devicePath())), qPrintable(describe(outcome)));
    // Only a station prints a tally, and it has to be the last thing on stdout. The other rows
    // must not print one.
    QVERIFY2(tally.isEmpty() ? !outcome.out.contains("Station stopped") : outcome.out.endsWith(tally),
             qPrintable(describe(outcome)));
    // The upload given up on is on record as such.
    const QList<QJsonObject> kept = jsonLines(readFile(record));
    // One upload, one line: giving up must neither lose the record nor write it twice.
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().value("outcome").toString(), QString("abandoned"));
    QCOMPARE(kept.first().value("port").toString(), sim.devicePath());
    // The program removes its lock files itself even though the worker is still stuck in a read.
    // Then the port is really opened, as the next program would do it.
    for (const QString &lock : locks)
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
    const QString problem = reopenProblem(sim.devicePath());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(sim.completedSessions(), 0);
}

void TestVpodUpload::closedOutput_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("one port") << QStringList();
    QTest::newRow("--all") << QStringList{"--all"};
}

void TestVpodUpload::closedOutput()
{
    QFETCH(QStringList, options);
    EraseGate gate;
    SimDevice sim(gate.options());
    auto letGo = qScopeGuard([&gate] { gate.release(); });
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));

    // `vpod-upload ... | head`: the reader is gone before the progress after the erase is written.
    QProcess upload;
    QProcess reader;
    // Has to be set before either process starts, because the pipe between them is made at the
    // start.
    upload.setStandardOutputProcess(&reader);
    upload.start(VPOD_UPLOAD_EXECUTABLE,
                 options + QStringList{"-p", sim.devicePath(), writeFirmware(m_firmware)});
    // "true" exits without reading anything, which leaves the pipe with no reader.
    reader.start("true", QStringList());
    // Also ends when the program has quit too early, so that such a failure shows in the checks
    // below instead of using up the full 20 s.
    QVERIFY(QTest::qWaitFor([&] { return gate.reached() || upload.state() == QProcess::NotRunning; }, 20000));
    QVERIFY(QTest::qWaitFor([&reader] { return reader.state() == QProcess::NotRunning; }, 20000));
    // Only now can the erase end. The progress that follows is thus written after the reader is
    // seen to be gone, which would by default end the process with SIGPIPE.
    gate.release();

    QVERIFY(upload.waitForFinished(20000));
    // A process killed by a signal would be reported as a crash. The upload has to go on to its
    // end, with exit code 0 and no complaint on stderr.
    QCOMPARE(upload.exitStatus(), QProcess::NormalExit);
    QCOMPARE(upload.exitCode(), 0);
    QCOMPARE(upload.readAllStandardError(), QByteArray());
    QVERIFY(sim.waitForSessions(1, 5000));
    QTRY_COMPARE(sim.writtenImage(), m_firmware);
}

void TestVpodUpload::allWritesEveryPort_data()
{
    QTest::addColumn<QList<SimOptions>>("devices");
    // The missing port is given beside working devices, which must still be written. The exit code
    // is then 3, against 1 when a device fails during its upload.
    QTest::addColumn<bool>("missingPort"); // one more port, that is not there
    QTest::addColumn<int>("exitCode");

    SimOptions hangup;
    hangup.hangupAtBlock = 5;
    // Each {} is a device with default options, that is, one without faults.
    QTest::newRow("every upload succeeds") << QList<SimOptions>{{}, {}, {}} << false << 0;
    QTest::newRow("one device hangs up midway") << QList<SimOptions>{{}, hangup, {}} << false << 1;
    SimOptions late;
    // Block 5, like the hang-up above: the test looks for "writing block 5 of 10" in both kinds of
    // failure.
    late.faults << blockFault(5, 1, SimOptions::FaultKind::Late);
    QTest::newRow("one device answers late") << QList<SimOptions>{{}, late} << false << 1;
    QTest::newRow("one port is missing") << QList<SimOptions>{{}, {}} << true << 3;
}

void TestVpodUpload::allOutgrowsALowOpenFileLimit_data()
{
    QTest::addColumn<bool>("hard");
    // The program raises its limit to the hard one, where all 32 run at once.
    QTest::newRow("soft limit 64") << false;
    // No more to be had: the uploads wait for one another, and all are written.
    QTest::newRow("soft and hard limit 64") << true;
}

void TestVpodUpload::allOutgrowsALowOpenFileLimit()
{
    // Each running upload holds a few descriptors: 32 drones at once, each erasing for a while, need more
    // than a limit of 64.
    QFETCH(bool, hard);
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The row with only a soft limit needs room above it for the program to raise the limit into.
    // With a hard limit of 64 as well there is nothing to raise, so the machine's own limit does
    // not matter.
    if (!hard && limit.rlim_max < 512)
        QSKIP("the hard limit of open files is too low here");
    // The pause keeps the uploads running side by side; with an instant erase the early ones could
    // finish, and give their descriptors back, before the late ones begin.
    SimOptions erasing;
    erasing.eraseMs = 300;
    std::vector<std::unique_ptr<SimDevice>> sims;
    QStringList args{"--all"};
    for (int i = 0; i < 32; ++i) {
        sims.push_back(std::make_unique<SimDevice>(erasing));
        QString error;
        QVERIFY2(sims.back()->start(&error), qPrintable(error));
        args << "--port" << sims.back()->devicePath();
    }
    const QString record = m_dir->filePath("drones.csv");
    // The limits apply to the child process only, so the test itself can keep its 32 simulators
    // open. The last two arguments are the limit of 64 open files and whether it is the hard limit
    // too.
    const Outcome outcome =
        Run(args << "--record" << record << writeFirmware(m_firmware), QString(), -1, 64, hard).finish();
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    const QString table = outcome.out.mid(outcome.out.indexOf(QRegularExpression("PORT +RESULT +TIME\n")));
    // Counts rows such as "PORT  ok  1.2 s". The lookahead leaves the closing newline unused,
    // because the next row needs it as its opening one; if the match took it, every second row of
    // a block would be missed.
    QVERIFY2(table.count(QRegularExpression("\\n\\S+ +ok +\\d+\\.\\d s(?=\\n)")) == 32, qPrintable(table));
    QList<UploadRecord> kept;
    QString why;
    // Read back with the record reader instead of text matching, which also shows that lines from
    // 32 uploads did not run into one another.
    QVERIFY2(readRecordFile(record, &kept, &why), qPrintable(why));
    QCOMPARE(kept.size(), 32);
    for (const UploadRecord &line : kept)
        QCOMPARE(line.outcome, UploadRecord::Outcome::Succeeded);
    for (const auto &sim : sims)
        QTRY_COMPARE(sim->writtenImage(), m_firmware);
}

void TestVpodUpload::allWritesEveryPort()
{
    QFETCH(QList<SimOptions>, devices);
    QFETCH(bool, missingPort);

    std::vector<std::unique_ptr<SimDevice>> sims;
    QStringList args{"--all"};
    for (const SimOptions &options : devices) {
        sims.push_back(std::make_unique<SimDevice>(options));
        QString error;
        QVERIFY2(sims.back()->start(&error), qPrintable(error));
        args << "--port" << sims.back()->devicePath();
    }
    const QString missing = m_dir->filePath("no-such-tty");
    if (missingPort)
        args << "--port" << missing;

    const Outcome outcome = run(args << writeFirmware(m_firmware));
    QTEST(outcome.exitCode, "exitCode");

    const QStringList lines = outcome.out.split('\n');
    const int heading = lines.indexOf(QRegularExpression("^PORT +RESULT +TIME$"));
    QVERIFY2(heading >= 0, qPrintable(describe(outcome)));
    // Looks for a table row of this port below the heading whose result begins with the given text
    // and which ends in a time such as "1.2 s". Port and result are escaped because the dots in
    // them would otherwise match any character. When nothing matches, indexOf() gives -1, which is
    // not above the heading either.
    auto row = [&](const QString &port, const QString &result) {
        const QRegularExpression pattern("^" + QRegularExpression::escape(port) + " +" +
                                         QRegularExpression::escape(result) + ".* +\\d+\\.\\d s$");
        return lines.indexOf(pattern, heading) > heading;
    };
    for (int i = 0; i < devices.size(); ++i) {
        SimDevice *sim = sims[size_t(i)].get();
        const QString port = sim->devicePath();
        // What the device was told to do decides what is expected: a device with a hang-up or a
        // fault must fail, and its neighbours must be written in full.
        if (devices[i].hangupAtBlock > 0 || !devices[i].faults.isEmpty()) {
            QCOMPARE(sim->completedSessions(), 0);
            // After an upload that broke off, the device must not have been sent this command.
            QVERIFY(!sim->received().contains("iap_jump_app"));
            const QString reason = devices[i].hangupAtBlock > 0
                                       ? "The connection to the flight controller was lost."
                                       : "The flight controller's answers got out of step";
            // The reason stands twice: in the table on stdout, and on stderr behind the port's
            // name.
            QVERIFY2(row(port, "writing block 5 of 10: " + reason), qPrintable(describe(outcome)));
            QVERIFY2(outcome.err.contains("vpod-upload: " + port + ": writing block 5 of 10"),
                     qPrintable(outcome.err));
        } else {
            QVERIFY(sim->waitForSessions(1, 5000));
            QCOMPARE(sim->writtenImage(), m_firmware);
            QVERIFY2(row(port, "ok"), qPrintable(describe(outcome)));
            // With several uploads at once each progress line begins with its port, or the figures
            // could not be told apart.
            QVERIFY2(lines.contains(port + ": 100%"), qPrintable(outcome.out));
        }
    }
    if (missingPort) {
        QVERIFY2(row(missing, "opening the port: The port " + missing + " cannot be opened: no such device"),
                 qPrintable(describe(outcome)));
        QVERIFY2(outcome.err.contains(missing + " is not there"), qPrintable(outcome.err));
    }
}

void TestVpodUpload::allGoesOnBesideAStuckDevice()
{
    SimDevice stuck(endlessErase());
    SimDevice quick;
    QString error;
    QVERIFY2(stuck.start(&error) && quick.start(&error), qPrintable(error));

    Run upload({"--all", "-p", stuck.devicePath(), "-p", quick.devicePath(), writeFirmware(m_firmware)});
    // The second device is written in full while the first one still erases.
    QVERIFY(upload.waitFor(quick.devicePath() + ": ok", QProcess::StandardOutput));
    QVERIFY(quick.waitForSessions(1, 5000));
    QCOMPARE(quick.writtenImage(), m_firmware);
    // The run must not end with the first finished upload, nor give up the one still erasing.
    QVERIFY(upload.running());
    // On a loaded machine the first port may be opened only now; its erase shows that it is.
    QTRY_VERIFY_WITH_TIMEOUT(stuck.received().contains("erase\r\n"), 10000);
    const QStringList locks = lockFilesOf(upload.pid());
    QVERIFY(!locks.isEmpty());

    upload.signal(SIGINT);
    // The first Ctrl-C names the number of uploads still running and stops none of them; by then
    // only the stuck one is left. The second one ends the run with 130.
    QVERIFY(upload.waitFor("1 upload(s) running", QProcess::StandardError));
    QVERIFY(upload.running());
    upload.signal(SIGINT);
    const Outcome outcome = upload.finish();
    QVERIFY2(outcome.exitCode == 130, qPrintable(describe(outcome)));
    // The abandoned device still gets its row in the table, so the user can see which drone is
    // left in its bootloader.
    QVERIFY2(outcome.out.contains(QRegularExpression(QRegularExpression::escape(stuck.devicePath()) +
                                                     " +abandoned; the device stays in its bootloader")),
             qPrintable(outcome.out));
    QCOMPARE(stuck.completedSessions(), 0);
    for (const QString &lock : locks)
        QVERIFY2(!QFile::exists(lock), qPrintable(lock));
}

void TestVpodUpload::allWithNothingToWrite_data()
{
    // FILE and EMPTY stand for paths that exist only once init() has made the folder; the test
    // puts them in.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("no flight controller present")
        << QStringList{"--all", "FILE"} << 3 << "vpod-upload: no flight controller present";
    QTest::newRow("none appears within the wait")
        << QStringList{"--all", "--wait", "0.3", "FILE"} << 3
        << "vpod-upload: no flight controller appeared within 0.3 s";
    // The file is looked at before any port: the missing port is never tried.
    QTest::newRow("unusable file") << QStringList{"--all", "-p", "/nonexistent/tty", "EMPTY"} << 2
                                   << "vpod-upload: The firmware file EMPTY is empty.\n";
}

void TestVpodUpload::allWithNothingToWrite()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    requireNoFlightControllerPort();
    const QString file = writeFirmware(m_firmware);
    const QString empty = m_dir->filePath("empty.firmware");
    QFile emptyFile(empty);
    QVERIFY(emptyFile.open(QIODevice::WriteOnly));
    emptyFile.close();
    args.replaceInStrings("FILE", file).replaceInStrings("EMPTY", empty);

    const Outcome outcome = run(args);
    QTEST(outcome.exitCode, "exitCode");
    QVERIFY2(outcome.err.startsWith(message.replace("EMPTY", empty)), qPrintable(describe(outcome)));
    // No table heading may appear, as no upload was begun.
    QVERIFY2(!outcome.out.contains("RESULT"), qPrintable(outcome.out));
}

void TestVpodUpload::resultsAsJsonAndRecord_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<SimOptions>>("devices");
    QTest::addColumn<int>("exitCode");

    SimOptions hangup;
    hangup.hangupAtBlock = 5;
    QTest::newRow("one port") << QStringList() << QList<SimOptions>{{}} << 0;
    QTest::newRow("one port that fails") << QStringList() << QList<SimOptions>{hangup} << 1;
    // The good devices on both sides of the failing one show that a failure does not spill over
    // into another upload's result.
    QTest::newRow("--all") << QStringList{"--all"} << QList<SimOptions>{{}, hangup, {}} << 1;
}

void TestVpodUpload::resultsAsJsonAndRecord()
{
    QFETCH(QStringList, options);
    QFETCH(QList<SimOptions>, devices);

    std::vector<std::unique_ptr<SimDevice>> sims;
    QStringList args = options;
    for (const SimOptions &device : devices) {
        sims.push_back(std::make_unique<SimDevice>(device));
        QString error;
        QVERIFY2(sims.back()->start(&error), qPrintable(error));
        args << "--port" << sims.back()->devicePath();
    }
    const QString csv = m_dir->filePath("drones.csv");
    const QString file = writeFirmware(m_firmware);
    const Outcome outcome = run(args << "--json"
                                     << "--record" << csv << "--station-id"
                                     << "line-7"
                                     << "--firmware-version"
                                     << "2.4.1" << file);
    QTEST(outcome.exitCode, "exitCode");

    // stdout carries one object per upload and nothing else; what the user reads went to stderr.
    const QList<QJsonObject> results = jsonLines(outcome.out.toUtf8());
    // A line that is no JSON object would still be counted by jsonLines(), but as an empty object
    // that the search by port below does not find.
    QCOMPARE(results.size(), devices.size());
    QVERIFY2(outcome.err.contains(devices.size() == 1 ? "Writing " : "RESULT"),
             qPrintable(describe(outcome)));
    const QStringList rows = QString::fromUtf8(readFile(csv)).split('\n', Qt::SkipEmptyParts);
    // One row per device and the header. The empty piece after the final newline has already been
    // dropped.
    QCOMPARE(rows.size(), devices.size() + 1);
    QCOMPARE(rows.first(), QString(RecordHeader));
    QSet<QString> uploadIds;
    for (int i = 0; i < devices.size(); ++i) {
        const QString port = sims[size_t(i)]->devicePath();
        // Looked up by port and not by position: uploads that run side by side may end in another
        // order than the one on the command line.
        const auto found = std::find_if(results.begin(), results.end(), [&](const QJsonObject &r) {
            return r.value("port").toString() == port;
        });
        QVERIFY2(found != results.end(), qPrintable(describe(outcome)));
        const bool fails = devices[i].hangupAtBlock > 0;
        QCOMPARE(found->value("outcome").toString(), QString(fails ? "failed" : "ok"));
        QCOMPARE(found->value("step").toString(), QString(fails ? "writing block 5 of 10" : ""));
        QCOMPARE(found->value("firmware").toString(), file);
        QCOMPARE(found->value("size").toInt(), m_firmware.size());
        QCOMPARE(found->value("sha256").toString(), sha256Of(m_firmware));
        QVERIFY(QDateTime::fromString(found->value("time").toString(), Qt::ISODateWithMs).isValid());
        QCOMPARE(found->value("schema").toInt(), 2);
        QCOMPARE(found->value("station").toString(), QString("line-7"));
        QCOMPARE(found->value("firmware_version").toString(), QString("2.4.1"));
        // A short code beside the readable message lets a script tell the cause without parsing
        // English text.
        QCOMPARE(found->value("code").toString(), QString(fails ? "block.link_lost" : "ok"));
        QCOMPARE(found->value("firmware_path").toString(), QFileInfo(file).absoluteFilePath());
        // Taken where the upload ran, in the order it ran, and within the test's own run.
        const QDateTime started =
            QDateTime::fromString(found->value("started").toString(), Qt::ISODateWithMs);
        const QDateTime ended = QDateTime::fromString(found->value("ended").toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid() && ended.isValid() && started <= ended);
        // A window of 60 s is wide enough for a slow machine, yet catches a time in the wrong zone
        // or one that was never set.
        QVERIFY(QDateTime::currentDateTimeUtc().addSecs(-60) < started);
        QCOMPARE(found->value("time").toString(), found->value("ended").toString());
        uploadIds << found->value("upload_id").toString();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const QString &r) {
            // The commas around the port keep /dev/pts/1 from matching the row of /dev/pts/10.
            return r.contains("," + port + ",") && r.contains(fails ? ",failed," : ",ok,");
        });
        QVERIFY2(row != rows.end(), qPrintable(rows.join('\n')));
        // The same id in both places shows that the JSON line and the CSV row describe the same
        // upload.
        QVERIFY2(row->contains("," + found->value("upload_id").toString() + ","), qPrintable(*row));
    }
    // A set keeps equal ids once, so a repeated id would make it smaller than the number of
    // devices.
    QCOMPARE(uploadIds.size(), devices.size());
}

void TestVpodUpload::unwritableRecordStopsBeforeSending_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("one port") << QStringList();
    QTest::newRow("--all") << QStringList{"--all"};
    QTest::newRow("--station") << QStringList{"--station"};
}

void TestVpodUpload::unwritableRecordStopsBeforeSending()
{
    QFETCH(QStringList, options);
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    // The folder does not exist, so the file can be neither opened nor created.
    const QString record = m_dir->filePath("no-such-folder/drones.csv");

    const Outcome outcome =
        run(options << "--record" << record << "-p" << sim.devicePath() << writeFirmware(m_firmware));
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(outcome.err.startsWith("vpod-upload: cannot write the record " + record),
             qPrintable(describe(outcome)));
    // An upload that could not be recorded must not begin: the record is tried before the device
    // gets its first byte.
    QCOMPARE(sim.received(), QByteArray());
}

void TestVpodUpload::recordThatIsAFileTheRunReads_data()
{
    QTest::addColumn<QStringList>("args"); // DIR: the test's folder; FW: the firmware; SIM: the device
    QTest::addColumn<QString>("message");

    // %1 takes the record as it was named on the command line, while the firmware keeps its own
    // name, so a link appears under the name the user typed.
    const QString firmware =
        "cannot write the record %1: it is the firmware file DIR/fc.firmware; name another "
        "file for the record";
    QTest::newRow("the firmware itself")
        << QStringList{"--record", "FW", "-p", "SIM", "FW"} << firmware.arg("DIR/fc.firmware");
    // A hard link has another path but is the same file, so comparing the two paths as text would
    // not find it out.
    QTest::newRow("a hard link to the firmware")
        << QStringList{"--record", "DIR/hard.csv", "-p", "SIM", "FW"} << firmware.arg("DIR/hard.csv");
    QTest::newRow("a symbolic link to the firmware, in a station")
        << QStringList{"--station", "--record", "DIR/soft.jsonl", "-p", "SIM", "FW"}
        << firmware.arg("DIR/soft.jsonl");
    // Here the content gives the mistake away: drones.csv begins with a record's header, and so is
    // refused as a firmware image.
    QTest::newRow("firmware and record the wrong way round")
        << QStringList{"--record", "FW", "-p", "SIM", "DIR/drones.csv"}
        << "DIR/drones.csv is a record of uploads, not a firmware image; are the firmware file and --record "
           "the "
           "wrong way round?";
    QTest::newRow("a port")
        << QStringList{"--all", "-p", "SIM", "-p", "DIR/drones.csv", "--record", "DIR/drones.csv", "FW"}
        << "cannot write the record DIR/drones.csv: it is the port DIR/drones.csv; name another "
           "file for the record";
}

void TestVpodUpload::recordThatIsAFileTheRunReads()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString file = writeFirmware(m_firmware);
    const QByteArray::size_type firmwareSize = m_firmware.size();
    QCOMPARE(::link(QFile::encodeName(file).constData(),
                    QFile::encodeName(m_dir->filePath("hard.csv")).constData()),
             0);
    // Both links are made for all rows and lead to the firmware, so writing through either would
    // damage the image.
    QVERIFY(QFile::link(file, m_dir->filePath("soft.jsonl")));
    // A record of earlier uploads, as a workshop keeps it.
    const QByteArray records =
        "time,host,port,serial,usb,firmware,size,sha256,outcome,step,message,seconds\n"
        "2024-05-06T07:08:09.012Z,bench-3,/dev/ttyACM0,,,fc.firmware,1189,,ok,,,3.000\n";
    // The header just written has the first twelve columns of RecordHeader, without those from
    // "schema" on, and must still be recognised as a record.
    QFile kept(m_dir->filePath("drones.csv"));
    QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write(records) == records.size());
    kept.close();

    // DIR is replaced last, and in the expected message as well, so that both name the same real
    // folder.
    args.replaceInStrings("FW", file)
        .replaceInStrings("SIM", sim.devicePath())
        .replaceInStrings("DIR", m_dir->path());
    const Outcome outcome = run(args);
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(outcome.err, "vpod-upload: " + message.replace("DIR", m_dir->path()) + "\n");
    // Nothing sent, nothing written to either file.
    QCOMPARE(sim.received(), QByteArray());
    // The contents are compared as well as the exit code: refusing is not enough if opening the
    // record had already emptied or extended the file.
    QCOMPARE(readFile(file), m_firmware);
    QCOMPARE(QFileInfo(file).size(), qint64(firmwareSize));
    QCOMPARE(readFile(m_dir->filePath("drones.csv")), records);
}

void TestVpodUpload::stationTakesEachPlugIn()
{
    SimOptions lasting;
    // With 0 the simulator goes on after a session instead of stopping, which one device needs to
    // play several drones in turn.
    lasting.sessions = 0;
    SimDevice sim(lasting);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    // The hub's socket: a name that is there while a drone is plugged in.
    const QString socket = m_dir->filePath("ttyACM0");
    const QString record = m_dir->filePath("drones.jsonl");

    Run station({"--station", "-p", socket, "--record", record, writeFirmware(m_firmware)});
    QVERIFY(station.waitFor("Station: writing", QProcess::StandardOutput));
    for (int drone = 1; drone <= 2; ++drone) {
        // Making the link is plugging a drone in, and removing it is pulling it out. The station
        // watches the name, so the same simulator behind it counts as a new drone each time.
        QVERIFY(QFile::link(sim.devicePath(), socket));
        QVERIFY(station.waitFor(QStringLiteral("done %1, failed 0, in progress 0").arg(drone),
                                QProcess::StandardOutput));
        QVERIFY(QFile::remove(socket));
        // Three scan intervals give the station time to see the name gone. If the link came back
        // between two scans, it would look like the drone already written and the second upload
        // would not start.
        QTest::qWait(3 * HmxFirmwareUpgradeWorker::ScanIntervalMs);
    }
    station.signal(SIGINT);
    const Outcome outcome = station.finish();
    // Ctrl-C is the normal way to end a station with nothing in progress, so it gives 0, not the
    // 130 of an upload that is given up.
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    QVERIFY2(outcome.out.contains("Station stopped: 2 done, 0 failed"), qPrintable(describe(outcome)));
    QTRY_COMPARE(sim.completedSessions(), 2);
    QTRY_COMPARE(sim.writtenImage(), m_firmware);
    const QList<QJsonObject> kept = jsonLines(readFile(record));
    QCOMPARE(kept.size(), 2);
    for (const QJsonObject &line : kept)
        QCOMPARE(line.value("outcome").toString(), QString("ok"));
}

void TestVpodUpload::secondStationOnTheSamePortRefuses()
{
    const QString socket = m_dir->filePath("ttyACM0");
    const QString file = writeFirmware(m_firmware);
    Run first({"--station", "-p", socket, file});
    QVERIFY(first.waitFor("Station: writing", QProcess::StandardOutput));
    // Neither name exists, so the claim is on the name and not on an open device. One port already
    // watched is enough to refuse the whole second station, although ttyACM1 is free.
    const Outcome second = run({"--station", "-p", socket, "-p", m_dir->filePath("ttyACM1"), file});
    QVERIFY2(second.exitCode == 3, qPrintable(describe(second)));
    QVERIFY2(second.err.startsWith(QStringLiteral("vpod-upload: %1 is watched by another station (pid %2)")
                                       .arg(socket)
                                       .arg(first.pid())),
             qPrintable(describe(second)));
    QVERIFY(first.running());
    first.signal(SIGINT);
    QCOMPARE(first.finish().exitCode, 0);
    // Once the first has stopped, its ports are free.
    Run third({"--station", "-p", socket, file});
    QVERIFY(third.waitFor("Station: writing", QProcess::StandardOutput));
    third.signal(SIGINT);
    QCOMPARE(third.finish().exitCode, 0);
}

void TestVpodUpload::stationKilledLeavesWholeRecords()
{
    // Drones plugged in and out as fast as they are written, and the station killed outright at a
    // moment that differs from round to round, between records or while one is written.
    SimOptions lasting;
    lasting.sessions = 0;
    // What the device receives is not looked at here, so it need not be kept through the many
    // sessions.
    lasting.keepReceived = false;
    SimDevice sim(lasting);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    const QString socket = m_dir->filePath("ttyACM0");
    const QString record = m_dir->filePath("drones.csv");
    // 100 bytes fit into one block of 128, which keeps each upload short and makes more records in
    // the same time.
    const QString file = writeFirmware(m_firmware.left(100));

    // The rounds shift the moment of the kill: 2, 3 and 4 drones, each left in for 0, 40 and 80 ms
    // more than a scan, and then 150, 220 or 290 ms after the last one is plugged in. All rounds
    // append to the same record, so a torn line from one round would still be found in the next.
    for (int round = 0; round < 3; ++round) {
        Run station({"--station", "-p", socket, "--record", record, file});
        QVERIFY(station.waitFor("Station: writing", QProcess::StandardOutput));
        const int plugIns = 2 + round;
        for (int i = 0; i < plugIns; ++i) {
            QFile::link(sim.devicePath(), socket);
            QTest::qWait(HmxFirmwareUpgradeWorker::ScanIntervalMs + 40 * round);
            QFile::remove(socket);
            QTest::qWait(HmxFirmwareUpgradeWorker::ScanIntervalMs);
        }
        QFile::link(sim.devicePath(), socket);
        QTest::qWait(150 + 70 * round);
        // A killed process leaves its locks behind (stale, as its pid is gone): taken away here.
        const QStringList locks = lockFilesOf(station.pid());
        station.signal(SIGKILL);
        const Outcome outcome = station.finish();
        for (const QString &lock : locks)
            QFile::remove(lock);
        QFile::remove(socket);
        // Every outcome shown was on record before it was shown.
        const int shown = outcome.out.count(": ok (");

        const QByteArray text = readFile(record);
        if (text.isEmpty()) {
            // Killed before its first drone was written (a slow build): nothing shown, nothing kept.
            QCOMPARE(shown, 0);
            continue;
        }
        const QStringList rows = QString::fromUtf8(text).split('\n');
        QCOMPARE(rows.first(), QString(RecordHeader));
        QCOMPARE(rows.last(), QString()); // the file ends with a whole line
        int okRows = 0;
        // Stops before the last piece, which is the empty one after the final newline, and starts
        // behind the header.
        for (int i = 1; i + 1 < rows.size(); ++i) {
            // Checks a row from end to end: a UTC time, the seconds with three decimals, schema 2,
            // an id of 36 characters, two more times, the code, and the absolute path of the
            // firmware. A row cut off at any point fails to match.
            QVERIFY2(
                rows[i].contains(QRegularExpression(
                    "^\\d{4}-\\d\\d-\\d\\dT[^,]*Z,.*,\\d+\\.\\d{3},2,[0-9a-f-]{36},.*Z,[a-z_.]+,/[^,]*$")),
                qPrintable(rows[i]));
            okRows += rows[i].contains(",ok,") ? 1 : 0;
        }
        // More rows than shown results are allowed, for two reasons: the kill may fall between
        // writing a record and showing it, and the file also holds the rows of earlier rounds.
        QVERIFY2(okRows >= shown, qPrintable(describe(outcome)));
    }
}

void TestVpodUpload::stationAtTheFileSizeLimit_data()
{
    QTest::addColumn<int>("room"); // bytes the record may still grow by
    // A regular expression, as the length of the whole line is not known here; hence the escaped
    // question mark.
    QTest::addColumn<QString>("why");
    QTest::newRow("room for part of a line")
        << 40 << "only 40 of \\d+ bytes could be written; is the disk full\\?";
    // Where the system would end the process with SIGXFSZ.
    QTest::newRow("no room") << 0 << "File too large";
}

void TestVpodUpload::stationAtTheFileSizeLimit()
{
    // Two drones written at once, and the record at the size limit for this process's files: each line
    // fails, is taken back and told, and the station takes no more drones and ends once both are done.
    // No SIGXFSZ ends it with the uploads running and nothing said.
    QFETCH(int, room);
    QFETCH(QString, why);
    SimOptions lasting;
    lasting.sessions = 0;
    SimDevice first(lasting);
    SimDevice second(lasting);
    QString error;
    QVERIFY2(first.start(&error) && second.start(&error), qPrintable(error));
    const QString record = m_dir->filePath("drones.jsonl");
    // 28 bytes repeated eight times make 224. With room for 40 more the limit is 264, so a line
    // can be started but not finished; with no room the first byte already fails.
    const QByteArray before = QByteArray("{\"note\":\"kept from before\"}\n").repeated(8);
    QFile kept(record);
    QVERIFY(kept.open(QIODevice::WriteOnly) && kept.write(before) == before.size());
    kept.close();

    Run station({"--station", "-p", first.devicePath(), "-p", second.devicePath(), "--record", record,
                 writeFirmware(m_firmware)},
                QString(), before.size() + room);
    // No signal is sent: the station has to end by itself once both uploads are done.
    const Outcome outcome = station.finish();
    // The drones were written, but their records were not, and that alone makes the exit code 1.
    QVERIFY2(outcome.exitCode == 1, qPrintable(describe(outcome)));
    // One message for each of the two uploads, so neither lost record goes unmentioned.
    QCOMPARE(outcome.err.count(QRegularExpression("cannot write the record " +
                                                  QRegularExpression::escape(record) + ": " + why + "\n")),
             2);
    QVERIFY2(outcome.err.contains(
                 "vpod-upload: no more flight controllers are taken, as their uploads could not be "
                 "recorded\n"),
             qPrintable(describe(outcome)));
    QVERIFY2(outcome.out.endsWith("Station stopped: 2 done, 0 failed\n"), qPrintable(describe(outcome)));
    QTRY_COMPARE(first.completedSessions(), 1);
    QTRY_COMPARE(second.completedSessions(), 1);
    // Byte for byte as before: the 40 bytes that did fit were removed again, and the older lines
    // are untouched.
    QCOMPARE(readFile(record), before);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestVpodUpload)
#include "tst_vpodupload.moc"
