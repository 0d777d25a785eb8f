#include "console.h"
#include "progressblock.h"

#include <QtTest>

namespace {

// A console whose two streams are kept as text.
struct Output
{
    explicit Output(Console::ProgressStyle style, bool quiet = false)
        : style(style), quiet(quiet), console(outStream, errStream, style, quiet)
    {
    }

    Console::ProgressStyle style;
    bool quiet;
    QString out;
    QString err;
    QTextStream outStream{&out};
    QTextStream errStream{&err};
    Console console;
};

// The block of several uploads, drawn on the same console.
struct BlockOutput : Output
{
    using Output::Output;
    ProgressBlock block{outStream, &console, style, quiet};
};

// What a terminal shows after the text: the control sequences the block uses (carriage return, line
// feed, cursor up, clear line, clear to the end) applied to a screen of lines.
QStringList screenOf(const QString &text)
{
    QStringList lines{QString()};
    int row = 0;
    int column = 0;
    static const QRegularExpression control(QStringLiteral("^\\x1b\\[(\\d*)([AKJ])"));
    for (int i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\x1b')) {
            const QRegularExpressionMatch m = control.match(text.mid(i));
            if (!m.hasMatch())
                return {QStringLiteral("unknown control sequence at %1").arg(i)};
            if (m.captured(2) == QLatin1String("A"))
                row = qMax(0, row - m.captured(1).toInt());
            else if (m.captured(2) == QLatin1String("K"))
                lines[row].clear();
            else
                lines = lines.mid(0, row + 1), lines[row].truncate(column);
            i += m.capturedLength();
            continue;
        }
        if (c == QLatin1Char('\r')) {
            column = 0;
        } else if (c == QLatin1Char('\n')) {
            ++row;
            column = 0;
            if (row == lines.size())
                lines << QString();
        } else {
            QString &line = lines[row];
            if (line.size() < column)
                line.append(QString(column - line.size(), QLatin1Char(' ')));
            line.replace(column, 1, c);
            ++column;
        }
        ++i;
    }
    return lines;
}

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT
private slots:
    void progressLinesPerTenth();
    void barEndsItsLineBeforeAnyMessage();
    void quietKeepsErrorsOnly();
    void blockLinesPerPort();
    void blockRedrawnInPlace();
    void quietBlockKeepsErrorsOnly();
    void stationLinesLeaveTheBlock();
};

void TestConsole::progressLinesPerTenth()
{
    // A log keeps the first value, each tenth reached and the end: some ten lines an upload.
    Output o(Console::ProgressStyle::Lines);
    for (int percent : {0, 15, 15, 16, 19, 20, 20, 21, 47, 99, 100, 100})
        o.console.progress(percent);
    QCOMPARE(o.out, QString("Progress: 0%\nProgress: 15%\nProgress: 20%\nProgress: 47%\nProgress: 99%\n"
                            "Progress: 100%\n"));
    QVERIFY(o.err.isEmpty());
}

void TestConsole::barEndsItsLineBeforeAnyMessage()
{
    Output o(Console::ProgressStyle::Bar);
    o.console.progress(50);
    o.console.progress(50);
    o.console.error("block 3 of 9: wrong acknowledgement after 6 attempts");
    o.console.info("next");
    o.console.progress(100);
    o.console.info("Done");

    const QString half = "\r[" + QString(20, '#') + QString(20, ' ') + "]  50%";
    const QString full = "\r[" + QString(40, '#') + "] 100%";
    QCOMPARE(o.out, half + "\nnext\n" + full + "\nDone\n");
    QCOMPARE(o.err, QString("vpod-upload: block 3 of 9: wrong acknowledgement after 6 attempts\n"));
}

void TestConsole::quietKeepsErrorsOnly()
{
    Output o(Console::ProgressStyle::Bar, true);
    o.console.info("Waiting");
    o.console.progress(40);
    o.console.error("cannot open /dev/ttyACM0: permission denied");
    QVERIFY2(o.out.isEmpty(), qPrintable(o.out));
    QCOMPARE(o.err, QString("vpod-upload: cannot open /dev/ttyACM0: permission denied\n"));
}

void TestConsole::blockLinesPerPort()
{
    BlockOutput o(Console::ProgressStyle::Lines);
    o.block.addPort("/dev/a");
    o.block.addPort("/dev/b");
    o.block.progress("/dev/a", 0);
    o.block.progress("/dev/a", 0);
    o.block.progress("/dev/b", 50);
    o.block.progress("/dev/elsewhere", 10);
    o.block.progress("/dev/a", 100);
    o.block.conclude("/dev/a", "ok");
    o.block.error("/dev/b: block 2 of 9: the device disconnected");
    QCOMPARE(o.out, QString("/dev/a: 0%\n/dev/b: 50%\n/dev/a: 100%\n/dev/a: ok\n"));
    QCOMPARE(o.err, QString("vpod-upload: /dev/b: block 2 of 9: the device disconnected\n"));
}

