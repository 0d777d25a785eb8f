#include "commandline.h"
#include "console.h"
#include "consoleview.h"
#include "exitcode.h"
#include "filestate.h"
#include "interruptwatcher.h"
#include "openfilelimit.h"
#include "recordkeeper.h"
#include "serialport.h"
#include "systemnames.h"
#include "tables.h"
#include "uploadsession.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

namespace {

// Starts the session and runs the event loop until it has its exit status; Ctrl-C, SIGTERM and SIGHUP
// go to the session from the start.
int runSession(UploadSession &session, const SessionPlan &plan, QTextStream &out, QTextStream &err)
{
    InterruptWatcher interrupts;
    QObject::connect(&interrupts, &InterruptWatcher::interrupted, &session, &UploadSession::interrupt);
    QObject::connect(&interrupts, &InterruptWatcher::terminated, &session, &UploadSession::terminate);
    QObject::connect(&session, &UploadSession::finished, qApp, [&](int exitCode, bool workerRunning) {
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
    session.start(plan);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vpod-upload"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VPOD_VERSION));
    raiseOpenFileLimit();
    survivePipeReaderLoss();
    surviveFileSizeLimit();
    QTextCodec *shown = keepNamesExact();
    StandardStream standardOut(stdout, shown);
    StandardStream standardErr(stderr, shown);
    QTextStream &out = standardOut.stream();
    QTextStream &err = standardErr.stream();
    sendDiagnosticsToStandardError();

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

    // The record is opened before anything is sent: one that cannot be written stops the run at once,
    // and so does one that is a file the run reads, by whatever name: its lines would go into it. So
    // does every later open of it, when its name has been moved meanwhile.
    RecordKeeper record;
    record.keepApartFromFirmware(command.file);
    for (const QString &port : command.ports + QStringList{command.port}) {
        if (!port.isEmpty())
            record.keepApartFrom(resolvePortPath(port), QStringLiteral("the port %1").arg(port));
    }
    QString recordError;
    if (!command.records.isEmpty() && !record.open(command.records, &recordError)) {
        err << "vpod-upload: " << recordError << '\n';
        return ExitCode::Usage;
    }

    // With --json, stdout carries the results alone and the user reads everything else on stderr.
    QTextStream &shownOut = command.json ? err : out;
    ConsoleView::Options options;
    // Diagnostic lines would break into progress that is redrawn in place.
    const bool redrawn = isTerminal(command.json ? stderr : stdout) && !command.verbose;
    options.style = redrawn ? Console::ProgressStyle::Bar : Console::ProgressStyle::Lines;
    options.quiet = command.quiet;
    options.json = command.json ? &out : nullptr;
    options.record = record.isOpen() ? &record : nullptr;
    options.station = command.stationId;
    options.firmwareVersion = command.firmwareVersion;

    SessionPlan plan;
    plan.file = command.file;
    plan.waitMs = command.waitMs;
    plan.force = command.force;
    if (command.station) {
        plan.mode = SessionPlan::Mode::Station;
        plan.settleMs = command.settleMs;
        options.layout = ConsoleView::Layout::Station;
        plan.ports = command.ports;
    } else if (command.all) {
        plan.mode = SessionPlan::Mode::All;
        options.layout = ConsoleView::Layout::All;
        plan.ports = command.ports;
    } else if (!command.port.isEmpty()) {
        plan.ports = QStringList{command.port};
    }
    ConsoleView view(shownOut, err, options);
    QObject::connect(&record, &RecordKeeper::notice, &record,
                     [&view](const QString &text) { view.error(text); });
    QObject::connect(&record, &RecordKeeper::waitingChanged, &record,
                     [&view](int lines) { view.setWaiting(lines); });
    UploadSession session(&view, std::make_shared<SystemPortSource>());
    const int exitCode = runSession(session, plan, out, err);
    // A last try for what waits for the database; what still waits is sent by the next run.
    const QString spool = record.spoolPath();
    record.close();
    if (record.waiting() > 0)
        err << "vpod-upload: " << record.waiting() << " record line(s) wait for the database in "
            << QDir::toNativeSeparators(spool) << "; the next run that records to it sends them\n";
    return exitCode;
}
