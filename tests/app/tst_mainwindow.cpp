/*
 * Drives a MainWindow through its widgets and slots and checks what a user would see: texts,
 * progress, enabled buttons, focus, and whether a worker thread runs. Before the tests, a port
 * source that reports no ports is installed, so an upload started here keeps waiting until it is
 * cancelled, aborted or ended by closing the window. Other outcomes are scripted by calling
 * onLoadStart, onDownloadProgress and onLoadFinished directly. Boxes and dialogs block the click
 * that opens them, so the ModalCloser that answers one, and the debug lines to expect, are set up
 * before the click. Tests share only the temporary folder, the settings and the count of port
 * looks.
 */
#include "mainwindow.h"
#include "modalcloser.h"
#include "testfile.h"

#include "hmxfirmwareupgradeworker.h"

#include <QDeadlineTimer>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// These texts are compared as whole strings, so a changed comma or space in the window's wording
// fails the tests. LinkText belongs to the message box; the others are status bar messages.
const char ChooseFileText[] = "Please click on the open button to choose the firmware file";
const char LinkText[] = "Link the USB port on drone with that of the PC by your USB cable";
const char ConnectText[] = "Please disconnect all power of the drone, connect the USB";
const char SuccessText[] = "FW Update success";
const char FailText[] = "FW Update fail,Try again.";
const char RefusedText[] = "The firmware file cannot be used";

// The widgets a user works with, found by the object names that the window gives them.
struct Widgets
{
    // findChild searches the whole tree below the window and gives null when the name or the type
    // does not match. The pointers stay owned by the window, so a Widgets object must not be used
    // after its window is gone.
    explicit Widgets(QWidget &window)
        : flash(window.findChild<QPushButton *>(QStringLiteral("flashButton"))),
          cancel(window.findChild<QPushButton *>(QStringLiteral("cancelButton"))),
          open(window.findChild<QPushButton *>(QStringLiteral("openFile_pushButton"))),
          progress(window.findChild<QProgressBar *>(QStringLiteral("upgradeProgressBar"))),
          path(window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))),
          status(window.findChild<QStatusBar *>(QStringLiteral("statusBar")))
    {
    }
    // This is the temporary text set by showMessage(), and it is empty when none is shown.
    QString message() const { return status->currentMessage(); }

    QPushButton *flash;
    QPushButton *cancel;
    QPushButton *open;
    QProgressBar *progress;
    QLineEdit *path;
    QStatusBar *status;
};

// The debug lines of the open button: its own, then the chosen path.
void expectOpenLines(const QString &path)
{
    // ignoreMessage() has to come before the action that logs. It also works as a check: a test
    // fails when an announced line never arrives.
    QTest::ignoreMessage(QtDebugMsg, "openfile");
    // Qt's debug stream puts a QString in quotes, so the quotes are part of the expected line. An
    // empty path, from a cancelled dialog, is logged as a bare pair of quotes.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("\"%1\"").arg(path)));
}

} // namespace

// The window with real workers whose port scan never finds a port, so that an upload runs until it
// is aborted; outcomes are scripted by calling the window's slots.
// How often the window's workers have looked for ports.
static std::atomic<int> portLooks{0};

// Qt Test runs the private slots in the order of their declaration, with initTestCase() once
// before the rest. A slot ending in _data fills the table for the slot of the same name, which
// then runs once for each row.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void form_data();
    void form();
    void constructedState();
    void slotTable();
    void idleButtonsStartNothing();
    void loadStartWithoutWorker();
    void cancelAbortsAndStartsAgain();
    void outcomeDuringBoxStays_data();
    void outcomeDuringBoxStays();
    void downloadProgress_data();
    void downloadProgress();
    void openDialogFillsAndKeepsPath();
    void secondWayOfChoosingFile();
    void closeStopsScan();
    void unusableFileIsRefusedWithItsReason_data();
    void unusableFileIsRefusedWithItsReason();
    void keyboard();
    void enterAfterTheBoxLeavesTheWaitAlone();
    void openStartsInLastFolder();
    void droppedFileIsTaken();
    void droppedFileOfAnotherNameAsksFirst();

private:
    // All files land in the one shared folder, so each test picks names of its own. The name
    // missing.firmware must stay unwritten, because a row of the refusal test relies on its
    // absence.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        return writeTestFile(m_dir, name, content);
    }
    // The folder and its content are removed when the test object is destroyed, so files left by
    // one test are still there for the next.
    QTemporaryDir m_dir;
};

