/*
 * Reduces the results of several uploads to one exit status, and names signals for messages. The
 * status comes from a fixed series of tests, each over the whole list, so an earlier test wins
 * wherever its result stands in the list.
 */
#include "exitcode.h"

#include <algorithm>
#include <csignal>
#include <functional>

namespace {

bool any(const QList<PortResult> &results, const std::function<bool(const PortResult &)> &test)
{
    return std::any_of(results.begin(), results.end(), test);
}

bool failedWith(const PortResult &result, UploadOutcome::Kind kind)
{
    return result.outcome == PortResult::Outcome::Failed && result.ended.kind == kind;
}

} // namespace

int exitCodeOfResults(const QList<PortResult> &results)
{
    if (results.isEmpty())
        return ExitCode::NoDevice;
    // One Abandoned result among several Failed ones gives 130, because this test comes before
    // those for failures.
    if (any(results, [](const PortResult &r) { return r.outcome == PortResult::Outcome::Abandoned; }))
        return ExitCode::Interrupted;
    if (any(results, [](const PortResult &r) { return failedWith(r, UploadOutcome::Kind::FileUnusable); }))
        return ExitCode::Usage;
    if (any(results, [](const PortResult &r) { return failedWith(r, UploadOutcome::Kind::DeviceFailed); }))
        return ExitCode::DeviceFailed;
    if (any(results, [](const PortResult &r) { return failedWith(r, UploadOutcome::Kind::PortUnusable); }))
        return ExitCode::NoDevice;
    // HeldBack results match no test above, so a list of Succeeded and HeldBack ones ends here.
    return ExitCode::Success;
}

QString ExitCode::signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#ifdef SIGHUP
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
    }
    return QStringLiteral("signal %1").arg(signalNumber);
}
