/*
 * Turns the argument list into a CommandLine value that says what to do (show help or version,
 * list ports, upload, or report a usage error) and with which settings. All options are declared
 * first and the help text is rendered from them; then the checks run in a fixed order, and the
 * first that fails decides the message. Nothing is printed, opened or written here, and the
 * process is not ended: the caller acts on the action, the error and the help text it gets back.
 * The three upload modes share most options but differ in which combinations they accept and in
 * where the named ports are stored.
 */
#include "commandline.h"

#include "portsource.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace {

// Seconds as the user writes them ("0.5", "30"); false for anything that is not a time to wait.
bool parseSeconds(const QString &text, int *ms)
{
    // On false *ms is left untouched, so the caller's default survives. "0.5" gives 500, and "0"
    // is valid and gives 0.
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    // The conversion also accepts words such as "inf" and "nan", which are no time to wait, hence
    // the test for a finite value.
    if (!ok || !std::isfinite(seconds) || seconds < 0)
        return false;
    // The cap is applied while the value is still a double, because converting a double beyond
    // int's range is undefined. 3000000 seconds would be 3000000000 ms and becomes 2147483647,
    // about 24.8 days.
    const double limit = double(std::numeric_limits<int>::max());
    *ms = int(std::min(std::round(seconds * 1000.0), limit));
    return true;
}

// What differs between the systems: the names of ports, and what ends a run besides Ctrl-C.
#ifdef Q_OS_WIN
const char PortValue[] = "PORT";
const char PortHelp[] = "Use this serial port (COM5 as Device Manager names it; com5 and \\\\.\\COM5 are the "
                        "same port) instead of waiting for one. With --all it may be given several times: "
                        "these ports.";
// Continues the sentence in the description that ends in "130 interrupted", which is why it opens
// with a parenthesis. AllEndedHelp does the same for the paragraph on --all; both systems must
// define both texts.
const char EndedHelp[] =
    "(Ctrl-C or Ctrl-Break), 143 ended by closing the console, logging off or shutting down.";
const char AllEndedHelp[] =
    "143 ended by closing the console, logging off or shutting down before every upload\n"
    "had its outcome.";
#else
const char PortValue[] = "PATH";
const char PortHelp[] = "Use this serial device (/dev/ttyACM0, COM3, a simulator's path) instead of waiting "
                        "for one; a bare name is looked for in the current folder, then among the system's "
                        "ports (ttyACM0 is /dev/ttyACM0). With --all it may be given several times: these "
                        "ports.";
const char EndedHelp[] = "(Ctrl-C), 143 ended by SIGTERM, 129 ended by SIGHUP.";
const char AllEndedHelp[] = "143 or 129 ended by SIGTERM or SIGHUP before every upload had its outcome.";
#endif

} // namespace

// VPOD_VERSION has to be a string literal given by the build, as it is pasted into QStringLiteral.
QString CommandLine::versionText()
{
    return QStringLiteral("vpod-upload %1").arg(QStringLiteral(VPOD_VERSION));
}

