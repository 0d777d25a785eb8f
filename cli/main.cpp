#include "commandline.h"
#include "console.h"
#include "exitcode.h"
#include "interruptwatcher.h"
#include "porttable.h"
#include "terminal.h"
#include "uploadsession.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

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
    // Diagnostic lines would break into a bar that is redrawn in place.
    const bool bar = isTerminal(stdout) && !command.verbose;
    Console console(out, err, bar ? Console::ProgressStyle::Bar : Console::ProgressStyle::Lines,
                    command.quiet);

    InterruptWatcher interrupts;
    UploadSession session(&console);
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &session, &UploadSession::interrupt);
    QObject::connect(&session, &UploadSession::finished, &app, [&](int exitCode, bool workerRunning) {
        if (workerRunning) {
            // The worker thread is inside a blocking upload; nothing can wait for it or tear it down.
            out.flush();
            err.flush();
            std::fflush(nullptr);
            std::_Exit(exitCode);
        }
        QCoreApplication::exit(exitCode);
    });
    session.start(command.file, command.port, command.waitMs);
    return QCoreApplication::exec();
}
