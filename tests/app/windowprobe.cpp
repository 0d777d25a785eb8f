// Runs the program's real start-up and then drives or inspects the window it shows, for the tests that
// need a process of their own (the language follows the process's locale) and for screenshots.
//
//   vpod-window-probe texts EXIT_CODE          print the window's texts as key=value lines, exit with
//   EXIT_CODE vpod-window-probe shot FILE.png            save a picture of the window as the screen shows it
//   vpod-window-probe close-on-input FIRMWARE [DEVICE]
//                                              start an upload (DEVICE: a port that qualifies; none: the scan
//                                              finds nothing), print "started" and each status text, close
//                                              the window on input
//   vpod-window-probe upload FIRMWARE          start an upload with the ports the system lists, print the
//                                              outcome (and a failure's reason and advice), exit 0 when the
//                                              firmware was written
//   vpod-window-probe link-box FIRMWARE        press Auto Update and print the text and the button of the
//                                              box that asks for the USB cable (Qt's own text)

#include "mainwindow.h"
#include "modalcloser.h"
#include "startup.h"

#include "hmxfirmwareupgradeworker.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

void say(const QString &key, const QString &value)
{
    const QByteArray line = (key + QLatin1Char('=') + value + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

template <typename Widget> Widget *part(MainWindow &window, const char *name)
{
    return window.findChild<Widget *>(QLatin1String(name));
}

void printTexts(MainWindow &window, int exitCode)
{
    say(QStringLiteral("title"), window.windowTitle());
    say(QStringLiteral("flash"), part<QPushButton>(window, "flashButton")->text());
    say(QStringLiteral("cancel"), part<QPushButton>(window, "cancelButton")->text());
    say(QStringLiteral("label"), part<QLabel>(window, "fileName_label")->text());
    say(QStringLiteral("open"), part<QPushButton>(window, "openFile_pushButton")->text());
    say(QStringLiteral("status"), part<QStatusBar>(window, "statusBar")->currentMessage());

    ModalCloser openDialog(ModalCloser::cancelDialog());
    part<QPushButton>(window, "openFile_pushButton")->click();
    say(QStringLiteral("openDialog"), openDialog.title());
    say(QStringLiteral("openFilter"), openDialog.nameFilters().join(QLatin1Char(';')));

    ModalCloser selectDialog(ModalCloser::cancelDialog());
    QMetaObject::invokeMethod(&window, "onFileSelectRequested");
    say(QStringLiteral("selectDialog"), selectDialog.title());

    // A file that is not there is refused before anything starts, in the window's language.
    part<QLineEdit>(window, "filePath_lineEdit")->setText(QStringLiteral("/nonexistent/probe.firmware"));
    part<QPushButton>(window, "flashButton")->click();
    say(QStringLiteral("refused"), part<QStatusBar>(window, "statusBar")->currentMessage());
    say(QStringLiteral("refusedReason"), window.failureReason());

    QCoreApplication::exit(exitCode);
}

void savePicture(MainWindow &window, const QString &file)
{
    // Painting follows the first exposure; the picture is taken once it has settled.
    auto *poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, file] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed())
            return;
        poll->stop();
        QTimer::singleShot(500, &window, [&window, file] {
            const QPixmap picture = window.screen()->grabWindow(window.winId());
            const bool saved = !picture.isNull() && picture.save(file);
            say(QStringLiteral("saved"), saved ? file : QString());
            QCoreApplication::exit(saved ? 0 : 1);
        });
    });
    poll->start(20);
}

// The real detection: whatever ports the system lists, as for a user.
void uploadAndReport(MainWindow &window, const QString &firmware)
{
    part<QLineEdit>(window, "filePath_lineEdit")->setText(firmware);
    // The box that asks for the cable opens only while no flight controller is listed.
    auto *box = new ModalCloser;
    box->setParent(&window);
    auto *flash = part<QPushButton>(window, "flashButton");
    flash->click();
    // The button is off while the upload runs, and back on once it has ended either way.
    auto *poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, flash, poll] {
        if (!flash->isEnabled())
            return;
        poll->stop();
        const int progress = part<QProgressBar>(window, "upgradeProgressBar")->value();
        say(QStringLiteral("status"), part<QStatusBar>(window, "statusBar")->currentMessage());
        say(QStringLiteral("progress"), QString::number(progress));
        // A failure's words as the person sees them: the reason, then the next step and where it stopped.
        if (!window.failureReason().isEmpty())
            say(QStringLiteral("reason"), window.failureReason());
        for (const QString &line : window.failureAdvice())
            say(QStringLiteral("advice"), line);
        QCoreApplication::exit(progress == 100 ? 0 : 1);
    });
    poll->start(50);
}