// Expects the program's name as the first entry, as QCoreApplication::arguments() gives it, since
// the parser skips that entry. Every path returns a CommandLine with its help text filled in, so
// the caller can show the help beside an error as well.
CommandLine CommandLine::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    // The lines are broken by hand, so a new text should keep to a similar width. A literal
    // percent sign followed by a digit would be taken for one of the markers filled in below.
    const QString description = QStringLiteral(
        "Writes FILE into the drone's flight controller through its USB port.\n"
        "Without --port it waits for the flight controller: the first serial port whose name contains\n"
        "\"%3\", else the first with USB id %4; a debugger's port (ST-Link) is never taken.\n"
        "Exit status: 0 success, 1 the device did not complete the update, 2 bad usage or\n"
        "unusable firmware file, 3 no device or the port cannot be opened, 130 interrupted\n"
        "%1\n"
        "\n"
        "With --all, FILE goes to every flight controller present at once (with --wait, also to\n"
        "those that appear within SECONDS; each port is written once), or, with --port given once\n"
        "or more, to these ports. It ends with a table of the results. Exit status: 0 every upload\n"
        "succeeded; 2 bad usage or unusable firmware file (nothing sent); else 1 a device did not\n"
        "complete its update; else 3 no flight controller found, or a port could not be opened;\n"
        "130 interrupted before any upload began, or uploads abandoned by a second interrupt;\n"
        "%2\n"
        "\n"
        "With --station, FILE goes to every flight controller that is plugged in, several at once, until\n"
        "Ctrl-C: each drone once per plug-in (a port that goes and comes back is the next drone), with a\n"
        "line per running upload and a tally. With --port given once or more it watches these ports\n"
        "instead. A drone whose port comes back within --settle SECONDS of its successful upload with\n"
        "the same USB serial number is taken for its new application starting: it is not written, but\n"
        "shown, recorded and counted as held back (plug it in again later if it was another drone).\n"
        "Exit status: 0 no upload failed, else as with --all.\n"
        "\n"
        "--record PATH appends a line per finished upload to PATH (CSV when it ends in .csv, JSON lines\n"
        "otherwise): time (UTC), host, port, USB serial number, VID:PID, firmware file, size and SHA-256,\n"
        "outcome, failing step and message, seconds, then schema, upload id, station, tool and firmware\n"
        "versions, start and end (UTC), outcome code and the firmware's absolute path.\n"
        "--record postgresql://[user@]host[:port]/database inserts the same into the table vpod_uploads\n"
        "(created when missing); lines wait in a spool beside the settings while the database cannot be\n"
        "reached. Both may be given. The password comes from ~/.pgpass, PGPASSFILE or PGPASSWORD, never\n"
        "from the address. --json prints the same fields as one JSON object per finished upload on\n"
        "stdout, and everything else on stderr.");
    // Markers are filled by their number, not by their place in the text: %3 and %4 come first in
    // the description but take the third and fourth argument. Passing all four in one call also
    // keeps a percent sign inside one of them from being taken for a marker.
    parser.setApplicationDescription(description.arg(QLatin1String(EndedHelp), QLatin1String(AllEndedHelp),
                                                     nameMarkText(), flightControllerIdsText()));
    // May be repeated. All the values are collected below, and the chosen mode decides whether
    // more than one is acceptable.
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QLatin1String(PortHelp), QLatin1String(PortValue));
    const QCommandLineOption allOption(
        {QStringLiteral("a"), QStringLiteral("all")},
        QStringLiteral("Write to every flight controller present, all at once."));
    const QCommandLineOption stationOption(
        {QStringLiteral("s"), QStringLiteral("station")},
        QStringLiteral(
            "Keep writing to every flight controller plugged in, once per plug-in, until interrupted."));
    const QCommandLineOption recordOption(
        {QStringLiteral("r"), QStringLiteral("record")},
        QStringLiteral(
            "Append a record of every finished upload to PATH (CSV when it ends in .csv, else JSON "
            "lines), or to the PostgreSQL database postgresql://...; once for a file and once for a "
            "database at most."),
        QStringLiteral("PATH"));
    const QCommandLineOption stationIdOption(
        QStringLiteral("station-id"),
        QStringLiteral("Name this station in the records (default: the host name)."), QStringLiteral("NAME"));
    const QCommandLineOption firmwareVersionOption(
        QStringLiteral("firmware-version"),
        QStringLiteral("The firmware's version, for the records (default: none)."),
        QStringLiteral("VERSION"));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object per finished upload on stdout, everything else on stderr."));
    const QCommandLineOption listOption(
        {QStringLiteral("l"), QStringLiteral("list-ports")},
        QStringLiteral(
            "List the present serial ports and whether each qualifies as the flight controller: by "
            "\"name\", by \"USB id\", or not (\"debugger\", \"no\")."));
    const QCommandLineOption waitOption(
        {QStringLiteral("w"), QStringLiteral("wait")},
        QStringLiteral(
            "Give up when no qualifying port appears within SECONDS (default: wait until interrupted); "
            "fractions such as 0.5 are allowed, and 0 looks once at the ports present. With --all: also "
            "take the ports that appear within SECONDS (default: none)."),
        QStringLiteral("SECONDS"));
    // The default is kept in milliseconds and shown through an integer division, so only whole
    // seconds appear: 2500 would read as 2.
    const QCommandLineOption settleOption(
        QStringLiteral("settle"),
        QStringLiteral(
            "With --station: a port that comes back within SECONDS of a successful upload on it, with "
            "the drone's USB serial number, is taken for that drone's new application and held back, not "
            "written (default: %1; 0: none). Once one serial number has been written twice, serial numbers "
            "are known not to be unique and nothing more is held back.")
            .arg(DefaultSettleMs / 1000),
        QStringLiteral("SECONDS"));
    const QCommandLineOption forceOption(
        QStringLiteral("force"),
        QStringLiteral("Write to a port named with --port even when it is a debugger's (an ST-Link's), which "
                       "is otherwise refused."));
    const QCommandLineOption verboseOption({QStringLiteral("v"), QStringLiteral("verbose")},
                                           QStringLiteral("Show the diagnostic lines."));
    const QCommandLineOption quietOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                         QStringLiteral("Print errors only."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and exit."));
    // Has no short form because -v already belongs to --verbose; Qt's ready-made version option
    // would claim that letter too.
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Show the version and exit."));
    // An option has to be in this list to be recognised. One that is declared above but left out
    // here would be rejected as unknown when the user gives it.
    parser.addOptions({portOption, allOption, stationOption, recordOption, stationIdOption,
                       firmwareVersionOption, jsonOption, listOption, waitOption, settleOption, forceOption,
                       verboseOption, quietOption, helpOption, versionOption});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The firmware image to write."));

    CommandLine result;
    // The parser names the program by the path it was started with; the help names it as it is known.
    result.helpText = parser.helpText();
    const QString startedAs = QCoreApplication::arguments().value(0);
    // The 7 is the length of "Usage: ". A start as ./build/vpod-upload turns "Usage:
    // ./build/vpod-upload [options] FILE" into "Usage: vpod-upload [options] FILE". If the text
    // does not begin as expected, for example because Qt's own words are translated, it stays as
    // it is.
    if (!startedAs.isEmpty() &&
        result.helpText.startsWith(QStringLiteral("Usage: ") + startedAs + QLatin1Char(' ')))
        result.helpText.replace(7, startedAs.size(), QStringLiteral("vpod-upload"));
    // Marks the shared result as invalid and returns a copy of it, so that each check can be a
    // single return. Fields set by earlier checks keep their values; the caller should go by the
    // action before reading them.
    auto invalid = [&result](const QString &why) {
        result.action = Action::Invalid;
        result.error = why;
        return result;
    };

    // Unlike process(), parse() only reports a problem and leaves the program running. It comes
    // before the test for help, so --help together with an unknown option is still a usage error.
    if (!parser.parse(arguments))
        return invalid(parser.errorText());
    // Help and then version are answered before the options are checked against each other, so
    // neither needs a FILE and --help --verbose --quiet still shows the help.
    if (parser.isSet(helpOption)) {
        result.action = Action::Help;
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.action = Action::Version;
        return result;
    }

    // Read ahead of the listing branch, so these two apply to --list-ports as well, and so does
    // the ban on combining them.
    result.verbose = parser.isSet(verboseOption);
    result.quiet = parser.isSet(quietOption);
    if (result.verbose && result.quiet)
        return invalid(QStringLiteral("--verbose and --quiet cannot be combined"));

    const QStringList files = parser.positionalArguments();
    // Returns before the upload options are looked at: a --wait value given with --list-ports is
    // not even parsed. What would suggest an upload or its records is refused, not ignored.
    if (parser.isSet(listOption)) {
        if (!files.isEmpty())
            return invalid(QStringLiteral("--list-ports takes no FILE"));
        if (parser.isSet(stationOption) || parser.isSet(recordOption) || parser.isSet(jsonOption))
            return invalid(
                QStringLiteral("--list-ports writes nothing; it takes no --station, --record or --json"));
        result.action = Action::ListPorts;
        return result;
    }

    // parseSeconds() runs only when the option was given, so waitMs otherwise keeps the default of
    // its class. The value is checked before the mode, so --station --wait abc complains about the
    // number first.
    if (parser.isSet(waitOption) && !parseSeconds(parser.value(waitOption), &result.waitMs))
        return invalid(QStringLiteral("--wait needs a number of seconds, 0 or more, not \"%1\"")
                           .arg(parser.value(waitOption)));
    const QStringList ports = parser.values(portOption);
    // An empty value, as from --port= or an unset shell variable in quotes, equals a null QString
    // in Qt. Without this test it would reach the single upload looking just like no --port at
    // all.
    if (ports.contains(QString()))
        return invalid(QStringLiteral("--port needs a device path"));
    result.all = parser.isSet(allOption);
    result.station = parser.isSet(stationOption);
    // The value of --settle is parsed further down, within the station branch, so this must refuse
    // the option in the other modes or it would be dropped in silence.
    if (parser.isSet(settleOption) && !result.station)
        return invalid(
            QStringLiteral("--settle is for --station, which writes drone after drone; it takes no "
                           "part in a single upload or --all"));
    result.json = parser.isSet(jsonOption);
    result.force = parser.isSet(forceOption);
    // Counts the ports given, not the mode, so --force is accepted with --all or --station as long
    // as at least one --port names a port.
    if (result.force && ports.isEmpty())
        return invalid(
            QStringLiteral("--force is for a port named with --port; without it no debugger's port "
                           "is ever taken"));
    // Kept in the order given and not told apart here; whether a value is a file or a database
    // address is left to the code that uses it.
    result.records = parser.values(recordOption);
    if (result.records.contains(QString()))
        return invalid(QStringLiteral("--record needs a file name or a database's address"));
    // Trimming makes a blank name the same as a missing one: both arrive as an empty string.
    result.stationId = parser.value(stationIdOption).trimmed();
    result.firmwareVersion = parser.value(firmwareVersionOption).trimmed();
    // Station and --all store their ports in the list, where empty means that none was named; a
    // single upload uses the separate port field. Code that reads the result must look at the mode
    // to know which one is filled.
    if (result.station) {
        if (result.all)
            return invalid(QStringLiteral("--all and --station cannot be combined"));
        if (parser.isSet(waitOption))
            return invalid(QStringLiteral("--station runs until interrupted; it takes no --wait"));
        if (parser.isSet(settleOption) && !parseSeconds(parser.value(settleOption), &result.settleMs))
            return invalid(QStringLiteral("--settle needs a number of seconds, 0 or more, not \"%1\"")
                               .arg(parser.value(settleOption)));
        result.ports = ports;
    } else if (result.all) {
        // Only the pair is refused: --all with --wait alone goes on to look for new ports, and
        // --all with --port alone writes to the named ones.
        if (!ports.isEmpty() && parser.isSet(waitOption))
            return invalid(QStringLiteral("--wait looks for flight controllers that appear; with --port the "
                                          "ports are named, so the two cannot be combined under --all"));
        result.ports = ports;
    } else if (ports.size() > 1) {
        return invalid(
            QStringLiteral("one --port only; to write to several ports at once, add --all or --station"));
    } else {
        // Gives an empty string when no --port was named, which stands for waiting for a flight
        // controller.
        result.port = ports.value(0);
    }
    // Checked after the options, so a wrong combination is reported ahead of a missing FILE: --all
    // --station without a file names the conflict.
    if (files.isEmpty())
        return invalid(QStringLiteral("missing FILE, the firmware image to write"));
    // Names the second argument, the first one too many: for a.bin b.bin c.bin the message shows
    // b.bin. A file name with unquoted spaces ends up here too.
    if (files.size() > 1)
        return invalid(QStringLiteral("one FILE only; unexpected \"%1\"").arg(files.at(1)));
    // The name is passed on as typed; whether the file exists or holds usable firmware is not
    // tested here.
    result.file = files.first();
    result.action = Action::Upload;
    return result;
}