void TestMainWindow::initTestCase()
{
    // A failure inside initTestCase() keeps the other test functions from running, so no test
    // works with a folder that could not be made.
    QVERIFY(m_dir.isValid());
    // The remembered folder goes to a settings file of the tests' own.
    QStandardPaths::setTestModeEnabled(true);
    // A default-constructed QSettings finds its storage by these two names, so they are set before
    // the first one is created. The tests that check the remembered folder read the same storage.
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Update Tool"));
    // Drops what an earlier run of the tests stored, such as a remembered folder.
    QSettings().clear();
    // Only debug lines of matching categories are switched off. Lines awaited with ignoreMessage()
    // must stay on, since a filtered line would never arrive and would fail its test.
    QLoggingCategory::setFilterRules(QStringLiteral("vpod.*.debug=false"));
    // This has to be in place before any test starts an upload. The empty list keeps a worker in
    // its search, and the counter lets a test see that a search has begun. The counter is atomic
    // because the worker counts in its own thread while the test reads it in the main thread.
    HmxFirmwareUpgradeWorker::setDefaultPortSource(std::make_shared<FunctionPortSource>([] {
        ++portLooks;
        return QList<PortInfo>();
    }));
}

// The name of each row is the object name of the widget, which form() reads back as the current
// data tag. A row with an empty QRect() checks only class and parent.
void TestMainWindow::form_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");

    const QString central = QStringLiteral("centralWidget");
#ifdef VPOD_HAVE_WEBKIT
    // The class of webView depends on the build, and the comparison is by exact class name, so the
    // expected name has to follow the same switch.
    const QString webViewClass = QStringLiteral("QWebView");
#else
    const QString webViewClass = QStringLiteral("QWidget");
#endif
    QTest::newRow("centralWidget") << "QWidget"
                                   << "MainWindow" << QRect();
    QTest::newRow("flashButton") << "QPushButton" << central << QRect(140, 120, 113, 32);
    QTest::newRow("upgradeProgressBar") << "QProgressBar" << central << QRect(80, 80, 321, 23);
    QTest::newRow("cancelButton") << "QPushButton" << central << QRect(280, 120, 113, 32);
    QTest::newRow("webView") << webViewClass << central << QRect(300, 10, 16, 16);
    QTest::newRow("fileName_label") << "QLabel" << central << QRect(10, 30, 61, 21);
    QTest::newRow("filePath_lineEdit") << "QLineEdit" << central << QRect(80, 30, 181, 31);
    QTest::newRow("openFile_pushButton") << "QPushButton" << central << QRect(280, 30, 111, 31);
    QTest::newRow("statusBar") << "QStatusBar"
                               << "MainWindow" << QRect();
}

void TestMainWindow::form()
{
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    MainWindow window;
    QWidget *widget = window.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    // className() gives the exact class of the object, so even a subclass of the expected widget
    // fails here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QVERIFY(widget->parent());
    QCOMPARE(widget->parent()->objectName(), parentName);
    // A default QRect has no width or height and counts as invalid, which is how the central
    // widget and the status bar leave out the comparison.
    if (geometry.isValid())
        QCOMPARE(widget->geometry(), geometry);
}

void TestMainWindow::constructedState()
{
    MainWindow window;
    Widgets ui(window);

    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.windowTitle(), QStringLiteral("V-POD Uploader"));
    QCOMPARE(window.size(), QSize(418, 226));
    QVERIFY(!window.windowIcon().isNull());
    // menuWidget() only reports what is there, while menuBar() would create a menu bar by being
    // asked.
    QVERIFY(!window.menuWidget());
    QCOMPARE(window.centralWidget()->objectName(), QStringLiteral("centralWidget"));
    // QMainWindow creates a status bar on demand when it has none, so the comparison shows that
    // the bar found by name is the one the window really uses.
    QCOMPARE(window.statusBar(), ui.status);

    // The stacking order, bottom to top: the children list of the central widget after the raises.
    QStringList stacking;
    // raise() moves a widget to the end of its parent's children list, so the list order is the
    // stacking order. Children that are not widgets, such as a layout, are skipped.
    for (QObject *child : window.centralWidget()->children()) {
        if (child->isWidgetType())
            stacking << child->objectName();
    }
    // The list is complete, so a widget newly added directly to the central widget, or a changed
    // order of raises, fails here.
    QCOMPARE(stacking, QStringList({"webView", "flashButton", "upgradeProgressBar", "cancelButton",
                                    "fileName_label", "filePath_lineEdit", "openFile_pushButton"}));

    QCOMPARE(ui.flash->text(), QStringLiteral("Auto Update"));
    QCOMPARE(ui.cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(ui.open->text(), QStringLiteral("open"));
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("fileName_label"))->text(),
             QStringLiteral("fileName"));
    QCOMPARE(ui.message(), QString::fromLatin1(ChooseFileText));
    QCOMPARE(ui.progress->value(), 0);
    QCOMPARE(ui.progress->minimum(), 0);
    QCOMPARE(ui.progress->maximum(), 100);
    QVERIFY(ui.path->text().isEmpty());

    QVERIFY(ui.flash->isEnabled());
    QVERIFY(ui.cancel->isEnabled());
    QVERIFY(ui.open->isEnabled());
    QVERIFY(!ui.path->isEnabled());
    // The window is never shown in this test, so isVisible() would be false for every widget.
    // isHidden() tells that this one was hidden on purpose.
    QVERIFY(window.findChild<QWidget *>(QStringLiteral("webView"))->isHidden());
}

