// vpod-window-upload DEVICE FIRMWARE: the window as it ships (its real start-up, run log and logging
// included) writing FIRMWARE through the device path DEVICE, driven as a user would: the file in the
// path box, Auto Update pressed, OK in the box that asks for the cable if it opens. The session's port
// scan is shown DEVICE as a flight controller's port. Ends as the outcome shows in the status bar: exit
// status 0 when it is a success and the progress bar climbed to 100 without going back, 1 otherwise. The
// benchmark times the whole process from outside.

#include "mainwindow.h"
#include "startup.h"

#include "hmxfirmwareupgradeworker.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

template <typename Widget> Widget *part(MainWindow &window, const char *name)
{
    return window.findChild<Widget *>(QLatin1String(name));
}

void upload(MainWindow &window, const QString &device, const QString &firmware)
{
    HmxFirmwareUpgradeWorker::setDefaultPortSource(std::make_shared<FunctionPortSource>([device] {
        PortInfo port;
        port.portName = device;
        port.friendlyName = QStringLiteral("STM32 Virtual ComPort (simulated)");
        return QList<PortInfo>{port};
    }));

    auto *bar = part<QProgressBar>(window, "upgradeProgressBar");
    auto *flash = part<QPushButton>(window, "flashButton");
    auto *status = part<QStatusBar>(window, "statusBar");
    auto climbing = std::make_shared<bool>(true);
    QObject::connect(bar, &QProgressBar::valueChanged, &window, [climbing, last = -1](int value) mutable {
        // The bar is set to 0 as the run starts; from there on it only climbs.
        if (value < last && value != 0)
            *climbing = false;
        last = value;
    });
    // The button is off for as long as the run goes on; the outcome comes with it back on.
    QObject::connect(status, &QStatusBar::messageChanged, &window, [flash, bar, climbing] {
        if (!flash->isEnabled())
            return;
        QCoreApplication::exit(*climbing && bar->value() == 100 ? 0 : 1);
    });

    // The box that asks for the cable opens inside the click and waits in its own loop: OK at once.
    auto *okPresser = new QTimer(&window);
    QObject::connect(okPresser, &QTimer::timeout, &window, [okPresser] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            okPresser->stop();
            box->accept();
        }
    });
    okPresser->start(1);
    part<QLineEdit>(window, "filePath_lineEdit")->setText(firmware);
    flash->click();
    // The box has been answered inside the click, or never opened (the port was there at once).
    okPresser->stop();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICE FIRMWARE\n", argv[0]);
        return 2;
    }
    const QString device = QString::fromLocal8Bit(argv[1]);
    const QString firmware = QString::fromLocal8Bit(argv[2]);
    // The window's own arguments stay away from the application object.
    int appArgc = 1;
    return runUploader(appArgc, argv, [device, firmware](MainWindow &window) {
        QTimer::singleShot(0, &window, [&window, device, firmware] { upload(window, device, firmware); });
    });
}