// The box Auto Update opens: our text, and on its one button Qt's own, which follows the language only
// where Qt's catalogue was found.
void readLinkBox(MainWindow &window, const QString &firmware)
{
    part<QLineEdit>(window, "filePath_lineEdit")->setText(firmware);
    ModalCloser box([](QWidget *modal) {
        auto *messageBox = qobject_cast<QMessageBox *>(modal);
        const QList<QAbstractButton *> buttons =
            messageBox ? messageBox->buttons() : QList<QAbstractButton *>();
        say(QStringLiteral("boxButton"), buttons.size() == 1 ? buttons.first()->text() : QString());
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->accept();
    });
    part<QPushButton>(window, "flashButton")->click();
    say(QStringLiteral("boxText"), box.text());
    QCoreApplication::exit(box.handled() ? 0 : 1);
}

#ifndef Q_OS_WIN
void uploadThenCloseOnInput(MainWindow &window, const QString &firmware, const QString &device)
{
    HmxFirmwareUpgradeWorker::setDefaultPortSource(std::make_shared<FunctionPortSource>([device] {
        QList<PortInfo> ports;
        if (!device.isEmpty()) {
            PortInfo port;
            port.portName = device;
            port.friendlyName = QStringLiteral("STM32 Virtual ComPort (simulated)");
            ports << port;
        }
        return ports;
    }));
    part<QLineEdit>(window, "filePath_lineEdit")->setText(firmware);
    QObject::connect(part<QStatusBar>(window, "statusBar"), &QStatusBar::messageChanged, &window,
                     [](const QString &text) { say(QStringLiteral("status"), text); });
    ModalCloser box;
    part<QPushButton>(window, "flashButton")->click();
    say(QStringLiteral("started"), firmware);

    // A line, or the end of the input, closes the window as a user would.
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
    QObject::connect(input, &QSocketNotifier::activated, &window, [&window, input] {
        char buffer[64];
        static_cast<void>(::read(STDIN_FILENO, buffer, sizeof buffer));
        input->setEnabled(false);
        // Closing during an upload asks first; whoever closes here means it.
        (new ModalCloser(ModalCloser::pressButton(QMessageBox::Yes)))->setParent(&window);
        window.close();
    });
}

#endif

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString mode = args.value(0);

    std::function<void(MainWindow &)> script;
    if (mode == QLatin1String("texts") && args.size() == 2) {
        const int exitCode = args.at(1).toInt();
        script = [exitCode](MainWindow &window) {
            QTimer::singleShot(0, &window, [&window, exitCode] { printTexts(window, exitCode); });
        };
    } else if (mode == QLatin1String("shot") && args.size() == 2) {
        script = [file = args.at(1)](MainWindow &window) { savePicture(window, file); };
    } else if (mode == QLatin1String("upload") && args.size() == 2) {
        script = [firmware = args.at(1)](MainWindow &window) {
            QTimer::singleShot(0, &window, [&window, firmware] { uploadAndReport(window, firmware); });
        };
    } else if (mode == QLatin1String("link-box") && args.size() == 2) {
        script = [firmware = args.at(1)](MainWindow &window) {
            QTimer::singleShot(0, &window, [&window, firmware] { readLinkBox(window, firmware); });
        };
#ifndef Q_OS_WIN
    } else if (mode == QLatin1String("close-on-input") && (args.size() == 2 || args.size() == 3)) {
        script = [firmware = args.at(1), device = args.value(2)](MainWindow &window) {
            QTimer::singleShot(0, &window, [&window, firmware, device] {
                uploadThenCloseOnInput(window, firmware, device);
            });
        };
#endif
    } else {
        std::fprintf(stderr,
                     "usage: %s texts EXIT_CODE | shot FILE.png | upload FIRMWARE | link-box FIRMWARE | "
                     "close-on-input FIRMWARE [DEVICE]\n",
                     argv[0]);
        return 2;
    }

    // The window's own arguments stay away from the application object.
    int appArgc = 1;
    return runUploader(appArgc, argv, script);
}