void TestConsole::blockRedrawnInPlace()
{
    BlockOutput o(Console::ProgressStyle::Bar);
    const QString clear = "\r\x1b[2K";
    const QString empty = "[" + QString(30, ' ') + "]   0%";
    const QString half = "[" + QString(15, '#') + QString(15, ' ') + "]  50%";

    o.block.addPort("/dev/a");
    QCOMPARE(o.out, clear + "/dev/a  " + empty + "\n");
    o.out.clear();

    // A longer name widens the column of every line; the block is drawn again from its top.
    o.block.addPort("/dev/bb");
    o.block.progress("/dev/bb", 50);
    o.block.conclude("/dev/a", "failed");
    const QString twoLines =
        "\x1b[2A" + clear + "/dev/a   " + empty + "  failed\n" + clear + "/dev/bb  " + half + "\n";
    QCOMPARE(o.out, "\x1b[1A" + clear + "/dev/a   " + empty + "\n" + clear + "/dev/bb  " + empty + "\n" +
                        "\x1b[2A" + clear + "/dev/a   " + empty + "\n" + clear + "/dev/bb  " + half + "\n" +
                        twoLines);
    o.out.clear();

    // A message is written where the block was, and the block below it.
    o.block.error("/dev/a: cannot open");
    QCOMPARE(o.out, "\x1b[2A\x1b[J" + twoLines.mid(4));
    QCOMPARE(o.err, QString("vpod-upload: /dev/a: cannot open\n"));
    o.out.clear();

    // Once closed, the block stays and what follows comes under it.
    o.block.close();
    o.block.info("PORT  RESULT");
    QCOMPARE(o.out, QString("PORT  RESULT\n"));
}

void TestConsole::quietBlockKeepsErrorsOnly()
{
    BlockOutput o(Console::ProgressStyle::Bar, true);
    o.block.addPort("/dev/a");
    o.block.progress("/dev/a", 30);
    o.block.conclude("/dev/a", "failed");
    o.block.info("table");
    o.block.error("/dev/a: cannot open");
    QVERIFY2(o.out.isEmpty(), qPrintable(o.out));
    QCOMPARE(o.err, QString("vpod-upload: /dev/a: cannot open\n"));
}

void TestConsole::stationLinesLeaveTheBlock()
{
    // On a terminal: the running uploads and the tally under them; a finished one leaves the block for a
    // line of its own above it, and the tally follows.
    BlockOutput o(Console::ProgressStyle::Bar);
    const QString half = "[" + QString(15, '#') + QString(15, ' ') + "]  50%";
    o.block.info("Station: writing fw");
    o.block.addPort("/dev/a");
    o.block.setFooter("done 0, failed 0, in progress 1");
    o.block.addPort("/dev/bb");
    o.block.setFooter("done 0, failed 0, in progress 2");
    o.block.progress("/dev/bb", 50);
    o.block.remove("/dev/a");
    QCOMPARE(screenOf(o.out), (QStringList{"Station: writing fw", "/dev/bb  " + half,
                                           "done 0, failed 0, in progress 2", ""}));
    o.block.info("/dev/a: ok (1.0 s)");
    o.block.setFooter("done 1, failed 0, in progress 1");
    QCOMPARE(screenOf(o.out), (QStringList{"Station: writing fw", "/dev/a: ok (1.0 s)", "/dev/bb  " + half,
                                           "done 1, failed 0, in progress 1", ""}));

    o.block.remove("/dev/bb");
    o.block.error("/dev/bb: erase: no reply within 20 s");
    o.block.setFooter("done 1, failed 1, in progress 0");
    QCOMPARE(screenOf(o.out),
             (QStringList{"Station: writing fw", "/dev/a: ok (1.0 s)", "done 1, failed 1, in progress 0", ""}));
    QCOMPARE(o.err, QString("vpod-upload: /dev/bb: erase: no reply within 20 s\n"));

    // In a pipe the tally is a line of its own whenever it changes.
    BlockOutput piped(Console::ProgressStyle::Lines);
    piped.block.addPort("/dev/a");
    piped.block.setFooter("done 0, failed 0, in progress 1");
    piped.block.setFooter("done 0, failed 0, in progress 1");
    piped.block.progress("/dev/a", 100);
    piped.block.remove("/dev/a");
    piped.block.setFooter("done 1, failed 0, in progress 0");
    QCOMPARE(piped.out, QString("done 0, failed 0, in progress 1\n/dev/a: 100%\ndone 1, failed 0, in progress 0\n"));
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
