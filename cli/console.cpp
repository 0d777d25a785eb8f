#include "console.h"

#include <QTextStream>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {
const int BarWidth = 40;
}

Console::Console(QTextStream &out, QTextStream &err, ProgressStyle style, bool quiet)
    : m_out(out), m_err(err), m_style(style), m_quiet(quiet)
{
}

void Console::info(const QString &text)
{
    if (m_quiet)
        return;
    endBarLine();
    m_out << text << '\n' << Qt::flush;
}

void Console::error(const QString &text)
{
    endBarLine();
    m_err << "vpod-upload: " << text << '\n' << Qt::flush;
}

void Console::progress(int percent)
{
    percent = qBound(0, percent, 100);
    if (m_quiet || percent == m_lastPercent)
        return;
    m_lastPercent = percent;
    if (m_style == ProgressStyle::Lines) {
        m_out << "Progress: " << percent << "%\n" << Qt::flush;
        return;
    }
    const int filled = percent * BarWidth / 100;
    m_out << "\r[" << QString(filled, QLatin1Char('#')) << QString(BarWidth - filled, QLatin1Char(' '))
          << "] " << qSetFieldWidth(3) << percent << qSetFieldWidth(0) << '%' << Qt::flush;
    m_barOpen = true;
}

void Console::endBarLine()
{
    // A message written behind the bar would be glued to it, or overwritten by its next redraw.
    if (!m_barOpen)
        return;
    m_out << '\n' << Qt::flush;
    m_barOpen = false;
}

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
