#include "exitcode.h"
#include "mainwindow.h"
#include "modalcloser.h"
#include "recordkeeper.h"
#include "runlog.h"
#include "sessionundertest.h"
#include "simdevice.h"
#include "testfile.h"

#include "hmxfirmwareupgradeworker.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>

#include <sys/resource.h>

namespace {

QByteArray sampleImage(int size, int seed)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 31 + seed) & 0xff);
    return image;
}

const char RecordFileKey[] = "recordFile";

// A simulated flight controller with one fault.
SimOptions fault(SimOptions::Step step, int block, int times, SimOptions::FaultKind kind)
{
    SimOptions options;
    SimOptions::Fault f;
    f.step = step;
    f.block = block;
    f.times = times;
    f.kind = kind;
    options.faults << f;
    return options;
}

// The objects of a record file of JSON lines; an empty object for a line that does not parse.
QList<QJsonObject> recordLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

// Files of this process grow no larger than bytes while it lives, as if the disk were full.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        struct rlimit limited = m_saved;
        limited.rlim_cur = bytes;
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool ok() const { return m_ok; }

private:
    struct rlimit m_saved;
    void (*m_oldHandler)(int);
    bool m_ok = false;
};

} // namespace

// What a new user runs into, one row each (see asANewUserTriesIt()).
enum class Scene
{
    PluggedInBefore,       // the drone is there before Auto Update, and an earlier run's outcome is shown
    TypedAnotherName,      // a name typed into the open dialog that is not a .firmware file, answered No
    DialogCancelled,       // the open dialog cancelled after a file was chosen
    CancelledWhileWaiting, // Cancel pressed while the window waits for the drone
    DebuggerPortPresent,   // only a debugger's port is there while the window waits
    NextDrone,             // after a success, the key for the next drone while the one written stays in
    SecondWindow           // a second window while the first writes the drone
};
Q_DECLARE_METATYPE(Scene)

// The window against the simulated flight controller, reached through the worker's port scan as a USB
// virtual COM port would be: the whole road from the open button to the outcome in the status bar.
Q_DECLARE_METATYPE(SimOptions)

class TestWindowWithDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void uploadsTheChosenFile();
    void showsThePhase();
    void deviceFails_data();
    void deviceFails();
    void openIsOffWhileRunning();
    void sendsTheBytesItChecked();
    void closeDuringUploadAsks();
    void recordsEachUpload();
    void noRecordWithoutTheSetting_data();
    void noRecordWithoutTheSetting();
    void unwritableRecordSendsNothing();
    void recordThatCannotBeAppended();
    void closingDuringUploadIsRecorded();
    void detailsHandTheLogOver();
    void bothFrontEndsTellOneFailureAlike();
    void asANewUserTriesIt_data();
    void asANewUserTriesIt();

private:
    QString writeImage(const QString &name, const QByteArray &image)
    {
        return writeTestFile(m_dir, name, image);
    }
    // The simulated device is present for the scan only while m_plugged is set; with a serial number
    // it shows as the flight controller's USB device.
    void offer(const SimDevice &sim, const QString &serialNumber = QString());
    void chooseFile(MainWindow &window, const QString &path);
    void pressAutoUpdate(MainWindow &window);

    QTemporaryDir m_dir;
    QTemporaryDir m_settingsDir;
    std::shared_ptr<std::atomic_bool> m_plugged = std::make_shared<std::atomic_bool>(true);
};

void TestWindowWithDevice::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The window's settings go to a folder of this run's own.
    QVERIFY(m_settingsDir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Update Tool"));
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false\ndefault.debug=false"));
}

void TestWindowWithDevice::cleanup()
{
    HmxFirmwareUpgradeWorker::setDefaultPortSource(nullptr);
    m_plugged->store(true);
    QSettings().remove(QLatin1String(RecordFileKey));
    // Each test chooses its own file: none is remembered from the one before.
    QSettings().remove(QStringLiteral("lastFile"));
}

void TestWindowWithDevice::offer(const SimDevice &sim, const QString &serialNumber)
{
    const QString path = sim.devicePath();
    HmxFirmwareUpgradeWorker::setDefaultPortSource(
        std::make_shared<FunctionPortSource>([path, serialNumber, plugged = m_plugged] {
            QList<PortInfo> ports;
            if (plugged->load()) {
                PortInfo port;
                port.portName = path;
                port.friendlyName = QStringLiteral("STM32 Virtual ComPort (simulated)");
                if (!serialNumber.isEmpty()) {
                    port.serialNumber = serialNumber;
                    port.vendorId = 0x0483;
                    port.productId = 0x5740;
                }
                ports << port;
            }
            return ports;
        }));
}

