#include "mainwindow.h"
#include "modalcloser.h"
#include "phaselabel.h"
#include "startup.h"

#include "hmxfirmwareupgradeworker.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>

// The window as desktops show it: on displays scaled to 100, 125, 150 and 200 %, every text still
// fits its widget, and in Chinese Qt's own texts are Chinese too. Each case runs the program's real
// start-up in a process of its own (this program, started with --measure), since the scaling is
// chosen before the application object exists. Started with --shoot-failure it takes the README's
// picture of a failure's details instead, with the device at DEVICE when one is given.

namespace {

void say(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void sayFit(const QString &what, int needed, int available)
{
    say(QStringLiteral("fit %1 %2 %3").arg(what).arg(needed).arg(available));
}

// The room a status bar leaves for its message, as the status bar itself reckons it.
int messageRoom(const QStatusBar &bar)
{
    int right = bar.width() - 12;
    for (const QWidget *child : bar.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible() && child->x() > bar.width() / 2)
            right = qMin(right, child->x() - 2);
    }
    return right - 6;
}

void measureButton(const QPushButton &button)
{
    const QFontMetrics metrics = button.fontMetrics();
    const int frame = button.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &button);
    const int margin = button.style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button);
    sayFit(button.objectName() + QStringLiteral(".width"),
           metrics.horizontalAdvance(button.text()) + 2 * margin, button.width() - 2 * frame);
    sayFit(button.objectName() + QStringLiteral(".height"), metrics.height(), button.height() - 2 * frame);
}

void measure(MainWindow &window)
{
    say(QStringLiteral("scale %1").arg(window.devicePixelRatioF()));
    say(QStringLiteral("logicalDpi %1").arg(window.logicalDpiX()));
    for (const char *name : {"flashButton", "cancelButton", "openFile_pushButton"})
        measureButton(*window.findChild<QPushButton *>(QLatin1String(name)));

    const auto *label = window.findChild<QLabel *>(QStringLiteral("fileName_label"));
    const QRect room = label->contentsRect();
    sayFit(QStringLiteral("fileName_label.width"), label->fontMetrics().horizontalAdvance(label->text()),
           room.width());
    sayFit(QStringLiteral("fileName_label.height"), label->fontMetrics().height(), room.height());

    // Every status text the window shows; the failure's and the refused file's with the link to the
    // details beside them.
    auto *bar = window.findChild<QStatusBar *>(QStringLiteral("statusBar"));
    const char *texts[] = {"Please click on the open button to choose the firmware file",
                           "Please disconnect all power of the drone, connect the USB", "FW Update success",
                           "FW Update fail,Try again.", "The firmware file cannot be used"};
    window.onLoadFinished(false);
    for (const char *text : texts) {
        bar->showMessage(QCoreApplication::translate("MainWindow", text));
        QCoreApplication::processEvents();
        sayFit(QStringLiteral("status:") +
                   QString::fromLatin1(text).left(12).replace(QLatin1Char(' '), QLatin1Char('_')),
               bar->fontMetrics().horizontalAdvance(bar->currentMessage()), messageRoom(*bar));
    }
    const auto *link = window.findChild<QLabel *>(QStringLiteral("failureDetails_link"));
    say(QStringLiteral("linkShown %1").arg(link->isVisible()));
    sayFit(QStringLiteral("failureDetails_link.width"), link->sizeHint().width(), link->width());

    // The phase, under the buttons and clear of the status bar, with its widest texts.
    auto *phase = window.findChild<PhaseLabel *>(QStringLiteral("phase_label"));
    const int buttonsBottom =
        window.findChild<QPushButton *>(QStringLiteral("flashButton"))->geometry().bottom();
    sayFit(QStringLiteral("phase_label.below_buttons"), buttonsBottom + 1, phase->y());
    sayFit(QStringLiteral("phase_label.above_status"), phase->geometry().bottom() + 1, bar->y());
    sayFit(QStringLiteral("phase_label.height"), phase->fontMetrics().height(),
           phase->contentsRect().height());
    UploadPhase widest;
    int needed = 0;
    for (UploadPhase::Step step :
         {UploadPhase::Step::WaitingForDevice, UploadPhase::Step::PortFound, UploadPhase::Step::Erasing,
          UploadPhase::Step::Writing, UploadPhase::Step::StartingApp}) {
        widest.step = step;
        widest.port = QStringLiteral("ttyACM12");
        widest.blocksWritten = 32767;
        widest.blocks = 32768;
        needed = qMax(needed, phase->fontMetrics().horizontalAdvance(PhaseLabel::text(widest)));
    }
    sayFit(QStringLiteral("phase_label.width"), needed, phase->contentsRect().width());

    // Qt's own texts: the buttons of every message box, and the file dialog.
    say(QStringLiteral("qt.ok ") + QCoreApplication::translate("QPlatformTheme", "OK"));
    say(QStringLiteral("qt.lookIn ") + QCoreApplication::translate("QFileDialog", "Look in:"));
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

int runMeasured(char *program)
{
    int argc = 1;
    char *argv[] = {program, nullptr};
    return runUploader(argc, argv, [](MainWindow &window) {
        // The default interface font of the desktops the window meets (X11 and Windows): 9 points.
        QFont font = QApplication::font();
        font.setPointSize(9);
        QApplication::setFont(font);
        QTimer::singleShot(0, &window, [&window] { measure(window); });
    });
}

// For the README: the window after a failed run, with the details of the failure open over it.
// Shows the details of the failure that has just ended and takes the picture of the window and them.
void showDetailsAndShoot(MainWindow &window, const QString &picture)
{
    QTimer::singleShot(500, &window, [&window, picture] {
        QWidget *details = QApplication::activeModalWidget();
        QRect area = window.frameGeometry();
        if (details)
            area = area.united(details->frameGeometry());
        area.adjust(-10, -10, 10, 10);
        const QPixmap shot = window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        const bool saved = details && shot.save(picture);
        say(QStringLiteral("saved %1").arg(saved ? picture : QString()));
        std::fflush(stdout);
        QCoreApplication::exit(saved ? 0 : 1);
    });
    window.showFailureDetails();
}

int shootFailure(char *program, const QString &firmware, const QString &picture, const QString &device)
{
    if (!device.isEmpty()) {
        HmxFirmwareUpgradeWorker::setDefaultPortSource(std::make_shared<FunctionPortSource>([device] {
            PortInfo port;
            port.portName = device;
            port.friendlyName = QStringLiteral("STM32 Virtual ComPort");
            return QList<PortInfo>{port};
        }));
    }
    int argc = 1;
    char *argv[] = {program, nullptr};
    return runUploader(argc, argv, [firmware, picture](MainWindow &window) {
        QTimer::singleShot(300, &window, [&window, firmware, picture] {
            window.findChild<QLineEdit *>(QStringLiteral("filePath_lineEdit"))->setText(firmware);
            auto *flash = window.findChild<QPushButton *>(QStringLiteral("flashButton"));
            {
                // The cable box opens only while the flight controller is not listed yet.
                ModalCloser box({}, [flash] { return flash->isEnabled(); });
                flash->click();
            }
            // The run ends as the button comes back on; its details are shown then.
            auto *runEnded = new QTimer(&window);
            QObject::connect(runEnded, &QTimer::timeout, &window, [&window, picture, flash, runEnded] {
                if (!flash->isEnabled())
                    return;
                runEnded->stop();
                showDetailsAndShoot(window, picture);
            });
            runEnded->start(20);
        });
    });
}

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(m_home.isValid()); }
    void textsFitScaledDisplays_data();
    void textsFitScaledDisplays();