void TestMainWindow::slotTable()
{
    // Connections by signature text and the name-based auto-connection depend on these exact slots.
    const QList<QPair<QByteArray, QMetaMethod::Access>> expected = {
        {"onLoadStart()", QMetaMethod::Public},
        {"onLoadFinished(bool)", QMetaMethod::Public},
        {"onDownloadFinished()", QMetaMethod::Public},
        {"download()", QMetaMethod::Public},
        {"onDownloadProgress(qlonglong,qlonglong)", QMetaMethod::Public},
        {"onFileSelectRequested()", QMetaMethod::Private},
        {"onCancelButtonClicked()", QMetaMethod::Private},
        {"onUploadButtonClicked()", QMetaMethod::Private},
        {"on_openFile_pushButton_clicked()", QMetaMethod::Private},
    };
    // Counting from methodOffset() leaves out the methods inherited from QMainWindow and its
    // bases.
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QList<QPair<QByteArray, QMetaMethod::Access>> actual;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // A signal or invokable method added to the window would fail here, as only slots are
        // expected.
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        actual.append({method.methodSignature(), method.access()});
    }
    // The order counts as well as the names, so moving a slot's declaration also needs a change in
    // the table. Members called directly in these tests, such as showFailureDetails(), are not
    // listed and so must not become slots without a new row.
    QCOMPARE(actual, expected);
    // Equal numbers mean that the window declares no property of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
}

void TestMainWindow::idleButtonsStartNothing()
{
    MainWindow window;
    Widgets ui(window);
    // A value other than 0 makes the reset visible: the bar must go from 40 back to 0 although
    // nothing starts.
    ui.progress->setValue(40);

    {
        ModalCloser anyBox;
        QTest::ignoreMessage(QtDebugMsg, "Handling filename: \"\"");
        ui.flash->click();
        ui.cancel->click();
        // The closer would have dealt with any box opened by the two clicks, so an unhandled
        // closer means that none appeared.
        QVERIFY(!anyBox.handled());
    }
    QVERIFY(!window.workerThreadRunning());
    QCOMPARE(ui.progress->value(), 0);
    QCOMPARE(ui.message(), QString::fromLatin1(ChooseFileText));
    QVERIFY(ui.flash->isEnabled());
    QVERIFY(ui.cancel->isEnabled());
}

void TestMainWindow::loadStartWithoutWorker()
{
    MainWindow window;
    Widgets ui(window);

    // Puts the window in its busy state by hand, with no file chosen and no thread started.
    window.onLoadStart();
    QVERIFY(!ui.flash->isEnabled());
    QVERIFY(ui.cancel->isEnabled());
    QVERIFY(!ui.open->isEnabled());

    // Busy with no worker behind it: the abort request has no one to go to and must not crash.
    ui.cancel->click();
    // One click on Cancel turns the button off, so that the request is made once. Auto Update
    // stays off until an outcome arrives through onLoadFinished().
    QVERIFY(!ui.cancel->isEnabled());
    QVERIFY(!ui.flash->isEnabled());

    window.onLoadFinished(false);
    QVERIFY(ui.flash->isEnabled());
    // After an outcome Cancel is off, unlike in a fresh window, where it is on. The next start
    // turns it on again.
    QVERIFY(!ui.cancel->isEnabled());
    QVERIFY(ui.open->isEnabled());
    QCOMPARE(ui.message(), QString::fromLatin1(FailText));
}