void TestWindowWithDevice::chooseFile(MainWindow &window, const QString &path)
{
    ModalCloser dialog(ModalCloser::chooseFile(path));
    window.findChild<QPushButton *>(QStringLiteral("openFile_pushButton"))->click();
    QVERIFY(dialog.handled());
    QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->text(), path);
}

void TestWindowWithDevice::pressAutoUpdate(MainWindow &window)
{
    // The box that asks for the cable opens only while no flight controller is there; it is answered
    // here, or closes by itself once the port is taken.
    ModalCloser box;
    window.findChild<QPushButton *>(QStringLiteral("flashButton"))->click();
    QVERIFY(!QApplication::activeModalWidget());
}

void TestWindowWithDevice::uploadsTheChosenFile()
{
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);
    const QByteArray image = sampleImage(1000, 7);

    MainWindow window;
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("upgradeProgressBar"));
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    QList<int> progress;
    connect(bar, &QProgressBar::valueChanged, this, [&progress](int value) { progress << value; });

    chooseFile(window, writeImage(QStringLiteral("good.firmware"), image));
    pressAutoUpdate(window);

    QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
    QCOMPARE(bar->value(), 100);
    // Every value the run reported, each once and in order.
    QCOMPARE(progress, QList<int>({15, 25, 36, 47, 58, 69, 80, 91, 100}));
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("flashButton"))->isEnabled());
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("cancelButton"))->isEnabled());
    QCOMPARE(sim.completedSessions(), 1);
    QCOMPARE(sim.writtenImage(), image);
}

void TestWindowWithDevice::showsThePhase()
{
    SimOptions options;
    options.eraseMs = 1500; // long enough to be seen here
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    m_plugged->store(false);
    offer(sim);

    MainWindow window;
    auto *phase = window.findChild<QLabel *>(QStringLiteral("phase_label"));
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    QVERIFY(phase->text().isEmpty());
    chooseFile(window, writeImage(QStringLiteral("phases.firmware"), sampleImage(1000, 5)));
    pressAutoUpdate(window);

    // Beside the status text, which stays as it was. The label may shorten a text to its width (this
    // test's font is larger than a desktop's); what a screen reader is given is the whole text.
    const auto said = [phase] { return phase->accessibleName(); };
    QTRY_COMPARE(said(), QStringLiteral("Waiting for the flight controller..."));
    QCOMPARE(status->currentMessage(),
             QStringLiteral("Please disconnect all power of the drone, connect the USB"));
    m_plugged->store(true);
    QTRY_COMPARE(said(), QStringLiteral("Erasing the flash (up to 20 seconds)..."));
    QCOMPARE(status->currentMessage(),
             QStringLiteral("Please disconnect all power of the drone, connect the USB"));
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
    QCOMPARE(said(), QStringLiteral("Done. Next drone: Ctrl+N"));

    // The next press starts from nothing: a refused file leaves no phase of the last run behind.
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(m_dir.filePath(QStringLiteral("no-such.firmware")));
    window.findChild<QPushButton *>(QStringLiteral("flashButton"))->click();
    QCOMPARE(status->currentMessage(), QStringLiteral("The firmware file cannot be used"));
    QVERIFY(phase->text().isEmpty());
}

void TestWindowWithDevice::deviceFails_data()
{
    using Kind = SimOptions::FaultKind;
    QTest::addColumn<SimOptions>("options");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("nextStep");
    QTest::addColumn<QString>("where");
    const QString checkLink =
        "Check the USB cable and that all other power of the drone is off, reconnect the "
        "drone and upload again.";
    const QString outOfStep =
        "The flight controller's answers got out of step with what was sent, so the new "
        "firmware was not started.";
    QTest::newRow("never acknowledges")
        << fault(SimOptions::Step::ClearFlag, 0, 1000, Kind::NoReply)
        << "The flight controller does not answer." << checkLink
        << "Where it stopped: clearing the boot flag. No reply came within 1 s.";
    // Replies out of step with the blocks: the flash may hold a shifted image.
    QTest::newRow("late acknowledgement") << fault(SimOptions::Step::Block, 2, 1, Kind::Late) << outOfStep
                                          << "Reconnect the drone and upload again."
                                          << "Where it stopped: writing block 2 of 4.";
    QTest::newRow("acknowledged twice") << fault(SimOptions::Step::Block, 3, 1, Kind::Extra) << outOfStep
                                        << "Reconnect the drone and upload again."
                                        << "Where it stopped: writing block 3 of 4.";
}

