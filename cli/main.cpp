#include "commandline.h"
#include "console.h"
#include "exitcode.h"
#include "interruptwatcher.h"
#include "multiuploadsession.h"
#include "porttable.h"
#include "progressblock.h"
#include "serialport.h"
#include "systemnames.h"
#include "terminal.h"
#include "uploadsession.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Starts the session and runs the event loop until it has its exit status; Ctrl-C, SIGTERM and SIGHUP
// go to the session from the start.
template <typename Session>
int runSession(Session &session, const std::function<void()> &start, QTextStream &out, QTextStream &err)
{
    InterruptWatcher interrupts;
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &session, &Session::interrupt);
    QObject::connect(&interrupts, &InterruptWatcher::terminated, &session, &Session::terminate);
    QObject::connect(&session, &Session::finished, qApp, [&](int exitCode, bool workerRunning) {
        if (workerRunning) {
            // A worker thread is inside a blocking upload; nothing can wait for it or tear it down. The
            // system closes its port with the process; the port's lock file is ours to remove.
            out.flush();
            err.flush();
            std::fflush(nullptr);
            SerialPort::releaseLocksForExit();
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
    survivePipeReaderLoss();
    QTextCodec *shown = keepNamesExact();
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (shown) {
        out.setCodec(shown);
        err.setCodec(shown);
    }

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
    const QString lost = argumentLostInDecoding(argc, argv);
    if (!lost.isEmpty()) {
        err << "vpod-upload: \"" << lost << "\": the name is not valid in the system's encoding ("
            << QTextCodec::codecForLocale()->name()
            << "), so the file or port it names cannot be found; rename it, or run vpod-upload in a UTF-8 "
               "locale (LC_ALL=C.UTF-8)\n";
        return ExitCode::Usage;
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