void TestMainWindow::cancelAbortsAndStartsAgain()
{
    const QString file = writeFile(QStringLiteral("cancel.firmware"), QByteArray(300, 'x'));
    MainWindow window;
    Widgets ui(window);
    ui.path->setText(file);

    // Starts with the opening text, which differs from the expected one, so the later comparison
    // fails if the handler never ran.
    QString shownWithBox = ui.message();
    // The second round begins with the failure text of the first in the status bar and with Cancel
    // off, so it shows that a new start clears both.
    for (int run = 0; run < 2; ++run) {
        // The click on Auto Update does not return while the box is open. This handler runs inside
        // that wait, which is the one moment to read what the status bar shows behind the box.
        ModalCloser box([&](QWidget *modal) {
            shownWithBox = ui.message();
            qobject_cast<QDialog *>(modal)->accept();
        });
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Handling filename: \"%1\"").arg(file)));
        ui.flash->click();

        QVERIFY(box.handled());
        QCOMPARE(box.text(), QString::fromLatin1(LinkText));
        QCOMPARE(box.owner(), static_cast<QWidget *>(&window));
        QCOMPARE(box.title(), QStringLiteral("V-POD Uploader"));
        // No earlier outcome while the new run waits: the status bar asks for the drone at once.
        QCOMPARE(shownWithBox, QString::fromLatin1(ConnectText));
        QCOMPARE(ui.message(), QString::fromLatin1(ConnectText));
        QVERIFY(!ui.flash->isEnabled());
        QVERIFY(ui.cancel->isEnabled());
        QVERIFY(window.workerThreadRunning());

        // The wait ends at once, and the line under the buttons says it was the user's own Cancel.
        ui.progress->setValue(30);
        ui.cancel->click();
        QCOMPARE(ui.message(), QString::fromLatin1(FailText));
        QCOMPARE(window.findChild<QLabel *>(QStringLiteral("phase_label"))->accessibleName(),
                 QStringLiteral("Cancelled: nothing was written."));
        QCOMPARE(ui.progress->value(), 0);
        QVERIFY(ui.flash->isEnabled());
        QVERIFY(!ui.cancel->isEnabled());
        QVERIFY(window.failureReason().contains(QStringLiteral("cancelled")));
        // The window shows the outcome at once, but the thread ends a little later. It has to be
        // over before the next round starts a new one.
        QTRY_VERIFY(!window.workerThreadRunning());
    }
}

void TestMainWindow::outcomeDuringBoxStays_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("progress");

    // The test sets the bar to 100 before the outcome, so success must leave it at 100 and failure
    // must bring it back to 0.
    QTest::newRow("success") << true << SuccessText << 100;
    QTest::newRow("failure") << false << FailText << 0;
}

void TestMainWindow::outcomeDuringBoxStays()
{
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(int, progress);

    MainWindow window;
    Widgets ui(window);
    ui.path->setText(writeFile(QStringLiteral("box.firmware"), QByteArray(300, 'x')));

    // The real worker runs behind the scripted outcome. Once it has looked for ports, the progress 0 it
    // reports on starting is queued for this thread: deliver it first, so that it cannot land on top of
    // the scripted outcome.
    const int looksBefore = portLooks;
    ModalCloser box(
        [&](QWidget *modal) {
            QCoreApplication::sendPostedEvents();
            ui.progress->setValue(100);
            window.onLoadFinished(success);
            QVERIFY(ui.flash->isEnabled());
            QVERIFY(!ui.cancel->isEnabled());
            qobject_cast<QDialog *>(modal)->accept();
        },
        [&] { return portLooks > looksBefore; });
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Handling filename:")));
    ui.flash->click();

    // From here the box is closed and the rest of the click's handling has run. It must not put
    // the request to connect the drone over an outcome that came while the box was open.
    QVERIFY(box.handled());
    QCOMPARE(ui.message(), message);
    QCOMPARE(ui.progress->value(), progress);
    QVERIFY(ui.flash->isEnabled());
    QVERIFY(!ui.cancel->isEnabled());

    // The scripted outcome left the real worker scanning.
    window.close();
}