void TestWindowWithDevice::deviceFails()
{
    QFETCH(SimOptions, options);
    QFETCH(QString, reason);
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);

    MainWindow window;
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("upgradeProgressBar"));
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(writeImage(QStringLiteral("failing.firmware"), sampleImage(500, 3)));
    pressAutoUpdate(window);

    QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update fail,Try again."), 30000);
    QCOMPARE(bar->value(), 0);
    // The line under the buttons ends with the reason, the details with the rest.
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("phase_label"))->accessibleName(), reason);
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("flashButton"))->isEnabled());
    QVERIFY(sim.received().startsWith("iap_clear_flag"));
    QVERIFY(!sim.received().contains("iap_jump_app"));
    QCOMPARE(sim.completedSessions(), 0);

    // What happened in plain words, one next step that fits, then where it stopped for support.
    QFETCH(QString, nextStep);
    QFETCH(QString, where);
    QCOMPARE(window.failureReason(), reason);
    QCOMPARE(window.failureAdvice(), QStringList({nextStep, where}));
    QVERIFY(status->toolTip().contains(window.failureReason()));
}

void TestWindowWithDevice::openIsOffWhileRunning()
{
    SimOptions options;
    options.sessions = 2;
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    m_plugged->store(false);
    offer(sim);
    const QByteArray first = sampleImage(700, 11);
    const QByteArray second = sampleImage(900, 29);
    const QString firstPath = writeImage(QStringLiteral("first.firmware"), first);
    const QString secondPath = writeImage(QStringLiteral("second.firmware"), second);

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    auto *open = window.findChild<QPushButton *>(QStringLiteral("openFile_pushButton"));
    chooseFile(window, firstPath);
    pressAutoUpdate(window);

    // While the worker waits for the device the box keeps showing the file that is to be written, and
    // Cancel can stop the wait.
    QVERIFY(!open->isEnabled());
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("cancelButton"))->isEnabled());
    {
        ModalCloser dialog(ModalCloser::chooseFile(secondPath));
        open->click();
        QVERIFY(!dialog.handled());
    }
    m_plugged->store(true);
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
    QVERIFY(open->isEnabled());
    QCOMPARE(window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->text(), firstPath);
    QCOMPARE(sim.writtenImage(), first);

    chooseFile(window, secondPath);
    pressAutoUpdate(window);
    QVERIFY(sim.waitForSessions(2, 30000));
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
    QCOMPARE(sim.writtenImage(), second);
}

void TestWindowWithDevice::sendsTheBytesItChecked()
{
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    m_plugged->store(false);
    offer(sim);
    const QByteArray image = sampleImage(700, 3);
    const QString path = writeImage(QStringLiteral("checked.firmware"), image);

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->setText(path);
    pressAutoUpdate(window);
    // The file changes while the window waits for the device: what goes out is what was checked.
    QCOMPARE(writeImage(QStringLiteral("checked.firmware"), QByteArray()), path);
    m_plugged->store(true);
    QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update success"), 30000);
    QCOMPARE(sim.writtenImage(), image);
}

void TestWindowWithDevice::closeDuringUploadAsks()
{
    // The erase leaves time to answer the question while the device is being written.
    SimOptions options;
    options.eraseMs = 1500;
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);

    MainWindow window;
    window.show();
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(writeImage(QStringLiteral("asked.firmware"), sampleImage(600, 5)));
    pressAutoUpdate(window);
    QTRY_VERIFY_WITH_TIMEOUT(sim.received().contains("erase"), 30000);
    // The worker told the window of the port before it wrote to it; that report is queued by now.
    QCoreApplication::processEvents();
    // The upload runs to its end whatever Cancel would say, so Cancel is off.
    auto *cancel = window.findChild<QPushButton *>(QStringLiteral("cancelButton"));
    QVERIFY(!cancel->isEnabled());
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("flashButton"))->isEnabled());

    ModalCloser question(ModalCloser::pressButton(QMessageBox::No));
    window.close();
    QVERIFY(question.handled());
    QCOMPARE(question.text(), MainWindow::closeQuestion());
    QVERIFY(window.isVisible());

    // Declined: the upload goes on to its end, and once it has ended the window closes without asking.
    QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update success"), 30000);
    QCOMPARE(sim.completedSessions(), 1);
    ModalCloser none;
    window.close();
    QVERIFY(!window.isVisible());
    QVERIFY(!none.handled());
}

