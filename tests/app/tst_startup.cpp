#include "simdevice.h"
#include "testfile.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const int ProbeExitCode = 3;

// Warnings that Qt prints when threads or objects are torn down in the wrong order.
const QStringList TeardownComplaints = {QStringLiteral("QThread"),         QStringLiteral("QObject"),
                                        QStringLiteral("QSocketNotifier"), QStringLiteral("QWaitCondition"),
                                        QStringLiteral("QMutex"),          QStringLiteral("ASSERT")};

// The home of the probes' settings and run logs, away from the user's folders.
const QTemporaryDir &probeHome()
{
    static QTemporaryDir home;
    return home;
}

QProcessEnvironment localeEnvironment(const QString &locale)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LANGUAGE", "LC_MESSAGES", "LC_NUMERIC", "LC_CTYPE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.insert(QStringLiteral("LANG"), locale);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), probeHome().filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), probeHome().filePath(QStringLiteral("config")));
    return env;
}

QMap<QString, QString> keyValues(const QByteArray &output)
{
    QMap<QString, QString> values;
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1));
    }
    return values;
}

} // namespace

// The program's real start-up, each run in a process of its own: the language comes from the
// process's locale, and the end of the process is what closing the window is about.
class TestStartUp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void language_data();
    void language();
    void closeDuringScan();
    void closeDuringUpload();
    void closeAfterUpload();

private:
    // The newest run log whose lines name the device (a later probe may get the same pseudo-terminal),
    // as lines without their time stamps.
    QStringList runLogNaming(const QString &device);
    bool startProbe(QProcess &probe, const QStringList &args);
    // Closes the window and checks that the process ended cleanly; its standard error into *errors.
    void closeAndCheckEnd(QProcess &probe, QString *errors = nullptr);
    QTemporaryDir m_dir;
    QString m_firmware;
};

void TestStartUp::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_firmware = writeTestFile(m_dir, QStringLiteral("probe.firmware"), QByteArray(4096, '\x5a'));
    QVERIFY(!m_firmware.isEmpty());
}

bool TestStartUp::startProbe(QProcess &probe, const QStringList &args)
{
    probe.setProcessEnvironment(localeEnvironment(QStringLiteral("en_US.UTF-8")));
    probe.start(QStringLiteral(WINDOW_PROBE), args);
    return probe.waitForStarted();
}

void TestStartUp::language_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("chinese");

    QTest::newRow("zh_CN") << "zh_CN.UTF-8" << true;
    QTest::newRow("zh_TW") << "zh_TW.UTF-8" << true;
    QTest::newRow("en_US") << "en_US.UTF-8" << false;
    QTest::newRow("zh_HK") << "zh_HK.UTF-8" << false;
}

void TestStartUp::language()
{
    QFETCH(QString, locale);
    QFETCH(bool, chinese);

    QProcess probe;
    probe.setProcessEnvironment(localeEnvironment(locale));
    probe.start(QStringLiteral(WINDOW_PROBE), {QStringLiteral("texts"), QString::number(ProbeExitCode)});
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    // The process ends with what the event loop returned.
    QCOMPARE(probe.exitCode(), ProbeExitCode);

    const QMap<QString, QString> texts = keyValues(probe.readAllStandardOutput());
    QCOMPARE(texts.value(QStringLiteral("title")),
             chinese ? QStringLiteral("V-POD 升级工具") : "V-POD Uploader");
    QCOMPARE(texts.value(QStringLiteral("flash")), chinese ? QStringLiteral("自动升级") : "Auto Update");
    QCOMPARE(texts.value(QStringLiteral("cancel")), chinese ? QStringLiteral("取消") : "Cancel");
    QCOMPARE(texts.value(QStringLiteral("label")), chinese ? QStringLiteral("文件名") : "fileName");
    QCOMPARE(texts.value(QStringLiteral("open")), chinese ? QStringLiteral("打开") : "open");
    QCOMPARE(texts.value(QStringLiteral("status")), chinese ? QStringLiteral("请点击打开按钮选择固件文件")
                                                            : "Please click on the open button to choose the "
                                                              "firmware file");
    QCOMPARE(texts.value(QStringLiteral("openDialog")), chinese ? QStringLiteral("打开文件") : "open file");
    QCOMPARE(texts.value(QStringLiteral("openFilter")),
             chinese ? QStringLiteral("固件文件 (*.firmware)") : "Firmware Files (*.firmware)");
    // The second way of choosing a file keeps its caption, whose entry has no translation.
    QCOMPARE(texts.value(QStringLiteral("selectDialog")), QStringLiteral("Open Firmware File"));
    const QString missing = QDir::toNativeSeparators(QStringLiteral("/nonexistent/probe.firmware"));
    QCOMPARE(texts.value(QStringLiteral("refused")),
             chinese ? QStringLiteral("无法使用该固件文件") : "The firmware file cannot be used");
    QCOMPARE(texts.value(QStringLiteral("refusedReason")),
             chinese ? QStringLiteral("固件文件 %1 不存在。").arg(missing)
                     : QStringLiteral("The firmware file %1 does not exist.").arg(missing));
}