void TestMainWindow::downloadProgress_data()
{
    QTest::addColumn<qint64>("curr");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expected");

    // This is the value that downloadProgress() sets beforehand, so the two must be changed
    // together. No valid row results in 42, so an ignored call cannot be mistaken for a computed
    // one.
    const int unchanged = 42;
    QTest::newRow("1 of 3") << qint64(1) << qint64(3) << 33;
    // The percentage is cut, not rounded: 2 of 3 is 66.67 percent and shows as 66.
    QTest::newRow("2 of 3") << qint64(2) << qint64(3) << 66;
    QTest::newRow("3 of 3") << qint64(3) << qint64(3) << 100;
    // Both numbers are above 2147483647, the largest 32-bit signed value, so a narrowing to int
    // anywhere on the way would spoil the 50.
    QTest::newRow("beyond 32 bits") << qint64(3000000000) << qint64(6000000000) << 50;
    QTest::newRow("total 0") << qint64(5) << qint64(0) << unchanged;
    QTest::newRow("negative total") << qint64(5) << qint64(-3) << unchanged;
    // 7 of 3 would be 233 percent and -1 of 3 would be -33, both outside the bar's range of 0 to
    // 100, so the bar keeps its value.
    QTest::newRow("above the range") << qint64(7) << qint64(3) << unchanged;
    QTest::newRow("below the range") << qint64(-1) << qint64(3) << unchanged;
}

void TestMainWindow::downloadProgress()
{
    QFETCH(qint64, curr);
    QFETCH(qint64, total);
    QFETCH(int, expected);

    MainWindow window;
    Widgets ui(window);
    ui.progress->setValue(42);
    window.onDownloadProgress(curr, total);
    QCOMPARE(ui.progress->value(), expected);
}

void TestMainWindow::openDialogFillsAndKeepsPath()
{
    const QString file = writeFile(QStringLiteral("chosen.firmware"), QByteArray(10, 'x'));
    MainWindow window;
    Widgets ui(window);

    // The closer must exist before the click, because the click returns only after the dialog has
    // closed.
    ModalCloser choose(ModalCloser::chooseFile(file));
    QTest::ignoreMessage(QtDebugMsg, "openfile");
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("\"%1\"").arg(file)));
    ui.open->click();
    QCOMPARE(choose.title(), QStringLiteral("open file"));
    QCOMPARE(choose.nameFilters(), QStringList(QStringLiteral("Firmware Files (*.firmware)")));
    QCOMPARE(ui.path->text(), file);

    ModalCloser cancel(ModalCloser::cancelDialog());
    QTest::ignoreMessage(QtDebugMsg, "openfile");
    // The cancelled dialog yields an empty path, which is logged but must not reach the path box.
    QTest::ignoreMessage(QtDebugMsg, "\"\"");
    ui.open->click();
    QVERIFY(cancel.handled());
    // Cancelling the dialog keeps the file chosen before.
    QCOMPARE(ui.path->text(), file);
}

void TestMainWindow::secondWayOfChoosingFile()
{
    const QString file = writeFile(QStringLiteral("second.firmware"), QByteArray(300, 'x'));
    MainWindow window;
    Widgets ui(window);

    // The short start needs a chosen file; the path box does not count.
    ui.path->setText(file);
    // The slot is private, so it is called by name through the meta-object. invokeMethod() returns
    // false if no such slot exists, which makes a renamed slot fail here.
    QVERIFY(QMetaObject::invokeMethod(&window, "onUploadButtonClicked"));
    QVERIFY(!window.workerThreadRunning());
    QVERIFY(ui.flash->isEnabled());

    ModalCloser choose(ModalCloser::chooseFile(file));
    QVERIFY(QMetaObject::invokeMethod(&window, "onFileSelectRequested"));
    QCOMPARE(choose.title(), QStringLiteral("Open Firmware File"));
    QCOMPARE(choose.nameFilters(), QStringList(QStringLiteral("Firmware Files (*.firmware)")));

    {
        // Unlike Auto Update, this way of starting shows no box about the cable, so the closer
        // must stay unused.
        ModalCloser anyBox;
        QVERIFY(QMetaObject::invokeMethod(&window, "onUploadButtonClicked"));
        QVERIFY(!anyBox.handled());
    }
    QVERIFY(window.workerThreadRunning());
    QVERIFY(!ui.flash->isEnabled());
    QVERIFY(ui.cancel->isEnabled());
    QCOMPARE(ui.message(), QString::fromLatin1(ConnectText));

    // During an upload it aborts the worker, whose outcome then ends the busy state; the dialog starts
    // at the chosen file.
    ModalCloser cancel(ModalCloser::cancelDialog());
    QVERIFY(QMetaObject::invokeMethod(&window, "onFileSelectRequested"));
    QVERIFY(cancel.handled());
    QCOMPARE(cancel.directory(), QFileInfo(file).absolutePath());
    // The outcome comes from the worker's thread through the event loop, so it is waited for.
    // After a click on Cancel the same text is there at once.
    QTRY_COMPARE(ui.message(), QString::fromLatin1(FailText));
    QVERIFY(ui.flash->isEnabled());
}

