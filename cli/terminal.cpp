#include "terminal.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

bool isTerminal(std::FILE *stream)
{
#ifdef Q_OS_WIN
    // Only a console that takes virtual-terminal sequences can redraw the progress in place; any other
    // (an old console, NUL, which _isatty counts as a terminal) gets the progress line by line.
    if (_isatty(_fileno(stream)) == 0)
        return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void survivePipeReaderLoss()
{
#ifndef Q_OS_WIN
    signal(SIGPIPE, SIG_IGN);
#endif
}
