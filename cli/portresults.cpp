/*
 * Turns the results of all ports into one exit status and a text table. The status comes from
 * testing the whole list for one kind of ending after another, so the order of the results does
 * not matter; the table keeps that order, one row per result.
 */
#include "portresults.h"

#include "exitcode.h"
#include "texttable.h"

#include <algorithm>
#include <functional>

namespace {

bool any(const QList<PortResult> &results, const std::function<bool(const PortResult &)> &test)
{
    return std::any_of(results.begin(), results.end(), test);
}

// The outcome has to be tested too: failure.kind is Device by default, even in a result that
// succeeded.
bool failedWith(const PortResult &result, RunFailure::Kind kind)
{
    return result.outcome == PortResult::Outcome::Failed && result.failure.kind == kind;
}

QString resultText(const PortResult &result)
{
    switch (result.outcome) {
    case PortResult::Outcome::Succeeded:
        return QStringLiteral("ok");
    case PortResult::Outcome::Abandoned:
        return QStringLiteral("abandoned; the device stays in its bootloader");
    case PortResult::Outcome::Failed:
        break;
    }
    // The port has a column of its own; the worker's messages start with it.
    const QString prefix = result.port + QStringLiteral(": ");
    const QString &message = result.failure.message;
    // For port /dev/ttyACM0 the message "/dev/ttyACM0: no reply" becomes "no reply"; one without
    // the prefix is shown whole.
    return message.startsWith(prefix) ? message.mid(prefix.size()) : message;
}

} // namespace

// The first test that matches wins: with one upload abandoned, one failed on the device and one
// succeeded, the status is Interrupted.
int exitCodeOfResults(const QList<PortResult> &results)
{
    if (results.isEmpty())
        return ExitCode::NoDevice;
    if (any(results, [](const PortResult &r) { return r.outcome == PortResult::Outcome::Abandoned; }))
        return ExitCode::Interrupted;
    if (any(results, [](const PortResult &r) { return failedWith(r, RunFailure::Kind::FileUnusable); }))
        return ExitCode::Usage;
    if (any(results, [](const PortResult &r) { return failedWith(r, RunFailure::Kind::Device); }))
        return ExitCode::DeviceFailed;
    if (any(results, [](const PortResult &r) { return failedWith(r, RunFailure::Kind::PortUnusable); }))
        return ExitCode::NoDevice;
    return ExitCode::Success;
}

QString formatResultTable(const QList<PortResult> &results)
{
    QList<QStringList> rows;
    rows << QStringList{QStringLiteral("PORT"), QStringLiteral("RESULT"), QStringLiteral("TIME")};
    for (const PortResult &result : results)
        rows << QStringList{result.port, resultText(result),
                            QStringLiteral("%1 s").arg(result.seconds, 0, 'f', 1)};
    return formatColumns(rows);
}