void TestMainWindow::closeStopsScan()
{
    MainWindow window;
    Widgets ui(window);
    window.show();
    ui.path->setText(writeFile(QStringLiteral("close.firmware"), QByteArray(300, 'x')));
    // Answers the cable box, so that the click returns with the worker already searching.
    ModalCloser box;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Handling filename:")));
    ui.flash->click();
    QVERIFY(window.workerThreadRunning());

    window.close();
    // The window object still exists after close(), so it can be asked until the thread has ended.
    QTRY_VERIFY(!window.workerThreadRunning());
}

void TestMainWindow::unusableFileIsRefusedWithItsReason_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");

    // The reason quotes the path in the platform's own notation. The same converted string goes in
    // both columns, so the two match on each platform.
    const QString empty = QDir::toNativeSeparators(writeFile(QStringLiteral("empty.firmware"), QByteArray()));
    const QString missing = QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("missing.firmware")));
    const QString folder = QDir::toNativeSeparators(m_dir.path());
    QTest::newRow("empty") << empty << QStringLiteral("The firmware file %1 is empty.").arg(empty);
    QTest::newRow("missing") << missing
                             << QStringLiteral("The firmware file %1 does not exist.").arg(missing);
    QTest::newRow("folder") << folder << QStringLiteral("%1 is a folder, not a firmware file.").arg(folder);
#ifdef Q_OS_UNIX
    // The device exists and can be read, so only a check of the kind of file can refuse it.
    QTest::newRow("device") << "/dev/null" << QStringLiteral("/dev/null is not a regular file.");
    // The superuser reads whatever the permissions say.
    if (::geteuid() != 0) {
        const QString locked = writeFile(QStringLiteral("locked.firmware"), QByteArray(10, 'x'));
        // Leaves the owner's write permission alone, so the file exists and has content but cannot
        // be opened for reading.
        QFile::setPermissions(locked, QFileDevice::WriteOwner);
        QTest::newRow("no permission")
            << locked << QStringLiteral("You are not allowed to read the firmware file %1.").arg(locked);
    }
#endif
}

void TestMainWindow::unusableFileIsRefusedWithItsReason()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    const QString advice =
        QStringLiteral("Nothing was sent to the flight controller. Choose the firmware file again.");
    MainWindow window;
    // isVisible() is true only inside a window that is shown, so the checks of the link need this.
    window.show();
    Widgets ui(window);
    auto *link = window.findChild<QLabel *>(QStringLiteral("failureDetails_link"));
    QVERIFY(link);
    QVERIFY(!link->isVisible());
    ui.path->setText(path);
    ui.progress->setValue(40);

    // Refused before anything starts: no box asks for the cable, no worker runs.
    {
        ModalCloser none;
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Handling filename:")));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^firmware file refused: ")));
        ui.flash->click();
        QVERIFY(!none.handled());
    }
    QVERIFY(!window.workerThreadRunning());
    QVERIFY(ui.flash->isEnabled());
    // Cancel is still on, as in a fresh window: the refusal comes before the busy state, which
    // would have ended with Cancel off.
    QVERIFY(ui.cancel->isEnabled());
    QVERIFY(ui.open->isEnabled());
    QCOMPARE(ui.progress->value(), 0);

    // The window says so, and why: in the status bar's tip and behind a link.
    QCOMPARE(ui.message(), QString::fromLatin1(RefusedText));
    QCOMPARE(window.failureReason(), reason);
    QCOMPARE(window.failureAdvice(), QStringList(advice));
    // The tip joins the reason and the advice with a line break, in that order.
    QCOMPARE(ui.status->toolTip(), reason + QLatin1Char('\n') + advice);
    QVERIFY(link->isVisible());
    // Another text in the status bar needs the room.
    ui.status->showMessage(QString::fromLatin1(ConnectText));
    QVERIFY(!link->isVisible());
    // Showing the refusal text again brings the link back without a new refusal, so the link
    // follows the text in the status bar while the reason is kept.
    ui.status->showMessage(QString::fromLatin1(RefusedText));
    QVERIFY(link->isVisible());

    ModalCloser details;
    // Opens a modal box and returns only after it is closed, so the closer above has to be waiting
    // already.
    window.showFailureDetails();
    QVERIFY(details.handled());
    QCOMPARE(details.text(), reason);
    // No run began, so there is no run log to name.
    QCOMPARE(details.informativeText(), advice);
    QCOMPARE(details.owner(), static_cast<QWidget *>(&window));

    // A new run drops the old reason.
    window.onLoadStart();
    QVERIFY(window.failureReason().isEmpty());
    QVERIFY(ui.status->toolTip().isEmpty());
    QVERIFY(!link->isVisible());
}

