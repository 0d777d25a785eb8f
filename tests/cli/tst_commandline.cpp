/*
 * Feeds argument lists to CommandLine::parse and checks the record it returns: the action, the
 * option values, and the error text of a refused line. Most tests run as a pair, where a _data
 * function fills a table and its namesake runs once per row. Accepted uploads are split by mode
 * into single port, --all and --station, since each mode fills different fields. Nothing is
 * uploaded, and fw.bin is only a name that no test creates.
 */
#include "commandline.h"

#include <QtTest>

class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void upload_data();
    void upload();
    void invalid_data();
    void invalid();
    void otherActions();
    void helpSpeaksOfThisSystem();
    void all_data();
    void all();
    void station_data();
    void station();
};

void TestCommandLine::upload_data()
{
    // Each row below must stream its values in this column order and with these exact types,
    // because Qt Test matches them by position and stops on a type mismatch.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<bool>("quiet");

    // A waitMs of -1 means that no wait was given, which is distinct from the 0 of an explicit "-w
    // 0" further down.
    QTest::newRow("file only") << QStringList{"fw.bin"} << QString() << -1 << false << false;
    // Seconds become milliseconds: 0.5 gives 500.
    QTest::newRow("short options") << QStringList{"-p", "/dev/pts/7", "-w", "0.5", "-v", "fw.bin"}
                                   << "/dev/pts/7" << 500 << true << false;
    QTest::newRow("long options") << QStringList{"--port=COM3", "--wait=30", "--quiet", "fw.bin"} << "COM3"
                                  << 30000 << false << true;
    QTest::newRow("wait zero") << QStringList{"-w", "0", "fw.bin"} << QString() << 0 << false << false;
    // 0.0004 s is 0.4 ms, which rounds to 0 and is still accepted as a wait of zero.
    QTest::newRow("wait rounds to ms")
        << QStringList{"-w", "0.0004", "fw.bin"} << QString() << 0 << false << false;
    // 1e12 s would be 1e15 ms, far beyond an int, so the largest int is expected instead of an
    // overflow or a refusal.
    QTest::newRow("huge wait is capped") << QStringList{"-w", "1e12", "fw.bin"} << QString()
                                         << std::numeric_limits<int>::max() << false << false;
}

void TestCommandLine::upload()
{
    QFETCH(QStringList, args);
    // The list starts with the program name, as argv does; without it the first real argument
    // would stand in its place.
    const CommandLine command = CommandLine::parse(QStringList{"vpod-upload"} + args);
    QCOMPARE(command.action, CommandLine::Action::Upload);
    QCOMPARE(command.file, QString("fw.bin"));
    QTEST(command.port, "port");
    QTEST(command.waitMs, "waitMs");
    QTEST(command.verbose, "verbose");
    QTEST(command.quiet, "quiet");
    QVERIFY(!command.all);
}

void TestCommandLine::invalid_data()
{
    QTest::addColumn<QStringList>("args");
    // A fragment the error must contain, naming the culprit: the bad value in its quotes, or the
    // option at fault.
    QTest::addColumn<QString>("reason");

    QTest::newRow("no file") << QStringList{} << "missing FILE";
    QTest::newRow("two files") << QStringList{"a.bin", "b.bin"} << "\"b.bin\"";
    QTest::newRow("negative wait") << QStringList{"-w", "-1", "fw.bin"} << "\"-1\"";
    QTest::newRow("wait not a number") << QStringList{"--wait", "soon", "fw.bin"} << "\"soon\"";
    QTest::newRow("wait infinite") << QStringList{"--wait", "inf", "fw.bin"} << "\"inf\"";
    // The option has to come last here; placed before fw.bin it would take the file name as its
    // value.
    QTest::newRow("wait without value") << QStringList{"fw.bin", "-w"} << "-w";
    QTest::newRow("empty port") << QStringList{"--port=", "fw.bin"} << "--port";
    // 9600 would also count as a second file, but the error has to name the unknown option.
    QTest::newRow("unknown option") << QStringList{"--baud", "9600", "fw.bin"} << "baud";
    QTest::newRow("verbose and quiet") << QStringList{"-v", "-q", "fw.bin"} << "--quiet";
    QTest::newRow("list with file") << QStringList{"-l", "fw.bin"} << "--list-ports";
    QTest::newRow("two ports without --all") << QStringList{"-p", "a", "-p", "b", "fw.bin"} << "--all";
    QTest::newRow("empty port under --all")
        << QStringList{"--all", "-p", "a", "--port=", "fw.bin"} << "--port";
    // Under --all a wait is fine on its own, as all_data shows; it is the combination with named
    // ports that is refused.
    QTest::newRow("named ports and wait under --all")
        << QStringList{"--all", "-p", "a", "-w", "3", "fw.bin"} << "--wait";
    QTest::newRow("force without --port")
        << QStringList{"--force", "fw.bin"} << "--force is for a port named";
    QTest::newRow("settle without --station")
        << QStringList{"--settle", "3", "fw.bin"} << "--settle is for --station";
    QTest::newRow("settle under --all")
        << QStringList{"--all", "--settle", "3", "fw.bin"} << "--settle is for --station";
    QTest::newRow("negative settle") << QStringList{"--station", "--settle", "-1", "fw.bin"} << "\"-1\"";
    QTest::newRow("settle not a number") << QStringList{"--station", "--settle=long", "fw.bin"} << "\"long\"";
}

