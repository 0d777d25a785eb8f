#include "mainwindow.h"
#include "modalcloser.h"
#include "simdevice.h"
#include "testfile.h"

#include "hmxfirmwareupgradeworker.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

QByteArray sampleImage(int size, int seed)
{
    QByteArray image(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 31 + seed) & 0xff);
    return image;
}

} // namespace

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
    void deviceFails_data();
    void deviceFails();
    void openIsOffWhileRunning();
    void closeDuringUploadAsks();

private:
    QString writeImage(const QString &name, const QByteArray &image)
    {
        return writeTestFile(m_dir, name, image);
    }
    // The simulated device is present for the scan only while m_plugged is set.
    void offer(const SimDevice &sim);
    void chooseFile(MainWindow &window, const QString &path);
    void pressAutoUpdate(MainWindow &window);

    QTemporaryDir m_dir;
    std::shared_ptr<std::atomic_bool> m_plugged = std::make_shared<std::atomic_bool>(true);
};

void TestWindowWithDevice::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false\ndefault.debug=false"));
}

void TestWindowWithDevice::cleanup()
{
    HmxFirmwareUpgradeWorker::setDefaultPortSource(nullptr);
    m_plugged->store(true);
}

void TestWindowWithDevice::offer(const SimDevice &sim)
{
    const QString path = sim.devicePath();
    HmxFirmwareUpgradeWorker::setDefaultPortSource(
        std::make_shared<FunctionPortSource>([path, plugged = m_plugged] {
            QList<PortInfo> ports;
            if (plugged->load()) {
                PortInfo port;
                port.portName = path;
                port.friendlyName = QStringLiteral("STM32 Virtual ComPort (simulated)");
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
    ModalCloser box;
    window.findChild<QPushButton *>(QStringLiteral("flashButton"))->click();
    QVERIFY(box.handled());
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
    QVERIFY(progress.contains(15));
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("flashButton"))->isEnabled());
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("cancelButton"))->isEnabled());
    QCOMPARE(sim.completedSessions(), 1);
    QCOMPARE(sim.writtenImage(), image);
}

void TestWindowWithDevice::deviceFails_data()
{
    using Kind = SimOptions::FaultKind;
    QTest::addColumn<SimOptions>("options");
    auto fault = [](SimOptions::Step step, int block, int times, Kind kind) {
        SimOptions options;
        SimOptions::Fault f;
        f.step = step;
        f.block = block;
        f.times = times;
        f.kind = kind;
        options.faults << f;
        return options;
    };
    QTest::newRow("never acknowledges") << fault(SimOptions::Step::ClearFlag, 0, 1000, Kind::NoReply);
    // Replies out of step with the blocks: the flash may hold a shifted image.
    QTest::newRow("late acknowledgement") << fault(SimOptions::Step::Block, 2, 1, Kind::Late);
    QTest::newRow("acknowledged twice") << fault(SimOptions::Step::Block, 3, 1, Kind::Extra);
}

void TestWindowWithDevice::deviceFails()
{
    QFETCH(SimOptions, options);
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
    QVERIFY(window.findChild<QPushButton *>(QStringLiteral("flashButton"))->isEnabled());
    QVERIFY(sim.received().startsWith("iap_clear_flag"));
    QVERIFY(!sim.received().contains("iap_jump_app"));
    QCOMPARE(sim.completedSessions(), 0);

    // The reason names the port, as vpod-upload does, and the advice is the same as there.
    QVERIFY2(window.failureReason().startsWith(sim.devicePath() + QStringLiteral(": ")),
             qPrintable(window.failureReason()));
    QVERIFY(window.failureAdvice().contains(
        QStringLiteral("the update did not complete; reconnect the drone and try again")));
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

    // While the worker waits for the device the box keeps showing the file that is to be written.
    QVERIFY(!open->isEnabled());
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

QTEST_MAIN(TestWindowWithDevice)
#include "tst_window_sim.moc"