void TestMainWindow::keyboard()
{
    MainWindow window;
    window.show();
    // Without an active window there is no focus widget, and the checks of the focus below would
    // have nothing to look at.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    Widgets ui(window);
    const QString file = writeFile(QStringLiteral("keys.firmware"), QByteArray(10, 'x'));

    // The focus follows the screen: the open button first, then the two buttons below.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(ui.open));
    // nextInFocusChain() gives the direct neighbour, so a widget placed between these buttons in
    // the tab order would fail the check.
    QCOMPARE(ui.open->nextInFocusChain(), static_cast<QWidget *>(ui.flash));
    QCOMPARE(ui.flash->nextInFocusChain(), static_cast<QWidget *>(ui.cancel));

    // Return on the main keyboard and Enter on the keypad are different key codes, and both have
    // to press the button.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
        ModalCloser choose(ModalCloser::chooseFile(file));
        expectOpenLines(file);
        QTest::keyClick(ui.open, Qt::Key(key));
        QVERIFY(choose.handled());
    }

    // The accelerators press the buttons without changing their texts. They work in the active window,
    // which a closed dialog does not always hand back here.
    const auto press = [&window](Qt::Key key) {
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, key, Qt::AltModifier);
    };
    ModalCloser choose(ModalCloser::chooseFile(file));
    expectOpenLines(file);
    press(Qt::Key_O);
    QVERIFY(choose.handled());
    // The text holds no ampersand, so the accelerator cannot come from the text and must be set
    // separately.
    QCOMPARE(ui.open->text(), QStringLiteral("open"));

    // With an empty path the press starts no upload, and the announced debug line is the proof
    // that it arrived.
    ui.path->clear();
    QTest::ignoreMessage(QtDebugMsg, "Handling filename: \"\"");
    press(Qt::Key_A);
    QCOMPARE(ui.flash->text(), QStringLiteral("Auto Update"));

    // Makes the window busy, so that the press of Cancel can be seen by the button going off.
    window.onLoadStart();
    press(Qt::Key_C);
    QVERIFY(!ui.cancel->isEnabled());
    QCOMPARE(ui.cancel->text(), QStringLiteral("Cancel"));

    // A button that is off stays off for its accelerator too.
    ModalCloser none;
    press(Qt::Key_O);
    QVERIFY(!none.handled());
}

void TestMainWindow::enterAfterTheBoxLeavesTheWaitAlone()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    Widgets ui(window);
    ui.path->setText(writeFile(QStringLiteral("enter.firmware"), QByteArray(300, 'x')));

    // Enter on Auto Update, Enter on the box's OK: the box goes, and with it the focus it had.
    ModalCloser box([](QWidget *modal) { QTest::keyClick(modal, Qt::Key_Return); });
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Handling filename:")));
    // Auto Update is turned off while it holds the focus. Qt then passes the focus on along the
    // tab order, where Cancel comes next, and a further Enter there would end the wait.
    ui.flash->setFocus();
    QTest::keyClick(ui.flash, Qt::Key_Return);
    QVERIFY(box.handled());
    QVERIFY(window.workerThreadRunning());

    // Offscreen, a closed box does not always hand the activation back: it is asked for here.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QWidget *focus = QApplication::focusWidget();
    QVERIFY(focus);
    QVERIFY(focus != ui.cancel);
    // The keys go to whichever widget has the focus now. The checks below show that none of them
    // reached Cancel or stopped the worker.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Space)})
        QTest::keyClick(focus, Qt::Key(key));
    QVERIFY(ui.cancel->isEnabled());
    QVERIFY(window.workerThreadRunning());
    QCOMPARE(ui.message(), QString::fromLatin1(ConnectText));

    // The order of Tab is the one it was.
    QCOMPARE(ui.open->nextInFocusChain(), static_cast<QWidget *>(ui.flash));
    QCOMPARE(ui.flash->nextInFocusChain(), static_cast<QWidget *>(ui.cancel));
    window.close();
}