void TestStartUp::closeAndCheckEnd(QProcess &probe, QString *errorsOut)
{
    probe.write("close\n");
    QVERIFY2(probe.waitForFinished(60000), "the process did not end after its window was closed");
    const QString errors = QString::fromLocal8Bit(probe.readAllStandardError());
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    for (const QString &complaint : TeardownComplaints)
        QVERIFY2(!errors.contains(complaint), qPrintable(errors));
    if (errorsOut)
        *errorsOut = errors;
}

QStringList TestStartUp::runLogNaming(const QString &device)
{
    const QDir logs(probeHome().filePath(QStringLiteral("data/Corvane/Update Tool/logs")));
    for (const QString &name : logs.entryList({QStringLiteral("run-*.log")}, QDir::Files, QDir::Time)) {
        QFile log(logs.filePath(name));
        if (!log.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(log.readAll());
        if (!text.contains(QStringLiteral("\"%1\"").arg(device)))
            continue;
        QStringList lines;
        for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.section(QLatin1Char(' '), 1);
        return lines;
    }
    return {};
}

void TestStartUp::closeDuringScan()
{
    QProcess probe;
    QVERIFY(startProbe(probe, {QStringLiteral("close-on-input"), m_firmware}));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += probe.readAllStandardOutput()).contains("started="), 30000);
    closeAndCheckEnd(probe);
}

void TestStartUp::closeDuringUpload()
{
    // The erase outlasts anything the closing window could wait for.
    SimOptions options;
    options.eraseMs = 15000;
    SimDevice sim(options);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));

    QProcess probe;
    QVERIFY(startProbe(probe, {QStringLiteral("close-on-input"), m_firmware, sim.devicePath()}));
    QTRY_VERIFY_WITH_TIMEOUT(sim.received().contains("erase"), 30000);
    closeAndCheckEnd(probe);
    // The upload was cut off, not waited for.
    QCOMPARE(sim.completedSessions(), 0);
    // Its log was written out before the process ended without teardown, and says how the run ended.
    const QStringList lines = runLogNaming(sim.devicePath());
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.last(), QStringLiteral("outcome: abandoned: the window was closed during the upload"));
}

void TestStartUp::closeAfterUpload()
{
    SimDevice sim;
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));

    QProcess probe;
    QVERIFY(startProbe(probe, {QStringLiteral("close-on-input"), m_firmware, sim.devicePath()}));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += probe.readAllStandardOutput()).contains("status=FW Update success\n"),
                             30000);
    QString diagnostics;
    closeAndCheckEnd(probe, &diagnostics);
    QCOMPARE(sim.writtenImage(), QByteArray(4096, '\x5a'));

    // The run's diagnostic lines are in a log of the application's data folder, between a first line
    // about the program and a last one with the outcome.
    const QStringList lines = runLogNaming(sim.devicePath());
    const QString text = lines.join(QLatin1Char('\n'));
    QVERIFY2(lines.size() > 4, qPrintable(text));
    QVERIFY2(lines.first().startsWith(QStringLiteral("vpod-uploader ")), qPrintable(text));
    QVERIFY2(lines.contains(QStringLiteral("run of %1").arg(m_firmware)), qPrintable(text));
    QVERIFY2(lines.contains(QStringLiteral("vpod.worker: port name: \"%1\"").arg(sim.devicePath())),
             qPrintable(text));
    // One line for each exchange, each block's in its turn, instead of the lines of every reply byte;
    // those still go to the diagnostic output.
    QStringList exchanges;
    for (const QString &line : lines) {
        QVERIFY2(!line.startsWith(QStringLiteral("vpod.iap: ")), qPrintable(text));
        if (line.startsWith(QStringLiteral("vpod.iap.exchange: ")))
            exchanges << line.section(QLatin1Char(','), 0, 0);
    }
    QStringList expected = {QStringLiteral("vpod.iap.exchange: clear flag attempt 1: reply 12 10 (ok)"),
                            QStringLiteral("vpod.iap.exchange: erase attempt 1: reply 12 10 (ok)"),
                            QStringLiteral("vpod.iap.exchange: block count attempt 1: reply 12 10 (ok)")};
    for (int block = 1; block <= 4096 / 128; ++block)
        expected << QStringLiteral("vpod.iap.exchange: block %1 attempt 1: reply 12 10 (ok)").arg(block);
    QCOMPARE(exchanges, expected);
    QCOMPARE(lines.last(), QStringLiteral("outcome: success"));
    QVERIFY2(diagnostics.contains(QStringLiteral("vpod.iap: c---->  18\n")),
             qPrintable(diagnostics.left(2000)));
    QVERIFY2(!diagnostics.contains(QStringLiteral("vpod.iap.exchange")), qPrintable(diagnostics.left(2000)));
}

QTEST_GUILESS_MAIN(TestStartUp)
#include "tst_startup.moc"
