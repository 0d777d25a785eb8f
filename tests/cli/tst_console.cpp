#include "console.h"

#include <QtTest>

class TestConsole : public QObject
{
    Q_OBJECT
private slots:
    void progressLinesOnlyForNewPercentages();
    void barEndsItsLineBeforeAnyMessage();
    void quietKeepsErrorsOnly();
};

void TestConsole::progressLinesOnlyForNewPercentages()
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    Console console(outStream, errStream, Console::ProgressStyle::Lines, false);

    for (int percent : {15, 15, 16, 16, 100, 100})
        console.progress(percent);
    QCOMPARE(out, QString("Progress: 15%\nProgress: 16%\nProgress: 100%\n"));
    QVERIFY(err.isEmpty());
}

void TestConsole::barEndsItsLineBeforeAnyMessage()
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    Console console(outStream, errStream, Console::ProgressStyle::Bar, false);

    console.progress(50);
    console.progress(50);
    console.error("block 3 of 9: wrong acknowledgement after 6 attempts");
    console.info("next");
    console.progress(100);
    console.info("Done");

    const QString half = "\r[" + QString(20, '#') + QString(20, ' ') + "]  50%";
    const QString full = "\r[" + QString(40, '#') + "] 100%";
    QCOMPARE(out, half + "\nnext\n" + full + "\nDone\n");
    QCOMPARE(err, QString("vpod-upload: block 3 of 9: wrong acknowledgement after 6 attempts\n"));
}

void TestConsole::quietKeepsErrorsOnly()
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    Console console(outStream, errStream, Console::ProgressStyle::Bar, true);

    console.info("Waiting");
    console.progress(40);
    console.error("cannot open /dev/ttyACM0: permission denied");
    QVERIFY2(out.isEmpty(), qPrintable(out));
    QCOMPARE(err, QString("vpod-upload: cannot open /dev/ttyACM0: permission denied\n"));
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
