#include "interruptwatcher.h"

#include "exitcode.h"

#include <QtGlobal>

#include <csignal>

#ifdef Q_OS_WIN

#include <QTimer>

#include <atomic>
#include <windows.h>

namespace {

std::atomic_int pendingInterrupts{0};
std::atomic_bool pendingEnd{false};

// How long the system lets a handler of a closing console run before it ends the process itself.
constexpr DWORD CloseGraceMs = 5000;

BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ++pendingInterrupts;
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The console is going away, as a terminal's SIGHUP on Linux: the run ends with its message and
        // status. The process ends once this handler returns, so it waits for the event loop to end it.
        pendingEnd = true;
        Sleep(CloseGraceMs - 500);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

InterruptWatcher::InterruptWatcher(QObject *parent) : QObject(parent)
{
    // A console handler runs in a thread of its own; the event loop picks its note up.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, &InterruptWatcher::deliverPending);
    poll->start(100);
}

InterruptWatcher::~InterruptWatcher()
{
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

void InterruptWatcher::deliverPending()
{
    for (; pendingInterrupts > 0; --pendingInterrupts)
        emit interrupted();
    if (pendingEnd.exchange(false))
        emit terminated(SIGTERM);
}

#else

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

const int Terminating[] = {SIGTERM, SIGHUP};
static_assert(ExitCode::ofSignal(SIGTERM) == ExitCode::Terminated &&
                  ExitCode::ofSignal(SIGHUP) == ExitCode::HungUp,
              "the exit statuses of the signals that end the process");

// Only async-signal-safe calls here: the byte, the signal's number, wakes the event loop, which does
// the real work.
void onSignal(int number)
{
    const int savedErrno = errno;
    const char byte = char(number);
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}

} // namespace

InterruptWatcher::InterruptWatcher(QObject *parent) : QObject(parent)
{
    if (::pipe(signalPipe) != 0)
        qFatal("vpod-upload: cannot create the pipe for interrupts");
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &InterruptWatcher::deliverPending);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    for (int number : Terminating)
        sigaction(number, &action, nullptr);
}

InterruptWatcher::~InterruptWatcher()
{
    signal(SIGINT, SIG_DFL);
    for (int number : Terminating)
        signal(number, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void InterruptWatcher::deliverPending()
{
    char bytes[16];
    ssize_t count;
    while ((count = ::read(signalPipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (bytes[i] == SIGINT)
                emit interrupted();
            else
                emit terminated(bytes[i]);
        }
    }
}

#endif