void TestWindowWithDevice::recordsEachUpload()
{
    const QString recordPath = m_dir.filePath(QStringLiteral("records.jsonl"));
    QSettings().setValue(QLatin1String(RecordFileKey), recordPath);
    const QByteArray image = sampleImage(1000, 13);
    const QString imagePath = writeImage(QStringLiteral("recorded.firmware"), image);

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->setText(imagePath);
    {
        SimDevice sim;
        QString error;
        QVERIFY2(sim.start(&error), qPrintable(error));
        offer(sim, QStringLiteral("3560375B3036"));
        pressAutoUpdate(window);
        QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update success"), 30000);
        QCOMPARE(sim.writtenImage(), image);

        const QList<QJsonObject> records = recordLines(recordPath);
        QCOMPARE(records.size(), 1);
        const QJsonObject record = records.at(0);
        QCOMPARE(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
        QCOMPARE(record.value(QStringLiteral("port")).toString(), sim.devicePath());
        QCOMPARE(record.value(QStringLiteral("serial")).toString(), QStringLiteral("3560375B3036"));
        QCOMPARE(record.value(QStringLiteral("usb")).toString(), QStringLiteral("0483:5740"));
        QCOMPARE(record.value(QStringLiteral("firmware")).toString(), imagePath);
        QCOMPARE(record.value(QStringLiteral("size")).toDouble(), double(image.size()));
        QCOMPARE(record.value(QStringLiteral("sha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(record.value(QStringLiteral("step")).toString(), QString());
        QVERIFY(record.value(QStringLiteral("seconds")).toDouble() >= 0);
        const QDateTime ended =
            QDateTime::fromString(record.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        QVERIFY(ended.isValid());
        QVERIFY(qAbs(ended.secsTo(QDateTime::currentDateTimeUtc())) < 600);
    }

    // A failure is recorded with its step and the message the window shows.
    SimOptions options;
    SimOptions::Fault fault;
    fault.step = SimOptions::Step::Erase;
    fault.times = 1000;
    fault.kind = SimOptions::FaultKind::WrongAck;
    options.faults << fault;
    SimDevice failing(options);
    QString error;
    QVERIFY2(failing.start(&error), qPrintable(error));
    offer(failing);
    pressAutoUpdate(window);
    QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update fail,Try again."), 30000);

    const QList<QJsonObject> records = recordLines(recordPath);
    QCOMPARE(records.size(), 2);
    const QJsonObject record = records.at(1);
    QCOMPARE(record.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    QCOMPARE(record.value(QStringLiteral("port")).toString(), failing.devicePath());
    QCOMPARE(record.value(QStringLiteral("usb")).toString(), QString());
    QCOMPARE(record.value(QStringLiteral("step")).toString(), QStringLiteral("erasing the flash"));
    QCOMPARE(record.value(QStringLiteral("message")).toString(),
             window.failureReason() + " It answered 0x12 0x11 instead of the acknowledgement 0x12 0x10.");
    QCOMPARE(record.value(QStringLiteral("size")).toDouble(), double(image.size()));
    QCOMPARE(record.value(QStringLiteral("code")).toString(), QStringLiteral("erase.wrong_reply"));
    QCOMPARE(record.value(QStringLiteral("firmware_path")).toString(), imagePath);
    // Each run its own id; the two runs, one after the other.
    QVERIFY(record.value(QStringLiteral("upload_id")) != records.at(0).value(QStringLiteral("upload_id")));
    QVERIFY(records.at(0).value(QStringLiteral("ended")).toString() <=
            record.value(QStringLiteral("started")).toString());
}

void TestWindowWithDevice::noRecordWithoutTheSetting_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("absent") << false;
    QTest::newRow("empty") << true;
}

void TestWindowWithDevice::noRecordWithoutTheSetting()
{
    QFETCH(bool, present);
    if (present)
        QSettings().setValue(QLatin1String(RecordFileKey), QString());
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString imagePath = writeTestFile(folder, QStringLiteral("plain.firmware"), sampleImage(300, 1));
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->setText(imagePath);
    pressAutoUpdate(window);
    QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update success"), 30000);
    QCOMPARE(sim.completedSessions(), 1);
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("plain.firmware")});
}

void TestWindowWithDevice::unwritableRecordSendsNothing()
{
    const QString unwritable = m_dir.filePath(QStringLiteral("no-such-folder/records.csv"));
    QSettings().setValue(QLatin1String(RecordFileKey), unwritable);
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    auto *flash = window.findChild<QPushButton *>(QStringLiteral("flashButton"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(writeImage(QStringLiteral("unrecorded.firmware"), sampleImage(400, 2)));
    {
        // Refused at once: no box asks for the cable, and no run begins.
        ModalCloser none;
        flash->click();
        QVERIFY(!none.handled());
    }
    QCOMPARE(status->currentMessage(), QStringLiteral("FW Update fail,Try again."));
    QCOMPARE(window.failureReason(),
             QStringLiteral("cannot write the record %1: No such file or directory").arg(unwritable));
    QVERIFY(window.failureAdvice().join(QLatin1Char(' ')).contains(QLatin1String(RecordFileKey)));
    QVERIFY(flash->isEnabled());
    QVERIFY(!window.workerThreadRunning());

    // With a record that can be written the same device takes the image, in the first session it sees.
    const QString writable = m_dir.filePath(QStringLiteral("after-refusal.jsonl"));
    QSettings().setValue(QLatin1String(RecordFileKey), writable);
    pressAutoUpdate(window);
    QTRY_COMPARE_WITH_TIMEOUT(status->currentMessage(), QStringLiteral("FW Update success"), 30000);
    QVERIFY(sim.received().startsWith("iap_clear_flag"));
    QCOMPARE(sim.completedSessions(), 1);
    QCOMPARE(recordLines(writable).size(), 1);
}

void TestWindowWithDevice::recordThatCannotBeAppended()
{
    const QString recordPath = m_dir.filePath(QStringLiteral("full.csv"));
    QSettings().setValue(QLatin1String(RecordFileKey), recordPath);
    // A long name makes the record's line longer than the room left.
    const QString imagePath =
        writeImage(QString(120, QLatin1Char('n')) + QStringLiteral(".firmware"), sampleImage(500, 9));
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->setText(imagePath);
    {
        // Room for the port's lock file, not for the record's header and line.
        FileSizeLimit full(256);
        QVERIFY(full.ok());
        pressAutoUpdate(window);
        QTRY_VERIFY2_WITH_TIMEOUT(status->currentMessage().startsWith(QLatin1String("FW Update success")),
                                  qPrintable(status->currentMessage() + window.failureReason()), 30000);
    }
    // The upload's outcome stands, with the record's trouble beside it.
    QCOMPARE(status->currentMessage(), QStringLiteral("FW Update success, but its record was not written"));
    const QString expected = QStringLiteral("cannot write the record %1: only 256 of ").arg(recordPath);
    QVERIFY2(status->toolTip().startsWith(expected), qPrintable(status->toolTip()));
    QCOMPARE(sim.completedSessions(), 1);
    QCOMPARE(QFileInfo(recordPath).size(), qint64(0));
}

void TestWindowWithDevice::closingDuringUploadIsRecorded()
{
    const QString recordPath = m_dir.filePath(QStringLiteral("closed.jsonl"));
    QSettings().setValue(QLatin1String(RecordFileKey), recordPath);
    SimOptions options;
    options.eraseMs = 1500;
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim, QStringLiteral("3560375B3036"));

    MainWindow window;
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(writeImage(QStringLiteral("closed.firmware"), sampleImage(600, 4)));
    pressAutoUpdate(window);
    QTRY_VERIFY_WITH_TIMEOUT(sim.received().contains("erase"), 30000);
    QCoreApplication::processEvents();

    ModalCloser question(ModalCloser::pressButton(QMessageBox::Yes));
    window.close();
    QVERIFY(question.handled());
    QVERIFY(!window.isVisible());

    // Recorded as the window closes; the upload's own end, which follows, adds nothing.
    QList<QJsonObject> records = recordLines(recordPath);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).value(QStringLiteral("outcome")).toString(), QStringLiteral("abandoned"));
    QCOMPARE(records.at(0).value(QStringLiteral("port")).toString(), sim.devicePath());
    QCOMPARE(records.at(0).value(QStringLiteral("serial")).toString(), QStringLiteral("3560375B3036"));
    QCOMPARE(records.at(0).value(QStringLiteral("usb")).toString(), QStringLiteral("0483:5740"));
    QTRY_VERIFY_WITH_TIMEOUT(!window.workerThreadRunning(), 30000);
    QCOMPARE(recordLines(recordPath).size(), 1);
}

void TestWindowWithDevice::detailsHandTheLogOver()
{
    SimDevice sim(fault(SimOptions::Step::Block, 2, 1, SimOptions::FaultKind::Extra));
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    RunLog log(logs.path());
    log.install();

    MainWindow window;
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(writeImage(QStringLiteral("logged.firmware"), sampleImage(500, 9)));
    pressAutoUpdate(window);
    QTRY_COMPARE(window.findChild<QStatusBar *>(QStringLiteral("statusBar"))->currentMessage(),
                 QStringLiteral("FW Update fail,Try again."));
    const QString runFile = log.currentFile();
    QVERIFY(QFileInfo::exists(runFile));

    const auto press = [](const QString &text) {
        return [text](QWidget *modal) {
            for (auto *button : modal->findChildren<QPushButton *>()) {
                if (button->text() == text) {
                    button->click();
                    return;
                }
            }
            static_cast<QDialog *>(modal)->reject();
        };
    };
    {
        ModalCloser details(press(QStringLiteral("Copy the log's path")));
        window.showFailureDetails();
        QVERIFY(details.handled());
    }
    QCOMPARE(QGuiApplication::clipboard()->text(), QDir::toNativeSeparators(runFile));

    const QString copy = m_dir.filePath(QStringLiteral("for-support.log"));
    std::shared_ptr<ModalCloser> saveDialog;
    ModalCloser details([&](QWidget *modal) {
        // Waits for the dialog that follows the box, not for the box.
        saveDialog = std::make_shared<ModalCloser>(ModalCloser::chooseFile(copy), [] {
            return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()) != nullptr;
        });
        press(QStringLiteral("Save a copy of the log..."))(modal);
    });
    window.showFailureDetails();
    QVERIFY(saveDialog && saveDialog->handled());
    QFile saved(copy);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QFile original(runFile);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray savedBytes = saved.readAll();
    QVERIFY(savedBytes.contains("outcome: failed"));
    QCOMPARE(savedBytes, original.readAll());
}

void TestWindowWithDevice::bothFrontEndsTellOneFailureAlike()
{
    // One failure, a block refused on every attempt, through the window and through vpod-upload's
    // session and console view: one record line and the same words.
    const SimOptions refused = fault(SimOptions::Step::Block, 2, 6, SimOptions::FaultKind::WrongAck);
    const QByteArray image = sampleImage(600, 21);
    QString error;

    const QString windowRecord = m_dir.filePath(QStringLiteral("window-record.jsonl"));
    QSettings().setValue(QLatin1String(RecordFileKey), windowRecord);
    SimDevice windowSim(refused);
    QVERIFY2(windowSim.start(&error), qPrintable(error));
    offer(windowSim);
    MainWindow window;
    window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))
        ->setText(writeImage(QStringLiteral("alike.firmware"), image));
    pressAutoUpdate(window);
    QTRY_COMPARE_WITH_TIMEOUT(window.findChild<QStatusBar *>(QStringLiteral("statusBar"))->currentMessage(),
                              QStringLiteral("FW Update fail,Try again."), 30000);
    const QList<QJsonObject> windowLines = recordLines(windowRecord);
    QCOMPARE(windowLines.size(), 1);

    SimDevice consoleSim(refused);
    QVERIFY2(consoleSim.start(&error), qPrintable(error));
    const QString consoleRecord = m_dir.filePath(QStringLiteral("console-record.jsonl"));
    RecordKeeper record;
    QVERIFY2(record.open(QStringList{consoleRecord}, &error), qPrintable(error));
    SessionUnderTest console(image);
    QVERIFY(console.ready());
    ConsoleView::Options options;
    options.record = &record;
    SessionPlan plan;
    plan.ports = QStringList{consoleSim.devicePath()};
    console.start(plan, options, std::make_shared<FixedPortSource>(consoleSim.devicePath()));
    QVERIFY(console.waitForExit());
    QCOMPARE(console.exitCode(), ExitCode::DeviceFailed);
    const QList<QJsonObject> consoleLines = recordLines(consoleRecord);
    QCOMPARE(consoleLines.size(), 1);

    for (const char *field : {"outcome", "step", "message", "size", "sha256"})
        QCOMPARE(windowLines.first().value(QLatin1String(field)),
                 consoleLines.first().value(QLatin1String(field)));
    QCOMPARE(windowLines.first().value(QLatin1String("outcome")).toString(), QStringLiteral("failed"));
    QCOMPARE(windowLines.first().value(QLatin1String("step")).toString(),
             QStringLiteral("writing block 2 of 5"));
    // The window's line under the buttons is the reason; the console's failure line carries the same words
    // as the record's message.
    const QString reason = window.failureReason();
    QCOMPARE(reason, QStringLiteral("The flight controller gave an unexpected answer."));
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("phase_label"))->accessibleName(), reason);
    const QString message = consoleLines.first().value(QLatin1String("message")).toString();
    QVERIFY2(message.startsWith(reason), qPrintable(message));
    QVERIFY2(console.err().contains(message), qPrintable(console.err()));
}