void TestMainWindow::openStartsInLastFolder()
{
    // A folder apart from the shared one, so the remembered folder cannot be one that another test
    // left behind.
    QTemporaryDir other;
    QVERIFY(other.isValid());
    const QString file = writeTestFile(other, QStringLiteral("there.firmware"), QByteArray(10, 'x'));
    QSettings().clear();
    {
        // This window is destroyed before the next is made, so the folder can reach the second one
        // only through the stored settings.
        MainWindow window;
        ModalCloser choose(ModalCloser::chooseFile(file));
        expectOpenLines(file);
        // The temporary Widgets lives until the end of the statement, and the button belongs to
        // the window, so the click is valid.
        Widgets(window).open->click();
        QVERIFY(choose.handled());
    }
    MainWindow window;
    ModalCloser look(ModalCloser::cancelDialog());
    expectOpenLines(QString());
    Widgets(window).open->click();
    QCOMPARE(look.directory(), QFileInfo(file).absolutePath());
}

void TestMainWindow::droppedFileIsTaken()
{
    const QString file = writeFile(QStringLiteral("dropped.firmware"), QByteArray(10, 'x'));
    MainWindow window;
    Widgets ui(window);
    // Sends the two events that make up a drop straight to the window and returns after both are
    // handled. The result is true only if the window accepted the drag on entry and also the drop.
    const auto drop = [&](const QList<QUrl> &urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &dropped);
        return enter.isAccepted() && dropped.isAccepted();
    };

    // A folder is turned down, and so are two entries, even when both name the same file.
    QVERIFY(!drop({QUrl::fromLocalFile(m_dir.path())}));
    QVERIFY(!drop({QUrl::fromLocalFile(file), QUrl::fromLocalFile(file)}));
    QVERIFY(ui.path->text().isEmpty());

    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("dropped \"%1\"").arg(file)));
    QVERIFY(drop({QUrl::fromLocalFile(file)}));
    QCOMPARE(ui.path->text(), file);
    // A drop remembers its folder just as the open dialog does.
    QCOMPARE(QSettings().value(QStringLiteral("lastFolder")).toString(), QFileInfo(file).absolutePath());

    // Not while a run goes on, like the open button.
    window.onLoadStart();
    // Emptied first, so that a path taken by mistake during the run would show.
    ui.path->clear();
    QVERIFY(!drop({QUrl::fromLocalFile(file)}));
    QVERIFY(ui.path->text().isEmpty());
}

void TestMainWindow::droppedFileOfAnotherNameAsksFirst()
{
    const QString notes = writeFile(QStringLiteral("notes.txt"), QByteArray("notes\n"));
    const QString shouting = writeFile(QStringLiteral("SHOUTING.FIRMWARE"), QByteArray(10, 'x'));
    MainWindow window;
    window.show();
    Widgets ui(window);
    const auto drop = [&](const QString &path) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // The line is expected on each drop, before any question is answered, so a later No does
        // not prevent it.
        QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("dropped \"%1\"").arg(path)));
        QCoreApplication::sendEvent(&window, &dropped);
        return enter.isAccepted() && dropped.isAccepted();
    };

    // The dialog's own filter, in any case of letters: taken at once.
    {
        ModalCloser none;
        QVERIFY(drop(shouting));
        // The question is opened only after the drop has returned. Without a turn of the event
        // loop, a box still on its way would be missed and the check below would prove nothing.
        QCoreApplication::processEvents();
        QVERIFY(!none.handled());
    }
    QCOMPARE(ui.path->text(), shouting);

    // Any other name asks first, once the drop is over; No (the default) leaves the box as it was.
    for (const auto &answer :
         {qMakePair(int(QMessageBox::No), shouting), qMakePair(int(QMessageBox::Yes), notes)}) {
        ModalCloser question(ModalCloser::pressButton(answer.first));
        QVERIFY(drop(notes));
        // The question opens from the event loop after drop() has returned, so the test has to
        // keep that loop running until it is answered.
        QTRY_VERIFY(question.handled());
        QVERIFY2(question.text().contains(QStringLiteral("notes.txt")), qPrintable(question.text()));
        QCOMPARE(question.owner(), static_cast<QWidget *>(&window));
        QCOMPARE(question.title(), QStringLiteral("V-POD Uploader"));
        QCOMPARE(ui.path->text(), answer.second);
    }
}

// Provides main() with a QApplication and runs the test class. The moc output is included below
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