void TestCommandLine::invalid()
{
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    const CommandLine command = CommandLine::parse(QStringList{"vpod-upload"} + args);
    QCOMPARE(command.action, CommandLine::Action::Invalid);
    // Only the fragment is compared, so the rest of the message can be reworded freely; on failure
    // the whole error is printed.
    QVERIFY2(command.error.contains(reason), qPrintable(command.error));
}

void TestCommandLine::otherActions()
{
    QCOMPARE(CommandLine::parse({"vpod-upload", "-l"}).action, CommandLine::Action::ListPorts);
    // A wait beside --list-ports is accepted, whereas a file beside it is refused in invalid_data.
    QCOMPARE(CommandLine::parse({"vpod-upload", "--list-ports", "-w", "3"}).action,
             CommandLine::Action::ListPorts);
    QCOMPARE(CommandLine::parse({"vpod-upload", "--version"}).action, CommandLine::Action::Version);
    // VPOD_VERSION has to be a string literal, as it is joined to the text before it at compile
    // time.
    QCOMPARE(CommandLine::versionText(), QString("vpod-upload " VPOD_VERSION));

    // Help wins over whatever else is wrong, and names the program as users know it, not by the path
    // this process was started with.
    const CommandLine help = CommandLine::parse({"vpod-upload", "-h", "a", "b"});
    QCOMPARE(help.action, CommandLine::Action::Help);
    QVERIFY2(help.helpText.startsWith("Usage: vpod-upload [options] FILE\n"), qPrintable(help.helpText));
    for (const char *option :
         {"--port", "--all", "--list-ports", "--wait", "--verbose", "--quiet", "--version"})
        QVERIFY2(help.helpText.contains(option), option);
}

void TestCommandLine::helpSpeaksOfThisSystem()
{
    // Ports as this system names them, and what ends a run here.
    const QString help = CommandLine::parse({"vpod-upload", "--help"}).helpText;
#ifdef Q_OS_WIN
    const QStringList present = {"--port <PORT>", "(COM5", "Ctrl-Break", "closing the console"};
    const QStringList absent = {"/dev/", "SIGHUP", "SIGTERM", "129", "current folder"};
#else
    const QStringList present = {"--port <PATH>", "/dev/ttyACM0", "current folder", "SIGTERM",
                                 "129 ended by SIGHUP"};
    const QStringList absent = {"Ctrl-Break", "closing the console"};
#endif
    for (const QString &text : present)
        QVERIFY2(help.contains(text), qPrintable(text + " missing from:\n" + help));
    for (const QString &text : absent)
        QVERIFY2(!help.contains(text), qPrintable(text + " in:\n" + help));
}

void TestCommandLine::all_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<int>("waitMs");

    QTest::newRow("present ports") << QStringList{"--all", "fw.bin"} << QStringList() << -1;
    QTest::newRow("and those that appear")
        << QStringList{"-a", "-w", "2.5", "fw.bin"} << QStringList() << 2500;
    // Both spellings of the option add to one list, in the order given.
    QTest::newRow("named ports") << QStringList{"--all", "-p", "/dev/pts/3", "--port=/dev/pts/4", "fw.bin"}
                                 << QStringList{"/dev/pts/3", "/dev/pts/4"} << -1;
}

void TestCommandLine::all()
{
    QFETCH(QStringList, args);
    const CommandLine command = CommandLine::parse(QStringList{"vpod-upload"} + args);
    QCOMPARE(command.action, CommandLine::Action::Upload);
    QVERIFY(command.all);
    QCOMPARE(command.file, QString("fw.bin"));
    QTEST(command.ports, "ports");
    QTEST(command.waitMs, "waitMs");
    // Ports named under --all go to the list alone; the single port field stays empty.
    QCOMPARE(command.port, QString());
}

void TestCommandLine::station_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<int>("settleMs");

    // The cast gives the value the column's type, int, which Qt Test requires.
    QTest::newRow("every drone plugged in")
        << QStringList{"--station", "fw.bin"} << QStringList() << int(CommandLine::DefaultSettleMs);
    // Several ports are allowed here without --all, and an explicit 0 must not be replaced by the
    // default settling time.
    QTest::newRow("these ports, no settling")
        << QStringList{"-s", "-p", "/dev/ttyACM0", "-p", "/dev/ttyACM1", "--settle", "0", "fw.bin"}
        << QStringList{"/dev/ttyACM0", "/dev/ttyACM1"} << 0;
    QTest::newRow("settling for fractions")
        << QStringList{"--station", "--settle=2.5", "fw.bin"} << QStringList() << 2500;
}

void TestCommandLine::station()
{
    QFETCH(QStringList, args);
    const CommandLine command = CommandLine::parse(QStringList{"vpod-upload"} + args);
    QCOMPARE(command.action, CommandLine::Action::Upload);
    QVERIFY(command.station);
    QTEST(command.ports, "ports");
    QTEST(command.settleMs, "settleMs");
    // The help text is filled in for an upload too, not only when --help is asked for.
    QVERIFY(command.helpText.contains("--settle <SECONDS>"));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
