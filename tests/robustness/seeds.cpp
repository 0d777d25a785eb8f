/*
 * Turns the environment into the seeds a randomized test runs, and a failing seed into the command
 * that repeats it.
 */
#include "seeds.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTest>

QList<quint32> randomSeeds(int defaultRuns)
{
    bool given = false;
    const quint32 seed = qEnvironmentVariable("VPOD_SEED").toUInt(&given);
    if (given)
        return {seed};
    bool counted = false;
    const int runs = qEnvironmentVariableIntValue("VPOD_RANDOM_RUNS", &counted);
    QList<quint32> seeds;
    // A count that is absent, not a number, zero or negative falls back to defaultRuns.
    for (int n = 1; n <= (counted && runs > 0 ? runs : defaultRuns); ++n)
        seeds << quint32(n);
    return seeds;
}

QString replayHint(quint32 seed)
{
    return QStringLiteral("seed %1; run it again with VPOD_SEED=%1 %2 %3")
        .arg(seed)
        .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
             QString::fromLatin1(QTest::currentTestFunction()));
}