void TestWindowWithDevice::asANewUserTriesIt_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::newRow("drone plugged in before Auto Update") << Scene::PluggedInBefore;
    QTest::newRow("typed name that is not .firmware, No") << Scene::TypedAnotherName;
    QTest::newRow("open dialog cancelled") << Scene::DialogCancelled;
    QTest::newRow("Cancel during the wait") << Scene::CancelledWhileWaiting;
    QTest::newRow("debugger's port during the wait") << Scene::DebuggerPortPresent;
    QTest::newRow("the next drone") << Scene::NextDrone;
    QTest::newRow("a second window") << Scene::SecondWindow;
}

void TestWindowWithDevice::asANewUserTriesIt()
{
    QFETCH(Scene, scene);
    SimOptions options;
    options.sessions = 2;
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    offer(sim);
    const QByteArray image = sampleImage(1200, 17);
    const QString firmware = writeImage(QStringLiteral("drone.firmware"), image);
    const QString connectText = QStringLiteral("Please disconnect all power of the drone, connect the USB");

    MainWindow window;
    auto *status = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    auto *path = window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"));
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("upgradeProgressBar"));
    auto *phase = window.findChild<QLabel *>(QStringLiteral("phase_label"));
    auto *cancel = window.findChild<QPushButton *>(QStringLiteral("cancelButton"));
    const auto line = [phase] { return phase->accessibleName(); };

    switch (scene) {
    case Scene::PluggedInBefore: {
        chooseFile(window, firmware);
        pressAutoUpdate(window);
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
        // The next drone: what the status bar says while the bar climbs, the box already gone.
        QStringList shownWhileWriting;
        connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
            if (value > 0 && value < 100)
                shownWhileWriting << status->currentMessage();
            if (QApplication::activeModalWidget())
                shownWhileWriting << QStringLiteral("a box is open");
        });
        pressAutoUpdate(window);
        QTRY_COMPARE(sim.completedSessions(), 2);
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
        QVERIFY(!shownWhileWriting.isEmpty());
        QCOMPARE(shownWhileWriting.filter(connectText).size(), shownWhileWriting.size());
        QCOMPARE(sim.writtenImage(), image);
        break;
    }
    case Scene::TypedAnotherName: {
        const QString notes =
            writeImage(QStringLiteral("notes.txt"), QByteArray("38 bytes of notes, not firmware at all\n"));
        std::shared_ptr<ModalCloser> question;
        ModalCloser dialog([&](QWidget *modal) {
            // Created now, so that it waits for the box that follows the dialog, not for the dialog.
            question = std::make_shared<ModalCloser>(ModalCloser::pressButton(QMessageBox::No), [] {
                return qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) != nullptr;
            });
            ModalCloser::chooseFile(notes)(modal);
        });
        window.findChild<QPushButton *>(QStringLiteral("openFile_pushButton"))->click();
        QVERIFY(dialog.handled());
        QVERIFY(question && question->handled());
        QVERIFY2(question->text().contains(QStringLiteral("notes.txt")), qPrintable(question->text()));
        QVERIFY(path->text().isEmpty());
        // Auto Update with no file says so, and starts nothing.
        window.findChild<QPushButton *>(QStringLiteral("flashButton"))->click();
        QCOMPARE(line(), QStringLiteral("No firmware file is chosen yet."));
        QVERIFY(!window.workerThreadRunning());
        QTest::qWait(300);
        QVERIFY(sim.received().isEmpty());
        break;
    }
    case Scene::DialogCancelled: {
        chooseFile(window, firmware);
        ModalCloser cancelled(ModalCloser::cancelDialog());
        window.findChild<QPushButton *>(QStringLiteral("openFile_pushButton"))->click();
        QVERIFY(cancelled.handled());
        QCOMPARE(path->text(), firmware);
        pressAutoUpdate(window);
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
        QCOMPARE(sim.writtenImage(), image);
        break;
    }
    case Scene::CancelledWhileWaiting: {
        m_plugged->store(false);
        chooseFile(window, firmware);
        pressAutoUpdate(window);
        QTRY_VERIFY(line().startsWith(QStringLiteral("Waiting for the flight controller...")));
        QCOMPARE(status->currentMessage(), connectText);
        cancel->click();
        QCOMPARE(line(), QStringLiteral("Cancelled: nothing was written."));
        QVERIFY(!window.workerThreadRunning());
        m_plugged->store(true);
        QTest::qWait(300);
        QVERIFY(sim.received().isEmpty());
        break;
    }
    case Scene::NextDrone: {
        // A shortcut reaches the active window only.
        window.show();
        chooseFile(window, firmware);
        pressAutoUpdate(window);
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
        // The drone just written stays plugged in: it is not written again.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
        QVERIFY(window.workerThreadRunning());
        QVERIFY(!QApplication::activeModalWidget());
        QTRY_VERIFY(line().startsWith(QStringLiteral("Waiting for the next drone")));
        QTest::qWait(500);
        QCOMPARE(sim.completedSessions(), 1);
        // Pulled out, and the next one plugged in where it was.
        m_plugged->store(false);
        QTest::qWait(500);
        m_plugged->store(true);
        QTRY_COMPARE(sim.completedSessions(), 2);
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
        QCOMPARE(sim.writtenImage(), image);
        break;
    }
    case Scene::SecondWindow: {
        SimOptions slow;
        slow.eraseMs = 1500; // the first window holds the port that long at least
        SimDevice held(slow);
        QVERIFY2(held.start(&error), qPrintable(error));
        offer(held);
        chooseFile(window, firmware);
        pressAutoUpdate(window);
        QTRY_VERIFY(line().startsWith(QStringLiteral("Erasing")));
        MainWindow second;
        second.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->setText(firmware);
        pressAutoUpdate(second);
        const auto secondLine = [&second] {
            return second.findChild<QLabel *>(QStringLiteral("phase_label"))->accessibleName();
        };
        // The second skips the drone being written and waits for the next, without a failure.
        QTRY_VERIFY(
            secondLine().startsWith(QStringLiteral("Waiting for the next drone (%1 is being written by "
                                                   "another window)...")
                                        .arg(held.devicePath())));
        QTRY_COMPARE(status->currentMessage(), QStringLiteral("FW Update success"));
        QCOMPARE(held.completedSessions(), 1);
        QCOMPARE(held.writtenImage(), image);
        QVERIFY(second.workerThreadRunning());
        QCOMPARE(second.findChild<QStatusBar *>(QStringLiteral("statusBar"))->currentMessage(), connectText);
        second.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
        QCOMPARE(secondLine(), QStringLiteral("Cancelled: nothing was written."));
        break;
    }
    case Scene::DebuggerPortPresent: {
        HmxFirmwareUpgradeWorker::setDefaultPortSource(std::make_shared<FunctionPortSource>([] {
            PortInfo stlink;
            stlink.portName = QStringLiteral("ttyACM7");
            stlink.friendlyName = QStringLiteral("STM32 STLink");
            stlink.vendorId = 0x0483;
            stlink.productId = 0x374B;
            return QList<PortInfo>{stlink};
        }));
        chooseFile(window, firmware);
        pressAutoUpdate(window);
        // Named on screen, with why, once the wait has gone on a few seconds; the time waited beside.
        QTRY_VERIFY_WITH_TIMEOUT(line().contains(QStringLiteral("ttyACM7 (a debugger's port)")), 10000);
        QVERIFY2(line().contains(QStringLiteral(" s;")), qPrintable(line()));
        cancel->click();
        QVERIFY(sim.received().isEmpty());
        break;
    }
    }
}

QTEST_MAIN(TestWindowWithDevice)
#include "tst_window_sim.moc"
