#pragma once

#include <QList>
#include <QString>

// The seeds a randomized test runs: 1 to defaultRuns, the same every time, so that a failure in CI can be
// run again. VPOD_RANDOM_RUNS=N runs seeds 1 to N instead (a longer search), VPOD_SEED=S only seed S.
QList<quint32> randomSeeds(int defaultRuns);

// What a failure message needs to make the run happen again.
QString replayHint(quint32 seed);

// Fails the test function when the condition does not hold, with report(#condition) as the message: a
// function that tells the seed and what the run did, called only on failure.
#define VERIFY_RUN(condition, report)                                                                        \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            QFAIL(qPrintable(report(#condition)));                                                           \
    } while (false)
