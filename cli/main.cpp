#include "commandline.h"
#include "console.h"
#include "exitcode.h"
#include "interruptwatcher.h"
#include "multiuploadsession.h"
#include "porttable.h"
#include "progressblock.h"
#include "terminal.h"
#include "uploadsession.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Starts the session and runs the event loop until it has its exit status; Ctrl-C and SIGTERM go to
// the session from the start.
template <typename Session>
int runSession(Session &session, const std::function<void()> &start, QTextStream &out, QTextStream &err)
{
    InterruptWatcher interrupts;
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &session, &Session::interrupt);
    QObject::connect(&session, &Session::finished, qApp, [&](int exitCode, bool workerRunning) {
        if (workerRunning) {
            // A worker thread is inside a blocking upload; nothing can wait for it or tear it down.
            out.flush();
            err.flush();
            std::fflush(nullptr);
            std::_Exit(exitCode);
        }
        QCoreApplication::exit(exitCode);
    });
    start();
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vpod-upload"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VPOD_VERSION));
    QTextStream out(stdout);
    QTextStream err(stderr);

    const CommandLine command = CommandLine::parse(QCoreApplication::arguments());
    switch (command.action) {
    case CommandLine::Action::Help:
        out << command.helpText;
        return ExitCode::Success;
    case CommandLine::Action::Version:
        out << CommandLine::versionText() << '\n';
        return ExitCode::Success;
    case CommandLine::Action::Invalid:
        err << "vpod-upload: " << command.error << "\nTry 'vpod-upload --help' for more information.\n";
        return ExitCode::Usage;
    case CommandLine::Action::ListPorts:
        out << formatPortTable(listSerialPorts());
        return ExitCode::Success;
    case CommandLine::Action::Upload:
        break;
    }

    QLoggingCategory::setFilterRules(command.verbose ? QStringLiteral("vpod.*.debug=true")
                                                     : QStringLiteral("vpod.*.debug=false"));
    // Diagnostic lines would break into progress that is redrawn in place.
    const bool redrawn = isTerminal(stdout) && !command.verbose;
    const auto style = redrawn ? Console::ProgressStyle::Bar : Console::ProgressStyle::Lines;
    Console console(out, err, style, command.quiet);

    if (command.all) {
        ProgressBlock block(out, &console, style, command.quiet);
        MultiUploadSession session(&block);
        return runSession(
            session, [&] { session.start(command.file, command.ports, command.waitMs); }, out, err);
    }
    UploadSession session(&console);
    return runSession(
        session, [&] { session.start(command.file, command.port, command.waitMs); }, out, err);
}