private:
    QTemporaryDir m_home;
};

void TestDesktop::textsFitScaledDisplays_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("locale");
    for (int dpi : {96, 120, 144, 192}) {
        for (const char *locale : {"en_US.UTF-8", "zh_CN.UTF-8"})
            QTest::addRow("%d dpi, %s", dpi, locale) << dpi << QString::fromLatin1(locale);
    }
}

void TestDesktop::textsFitScaledDisplays()
{
    QFETCH(int, dpi);
    QFETCH(QString, locale);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"LANGUAGE", "LC_MESSAGES", "LC_CTYPE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
          "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.insert(QStringLiteral("LANG"), locale);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The offscreen display takes its density from here, as a desktop's scaling setting gives it.
    env.insert(QStringLiteral("QT_FONT_DPI"), QString::number(dpi));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));

    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--measure")});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);

    int fits = 0;
    QMap<QString, QString> values;
    for (const QString &line : QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() == 4 && parts.at(0) == QLatin1String("fit")) {
            ++fits;
            const int needed = parts.at(2).toInt(), available = parts.at(3).toInt();
            QVERIFY2(needed <= available, qPrintable(QStringLiteral("%1 needs %2 logical pixels, has %3")
                                                         .arg(parts.at(1))
                                                         .arg(needed)
                                                         .arg(available)));
        } else if (parts.size() >= 2) {
            values.insert(parts.at(0), line.mid(parts.at(0).size() + 1));
        }
    }
    QCOMPARE(fits, 18);

    // The display's density goes into the scaling, not into bigger text in the same fixed widgets.
    QCOMPARE(values.value(QStringLiteral("logicalDpi")).toInt(), 96);
    QCOMPARE(values.value(QStringLiteral("scale")).toDouble(), dpi / 96.0);
    QCOMPARE(values.value(QStringLiteral("linkShown")), QStringLiteral("1"));

    const bool chinese = locale.startsWith(QLatin1String("zh"));
    QCOMPARE(values.value(QStringLiteral("qt.ok")), chinese ? QStringLiteral("确定") : QStringLiteral("OK"));
    QCOMPARE(values.value(QStringLiteral("qt.lookIn")),
             chinese ? QStringLiteral("查找范围：") : QStringLiteral("Look in:"));
}

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], "--measure") == 0)
        return runMeasured(argv[0]);
    if ((argc == 4 || argc == 5) && qstrcmp(argv[1], "--shoot-failure") == 0)
        return shootFailure(argv[0], QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            argc == 5 ? QString::fromLocal8Bit(argv[4]) : QString());
    QCoreApplication app(argc, argv);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop.moc"
