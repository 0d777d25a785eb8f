// vpod-sim: a simulated flight controller. Serves the IAP bootloader protocol on a pseudo-terminal that
// the uploader opens like the real USB virtual COM port, or on a given tty (a USB gadget's).

#include "simdevice.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// These numbers are the process's exit codes and are spelled out in HelpText, so the two must
// change together. parseArguments() returns ExitServed or ExitUsage itself; main() settles the
// others from how the run ended.
enum ExitStatus
{
    ExitServed = 0,
    ExitFailure = 1,
    ExitUsage = 2,
    ExitHungUp = 3,
    ExitInterrupted = 4,
};

// Printed as it stands by fputs(), not as a format, so a percent sign in it would need no
// escaping. The option names and fault kinds are written out by hand here, while parseFault()
// takes its kinds from faultKinds(): a kind added there works at once but shows up in the help
// only when this text is edited too.
const char HelpText[] = R"(Usage: vpod-sim [options]

A simulated flight controller for the V-POD Uploader: the IAP bootloader on a
pseudo-terminal. The uploader opens the device path as it would open the USB
virtual COM port. The path is printed on stdout as the first line.

Options:
  --device TTY           Serve TTY (a USB gadget's /dev/ttyGS0, say) raw at
                         115200 8N1 instead of a pseudo-terminal of its own.
                         When the line goes away (the gadget unplugged), wait
                         for it and serve it again from the start, as a
                         flight controller does when plugged in again (fault
                         counts start again too).
  --udc FILE             With --device: a hang-up (--hangup-at-block, the
                         hangup fault kinds) unplugs the gadget by writing
                         an empty line to FILE, its UDC file in configfs,
                         once the replies before it have left. Hang-ups on a
                         given device need it.
  --link PATH            Make PATH a symbolic link to the device path (an
                         existing symbolic link is replaced; anything else at
                         PATH is an error). Removed on exit.
  --flash-out FILE       Write the written image to FILE after each completed
                         session (replaced atomically).
  --wire-out FILE        Write every byte the host sent, in order, to FILE on
                         exit (to compare what two hosts put on the wire).
  --erase-ms N           The erase takes N ms before its ack (default 0).
  --latency-ms N         Delay before every reply, in ms (default 0).
  --baud N               Emulated wire speed in both directions: a byte takes
                         10/N s; 0 = instant (default 0).
  --flash-size BYTES     Simulated flash size; a K or M suffix means KiB or
                         MiB (default 1M).
  --fault FAULT          Make replies go wrong; repeatable. FAULT is
                         STEP[:BLOCK]:KIND[:TIMES]
                           STEP   clear | erase | down | block | jump
                                  (down = the iap_down_ block count;
                                  block needs BLOCK, 1-based)
                           KIND   wrong    reply 0x12 0x11; not taken
                                  half     reply 0x12 only; not taken
                                  noreply  reply nothing; not taken
                                  split    taken; 0x12 at once, 0x10
                                           0.5 s later (within the time-out)
                                  halflate taken; 0x12 at once, 0x10 0.5 s
                                           after the host's time-out
                                  late     taken; the ack 0.5 s after the
                                           host's time-out (1 s; erase 20 s)
                                  extra    taken; the ack, then a second
                                           ack right behind it
                                  hangup   not taken; close the line at once
                                  hangup-after
                                           taken; the ack, then close the
                                           line (on the last block: a
                                           hang-up before the jump)
                           TIMES  how many requests meet it (default 1),
                                  counted over the host's retries and over
                                  all sessions; 'always' = without end
                         A request not taken changes nothing (a block must
                         come again). Examples: block:17:wrong:3
                                   erase:noreply:1  clear:half:2  down:wrong
                                   block:3:late  block:8:hangup-after
  --hangup-at-block N    Close the line when block N's frame has arrived,
                         without a reply: the host sees a hang-up at once
                         (POLLHUP, end of file or EIO). Exit status 3, as
                         for the hangup fault kinds.
  --sessions N           Completed sessions to serve before exiting
                         (default 1; 0 = unlimited, until a signal).
  --stray HEX            Bytes already on the line when the host opens it,
                         as hex digits (a banner, the rest of an earlier
                         session): --stray 1210 leaves an ack there.
  -q, --quiet            Print nothing on stderr but errors.
  -v, --verbose          Log each command, block and fault on stderr.
  -h, --help             Show this help.
Values may also be given as --option=VALUE.

Protocol (host -> device): "iap_clear_flag\r\n", "erase\r\n",
"iap_down_NNNNN\r\n" (block count, at least 5 digits), then per block a frame
(length byte 1..128, the data, XOR of the data), then "iap_jump_app\r\n".
Every step but the jump is answered with the ack 0x12 0x10.

Behaviour of the simulated bootloader:
  - Input is parsed as a byte stream; how it is split into writes does not
    matter. Command lines end with CR LF; empty lines are ignored.
  - An unknown or malformed line (no CR before the LF, an iap_down_ with
    fewer than 5 digits or non-digits, a line over 64 bytes) gets the wrong
    ack 0x12 0x11 and changes nothing (an over-long line is answered once,
    when it passes 64 bytes).
  - iap_clear_flag always starts a new session: also after noise on the same
    line (any line ending in iap_clear_flag CR LF), and in the middle of a
    block transfer (recognised where the next frame would start).
  - iap_down_ needs an erase since the last iap_clear_flag (else 0x12 0x11).
    A block count of 0, or one whose image could exceed the flash
    (count x 128 > flash size), gets 0x12 0x11 and ends the session.
  - A frame with a wrong checksum gets 0x12 0x11 and the same block is
    expected again (the host resends the frame). So does a block other than
    the last one with fewer than 128 bytes.
  - A frame whose length byte is 0 or above 128 gets 0x12 0x11 once; then all
    input is dropped until the line has been quiet for 50 ms, and the same
    block is expected again.
  - A fault decides the reply of its step or block while its count lasts,
    and whether the command or block it hits is taken. Replies leave in
    order: a late one holds back those behind it. A jump not taken sends
    the fault's bytes (if any) and leaves the session as it was.
  - A hang-up closes the line. Closing a pseudo-terminal discards what the
    host has not read, so the device first waits (a second at most) for
    the host to read the replies that left before it; a quick host may
    write its next request (the jump, after hangup-after on the last
    block) before the line goes. With --device and --udc the device waits
    until its replies have left the tty (tcdrain), then unplugs the gadget.
  - iap_jump_app completes the session when all announced blocks were taken;
    otherwise the upload is dropped uncounted. Either way the device waits
    for a new session. The host may close and reopen the port between
    sessions.
  - Replies come latency-ms after the byte that completes the command or
    frame (erase: erase-ms more). With --baud, received bytes cannot arrive
    faster than the wire allows, and a reply is handed over when its last
    byte would have been sent.

Exit status:
  0  the given number of sessions was served (flash-out written), or a
     signal stopped an unlimited (--sessions 0) run
  1  failure: no pseudo-terminal, --device not usable, link or flash-out
     not writable, the line failed (a pseudo-terminal's)
  2  bad options
  3  hung up as --hangup-at-block or a hangup fault asked
  4  SIGINT, SIGTERM or SIGHUP before the given number of sessions was served
)";

// Filled by parseArguments() and then read by main(). The sim part goes to SimDevice; the rest is
// used by main() and its waiter thread. An empty path means the option was not given, which is why
// the parser refuses empty values for the path options.
struct Config
{
    SimOptions sim;
    QString link;
    QString flashOut;
    QString wireOut;
    bool quiet = false;
    bool verbose = false;
};

// Held for one whole line of output, so that lines from main(), the waiter thread and the verbose
// log do not mix. It is not recursive: printError() takes it itself and must not be called while
// it is held.
std::mutex stderrMutex;

void printError(const QString &text)
{
    std::lock_guard<std::mutex> lock(stderrMutex);
    std::fprintf(stderr, "vpod-sim: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Reads a whole number from 0 to max. toLongLong() would also accept a leading plus sign and
// surrounding blanks, so those are refused separately. On failure *value keeps what it had, and an
// empty text fails too.
bool parseCount(const QString &text, qint64 max, qint64 *value)
{
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (!ok || v < 0 || v > max || text.startsWith(QLatin1Char('+')) || text.trimmed() != text)
        return false;
    *value = v;
    return true;
}

// Takes the text by value because the suffix is cut off before the digits are parsed: "512K"
// becomes 512 times 1024, 524288. A bare "K" leaves an empty text, which parseCount() refuses.
bool parseSize(QString text, qint64 *value)
{
    qint64 unit = 1;
    if (text.endsWith(QLatin1Char('K'), Qt::CaseInsensitive)) {
        unit = 1024;
        text.chop(1);
    } else if (text.endsWith(QLatin1Char('M'), Qt::CaseInsensitive)) {
        unit = 1024 * 1024;
        text.chop(1);
    }
    qint64 v = 0;
    // The limit is divided by the unit before parsing, so that the product below cannot exceed
    // 2^40 or overflow. With an M suffix the largest count is 1048576. Zero passes parseCount()
    // and is refused here.
    if (!parseCount(text, (qint64(1) << 40) / unit, &v) || v == 0)
        return false;
    *value = v * unit;
    return true;
}

// Walks the colon-separated fields from left to right, with next as the index of the first field
// not yet used. For "block:17:wrong:3" it takes the step, block 17, the kind and a count of 3; for
// "erase:noreply" it takes the step and the kind and leaves the count at 1. On failure *error is
// set and *fault may be partly filled, so the caller must not use it.
bool parseFault(const QString &text, SimOptions::Fault *fault, QString *error)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    int next = 0;
    // value() gives an empty string for an index past the end, so a missing field needs no length
    // check: it fails as an unknown step, number or kind.
    const QString step = parts.value(next++).toLower();
    // The down step also goes by "announce" here. Case does not matter, as the text was lowered
    // above.
    if (step == QLatin1String("clear"))
        fault->step = SimOptions::Step::ClearFlag;
    else if (step == QLatin1String("erase"))
        fault->step = SimOptions::Step::Erase;
    else if (step == QLatin1String("down") || step == QLatin1String("announce"))
        fault->step = SimOptions::Step::Announce;
    else if (step == QLatin1String("block"))
        fault->step = SimOptions::Step::Block;
    else if (step == QLatin1String("jump"))
        fault->step = SimOptions::Step::Jump;
    else {
        *error = QStringLiteral("unknown step '%1' (clear, erase, down, block or jump)").arg(step);
        return false;
    }
    // Only the block step has a number field before its kind. Reading it moves next on by one, so
    // the kind is found in the right place for both shapes.
    if (fault->step == SimOptions::Step::Block) {
        qint64 block = 0;
        if (!parseCount(parts.value(next++), INT_MAX, &block) || block < 1) {
            *error = QStringLiteral("a block fault needs a block number from 1 (block:N:KIND[:TIMES])");
            return false;
        }
        // The INT_MAX limit given to parseCount() makes this cast exact.
        fault->block = int(block);
    } else {
        fault->block = 0;
    }
    const QString kind = parts.value(next++).toLower();
    // One pass both looks for the kind and gathers the names for the error message. fault->kind is
    // assigned only on a match, and a kind found in no name is refused right after the loop.
    QStringList names;
    for (SimOptions::FaultKind k : faultKinds()) {
        names << QLatin1String(faultKindName(k));
        if (kind == names.last())
            fault->kind = k;
    }
    if (!names.contains(kind)) {
        *error = QStringLiteral("unknown fault kind '%1' (%2)").arg(kind, names.join(QStringLiteral(", ")));
        return false;
    }
    // The count field is optional. "always" is stored as INT_MAX, the same value that the largest
    // number accepted gives, so the two cannot be told apart later. A trailing colon, as in
    // "erase:wrong:", makes an empty count and is refused.
    fault->times = 1;
    if (next < parts.size()) {
        const QString times = parts.value(next++).toLower();
        qint64 n = 0;
        if (times == QLatin1String("always"))
            fault->times = INT_MAX;
        else if (parseCount(times, INT_MAX, &n) && n >= 1)
            fault->times = int(n);
        else {
            *error = QStringLiteral("bad count '%1' (a number from 1, or 'always')").arg(times);
            return false;
        }
    }
    // Whatever is left after the count is an error rather than ignored: "erase:wrong:1:2" has four
    // fields and next stands at 3.
    if (next < parts.size()) {
        *error = QStringLiteral("too many fields");
        return false;
    }
    return true;
}

// Returns -1 when the run may go on, else the exit status.
int parseArguments(int argc, char **argv, Config *config)
{
    // Reports the mistake and hands back the status instead of exiting, so each caller ends the
    // parsing with "return usage(...)". The cast makes the lambda return int, as parseArguments()
    // does.
    auto usage = [](const QString &text) {
        printError(text);
        std::fprintf(stderr, "Try 'vpod-sim --help' for more information.\n");
        return int(ExitUsage);
    };
    // Arguments are handled strictly from left to right. A single-valued option given twice keeps
    // its last value, while faults add up. --help ends the run as soon as it is reached, but a
    // mistake before it is reported first.
    for (int i = 1; i < argc; ++i) {
        QString arg = QString::fromLocal8Bit(argv[i]);
        QString value;
        bool inlineValue = false;
        // Only long options are split, and at the first equals sign, so "--link=a=b" gives the
        // value "a=b".
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            const int eq = arg.indexOf(QLatin1Char('='));
            value = arg.mid(eq + 1);
            arg = arg.left(eq);
            // Keeps "--link=", which gives an empty value, apart from "--link", which takes its
            // value from the next argument.
            inlineValue = true;
        }
        auto flag = [&](const char *longName, const char *shortName) {
            return arg == QLatin1String(longName) || (shortName && arg == QLatin1String(shortName));
        };
        const bool isFlag = flag("--help", "-h") || flag("--quiet", "-q") || flag("--verbose", "-v");
        if (isFlag && inlineValue)
            return usage(QStringLiteral("option %1 takes no value").arg(arg));
        if (flag("--help", "-h")) {
            std::fputs(HelpText, stdout);
            return ExitServed;
        }
        if (flag("--quiet", "-q")) {
            config->quiet = true;
            continue;
        }
        if (flag("--verbose", "-v")) {
            config->verbose = true;
            continue;
        }
        // Every option that takes a value must be listed here and have a branch below. One listed
        // without a branch would fall through to the number parsing at the end, and its value
        // would be dropped without a word.
        static const char *const valued[] = {
            "--link",  "--flash-out",  "--wire-out", "--erase-ms",        "--latency-ms",
            "--baud",  "--flash-size", "--fault",    "--hangup-at-block", "--sessions",
            "--stray", "--device",     "--udc"};
        bool known = false;
        for (const char *name : valued)
            known = known || arg == QLatin1String(name);
        if (!known)
            return usage(QStringLiteral("unknown option '%1'").arg(arg));
        if (!inlineValue) {
            if (i + 1 >= argc)
                return usage(QStringLiteral("option %1 needs a value").arg(arg));
            // The next argument is taken whatever it looks like: "--link --quiet" makes "--quiet"
            // the link path. Moving i on keeps it from being read again as an option.
            value = QString::fromLocal8Bit(argv[++i]);
        }
        qint64 n = 0;
        // Both options store a path in the sim options, so the conditional below picks the field
        // that is assigned.
        if (arg == QLatin1String("--device") || arg == QLatin1String("--udc")) {
            if (value.isEmpty())
                return usage(QStringLiteral("%1 needs a path").arg(arg));
            (arg == QLatin1String("--device") ? config->sim.device : config->sim.unplugFile) = value;
        } else if (arg == QLatin1String("--link")) {
            if (value.isEmpty())
                return usage(QStringLiteral("--link needs a path"));
            config->link = value;
        } else if (arg == QLatin1String("--flash-out")) {
            if (value.isEmpty())
                return usage(QStringLiteral("--flash-out needs a file name"));
            config->flashOut = value;
        } else if (arg == QLatin1String("--wire-out")) {
            if (value.isEmpty())
                return usage(QStringLiteral("--wire-out needs a file name"));
            config->wireOut = value;
        } else if (arg == QLatin1String("--fault")) {
            SimOptions::Fault fault;
            QString error;
            if (!parseFault(value, &fault, &error))
                return usage(QStringLiteral("bad --fault '%1': %2").arg(value, error));
            // Kept in the order given on the command line; the same step may appear more than
            // once.
            config->sim.faults.append(fault);
        } else if (arg == QLatin1String("--stray")) {
            // fromHex() skips characters that are not hex digits and accepts an odd number of
            // them, so the bytes are turned back into hex and compared with the input. "121" comes
            // back as "0121" and "12 10" as "1210", and both are refused. The input is lowered
            // because toHex() writes lower case.
            const QByteArray bytes = QByteArray::fromHex(value.toLatin1());
            if (bytes.isEmpty() || bytes.toHex() != value.toLatin1().toLower())
                return usage(QStringLiteral("bad --stray '%1' (hex digits, two a byte)").arg(value));
            config->sim.strayBytes = bytes;
        } else if (arg == QLatin1String("--flash-size")) {
            if (!parseSize(value, &n))
                return usage(
                    QStringLiteral("bad --flash-size '%1' (bytes from 1, K or M suffix allowed)").arg(value));
            config->sim.flashSize = n;
        } else {
            // The options left over all take a plain number. The INT_MAX limit makes the int casts
            // below exact, and 0 is accepted for each of them.
            if (!parseCount(value, INT_MAX, &n))
                return usage(QStringLiteral("bad %1 '%2' (a whole number from 0)").arg(arg, value));
            if (arg == QLatin1String("--erase-ms"))
                config->sim.eraseMs = int(n);
            else if (arg == QLatin1String("--latency-ms"))
                config->sim.latencyMs = int(n);
            else if (arg == QLatin1String("--baud"))
                config->sim.baud = int(n);
            else if (arg == QLatin1String("--hangup-at-block"))
                config->sim.hangupAtBlock = int(n);
            else if (arg == QLatin1String("--sessions"))
                config->sim.sessions = int(n);
        }
    }
    // Checks that involve two options wait until the loop is done, since the options may come in
    // any order.
    if (config->quiet && config->verbose)
        return usage(QStringLiteral("--quiet and --verbose exclude each other"));
    if (!config->sim.unplugFile.isEmpty() && config->sim.device.isEmpty())
        return usage(QStringLiteral("--udc is for --device"));
    // A hang-up can be asked for in two ways, by --hangup-at-block or by a fault kind; either one
    // brings the rule below into force.
    bool hangsUp = config->sim.hangupAtBlock > 0;
    for (const SimOptions::Fault &fault : config->sim.faults)
        hangsUp = hangsUp || fault.kind == SimOptions::FaultKind::HangUp ||
                  fault.kind == SimOptions::FaultKind::HangUpAfterAnswer;
    // Closing a given tty is no hang-up for the host: only unplugging the gadget is.
    if (hangsUp && !config->sim.device.isEmpty() && config->sim.unplugFile.isEmpty())
        return usage(QStringLiteral("a hang-up on --device needs --udc"));
    return -1;
}

// Points `link` at `target`, replacing an earlier symbolic link atomically.
bool makeLink(const QByteArray &link, const QByteArray &target, QString *error)
{
    // lstat() looks at the link itself, not at what it points to, so an old link whose device is
    // gone is still recognised and replaced. When lstat() fails, as for a path that does not exist
    // yet, the code goes on, and a real problem with the path shows up when the link is created.
    struct stat st;
    if (::lstat(link.constData(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error =
            QStringLiteral("--link %1 exists and is not a symbolic link").arg(QString::fromLocal8Bit(link));
        return false;
    }
    // symlink() fails on a name that exists, so the new link is made under a temporary name and
    // then renamed over the old one. The name is built from the link's own path to stay in the
    // same directory, as rename() cannot cross file systems. The process id keeps two running
    // simulators apart, and the unlink clears a leftover from an earlier process that had the same
    // id.
    const QByteArray temporary = link + ".vpod-sim-" + QByteArray::number(qint64(::getpid()));
    ::unlink(temporary.constData());
    if (::symlink(target.constData(), temporary.constData()) != 0 ||
        ::rename(temporary.constData(), link.constData()) != 0) {
        *error = QStringLiteral("cannot create the link %1: %2")
                     .arg(QString::fromLocal8Bit(link), QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Removes `link` if it still points at `target`.
void removeLink(const QByteArray &link, const QByteArray &target)
{
    // readlink() does not end the text with a zero byte, so the length it returns builds the
    // array. It returns -1 when the path is missing or is no symbolic link, and then nothing is
    // removed. The target is compared because another simulator may have pointed the same link at
    // its own device since.
    char buffer[4096];
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    if (n >= 0 && QByteArray(buffer, int(n)) == target)
        ::unlink(link.constData());
}

} // namespace

// Starts the device, publishes its path and then sleeps in sigwait() until either a signal asks
// for the end or the waiter thread reports that serving is over. Both cases go on through the same
// lines: settle the status, stop the device, join the waiter, remove the link, write the wire
// file. Only failures before the waiter starts return early.
int main(int argc, char **argv)
{
    Config config;
    const int parsed = parseArguments(argc, argv, &config);
    // 0 is itself an exit status, the one for --help, so "go on" has to be a negative number.
    if (parsed >= 0)
        return parsed;

    // A reader of stdout or stderr that went away must not end the device.
    std::signal(SIGPIPE, SIG_IGN);
    // Signals are taken by sigwait() below; every thread started from here on inherits the mask.
    sigset_t handled;
    // These signals must be blocked before device.start() and before the waiter thread is created.
    // A thread that left SIGINT unblocked could receive it with its default action, which ends the
    // process at once, leaving the link behind and the wire file unwritten.
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGUSR1); // the waiter: serving has ended
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    // The zero point of the time stamps in the verbose log. The lambda captures it by value, so it
    // does not depend on this variable staying alive.
    const auto origin = std::chrono::steady_clock::now();
    if (config.verbose) {
        config.sim.log = [origin](const QString &text) {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
            std::lock_guard<std::mutex> lock(stderrMutex);
            std::fprintf(stderr, "[%9.3f] %s\n", s, text.toLocal8Bit().constData());
            std::fflush(stderr);
        };
    }

    // Nobody else asks, and an unlimited run would grow without end.
    config.sim.keepReceived = !config.wireOut.isEmpty();
    // The options, including log and keepReceived, have to be complete by now, as the device is
    // constructed from them.
    SimDevice device(config.sim);
    QString error;
    if (!device.start(&error)) {
        printError(error);
        return ExitFailure;
    }
    // Kept for the whole run: it is the link's target now, and what removeLink() compares with at
    // the end.
    const QByteArray path = device.devicePath().toLocal8Bit();
    // The link comes first: a reader that waits for the path may use the link as soon as it has it.
    const QByteArray link = QFile::encodeName(config.link);
    // The device is already running here, so it is stopped before this early return.
    if (!link.isEmpty() && !makeLink(link, path, &error)) {
        printError(error);
        device.stop();
        return ExitFailure;
    }
    std::fprintf(stdout, "%s\n", path.constData());
    // stdout is fully buffered when it goes to a pipe. Without the flush a script reading the
    // first line would not see the path while the device is waiting for a host.
    std::fflush(stdout);

    // Atomic because main() reads it after waking up, before the waiter has been joined.
    std::atomic<bool> flashOutFailed{false};
    // Follows the run one session at a time: it waits without a time limit for session n to
    // complete, saves the image, reports and goes on to n + 1. However the loop ends, by a wait
    // that returns false or by a failed write, SIGUSR1 is sent to the process to wake main() from
    // sigwait().
    std::thread waiter([&] {
        for (int n = 1;; ++n) {
            if (!device.waitForSessions(n, -1))
                break;
            const QByteArray image = device.writtenImage();
            if (!config.flashOut.isEmpty()) {
                // QSaveFile writes to a temporary file and puts it in place on commit(), so a
                // reader finds either the previous image or the whole new one. Comparing the size
                // catches a short write; without a commit the old file stays.
                QSaveFile file(config.flashOut);
                if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size() || !file.commit()) {
                    printError(
                        QStringLiteral("cannot write %1: %2").arg(config.flashOut, file.errorString()));
                    flashOutFailed = true;
                    // A failed write ends the run even when more sessions were due: leaving the
                    // loop sends SIGUSR1, and main() then finds the flag set.
                    break;
                }
            }
            if (!config.quiet) {
                std::lock_guard<std::mutex> lock(stderrMutex);
                std::fprintf(stderr, "vpod-sim: session %d completed, %d bytes written\n", n, image.size());
                std::fflush(stderr);
            }
        }
        ::kill(::getpid(), SIGUSR1);
    });

    // A blocked signal that comes before this point stays pending and is taken here, so neither an
    // early SIGINT nor a quick end of the waiter is lost. sigwait() returns nonzero only on an
    // error, and the loop then simply waits again.
    int caught = 0;
    while (sigwait(&handled, &caught) != 0) {
    }

    int status = ExitFailure;
    // The order of the tests matters. A failed image write comes first, since it ended the run
    // whatever the sessions did. A hang-up comes before the session count, so it is reported as
    // one even if enough sessions had been completed.
    if (caught == SIGUSR1) {
        if (flashOutFailed)
            status = ExitFailure;
        else if (device.hungUp())
            status = ExitHungUp;
        else if (config.sim.sessions > 0 && device.completedSessions() >= config.sim.sessions)
            status = ExitServed;
        else
            status = ExitFailure; // the line failed; logged with --verbose
    } else {
        // A signal can arrive just as the last session completes, so the count decides and not the
        // signal alone: 3 of 3 sessions gives ExitServed, 2 of 3 gives ExitInterrupted. An
        // unlimited run has no other regular end than a signal, so there it counts as served.
        const bool served = config.sim.sessions > 0 && device.completedSessions() >= config.sim.sessions;
        status = (config.sim.sessions == 0 || served) ? ExitServed : ExitInterrupted;
    }
    // After SIGINT, SIGTERM or SIGHUP the waiter may still sit in waitForSessions(), which was
    // given no time limit, so the device is stopped before the join; the other way round main()
    // could block for good. The join must come before main() returns, because the thread uses its
    // local variables and destroying a joinable std::thread terminates the process. The SIGUSR1 it
    // may send this late stays blocked and has no effect.
    device.stop();
    waiter.join();
    if (!link.isEmpty())
        removeLink(link, path);
    if (!config.wireOut.isEmpty()) {
        // Fetched only after the device has been stopped, so that the file holds everything up to
        // the end of the run. The bytes were kept only because keepReceived was set from this same
        // option.
        const QByteArray wire = device.received();
        QSaveFile file(config.wireOut);
        if (!file.open(QIODevice::WriteOnly) || file.write(wire) != wire.size() || !file.commit()) {
            printError(QStringLiteral("cannot write %1: %2").arg(config.wireOut, file.errorString()));
            // Replaces a status already settled, so a run that served all its sessions still fails
            // when the wire file cannot be written.
            status = ExitFailure;
        }
    }

    if (!config.quiet) {
        std::lock_guard<std::mutex> lock(stderrMutex);
        // ExitServed prints nothing more: the waiter has already written a line for each completed
        // session it handled.
        switch (status) {
        case ExitHungUp:
            std::fprintf(stderr, "vpod-sim: hung up as asked after %d sessions\n",
                         device.completedSessions());
            break;
        // caught is SIGINT, SIGTERM or SIGHUP here, as the SIGUSR1 branch above never gives this
        // status. The session limit is above 0 too, since an unlimited run stopped by a signal
        // ends as served.
        case ExitInterrupted:
            std::fprintf(stderr, "vpod-sim: stopped by signal %d after %d of %d sessions\n", caught,
                         device.completedSessions(), config.sim.sessions);
            break;
        case ExitFailure:
            if (!flashOutFailed)
                std::fprintf(stderr, "vpod-sim: the line failed after %d sessions\n",
                             device.completedSessions());
            break;
        default:
            break;
        }
    }
    return status;
}
