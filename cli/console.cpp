#include "console.h"

#include <QFile>
#include <QIODevice>
#include <QTextCodec>
#include <QtGlobal>

#include <utility>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

const int BarWidth = 40;

#ifdef Q_OS_WIN

HANDLE handleOf(std::FILE *file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

bool isConsole(std::FILE *file)
{
    DWORD mode = 0;
    return GetConsoleMode(handleOf(file), &mode) != 0;
}

// A console shows UTF-16 whatever its code page; the ANSI code page would turn a Chinese name into
// "???" on an English Windows.
bool writeConsole(HANDLE console, const QString &text)
{
    const auto *units = reinterpret_cast<const wchar_t *>(text.utf16());
    int left = text.size();
    while (left > 0) {
        // In pieces the console takes at once, never between the halves of a surrogate pair.
        int piece = qMin(left, 8192);
        if (piece < left && QChar::isHighSurrogate(units[piece - 1]))
            --piece;
        DWORD written = 0;
        if (!WriteConsoleW(console, units, DWORD(piece), &written, nullptr) || written == 0)
            return false;
        units += written;
        left -= int(written);
    }
    return true;
}

// Bytes to a file or a pipe, through the C runtime as before (its text mode ends lines with CR LF).
bool writeBytes(std::FILE *file, const char *data, size_t size)
{
    const size_t written = std::fwrite(data, 1, size, file);
    return std::fflush(file) == 0 && written == size;
}

// The device under a StandardStream: the stream hands it UTF-8.
class WindowsStandardDevice final : public QIODevice
{
public:
    explicit WindowsStandardDevice(std::FILE *file)
        : m_file(file), m_console(isConsole(file)), m_decoder(QTextCodec::codecForMib(106)->makeDecoder())
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // The decoder keeps a character whose bytes are split between two writes until it is whole.
        const bool written = m_console ? writeConsole(handleOf(m_file), m_decoder->toUnicode(data, int(size)))
                                       : writeBytes(m_file, data, size_t(size));
        return written ? size : -1;
    }

private:
    std::FILE *m_file;
    bool m_console;
    std::unique_ptr<QTextDecoder> m_decoder;
};

void writeDiagnostic(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = qFormatLogMessage(type, context, message) + QLatin1Char('\n');
    if (isConsole(stderr)) {
        writeConsole(handleOf(stderr), line);
    } else {
        const QByteArray bytes = line.toUtf8();
        writeBytes(stderr, bytes.constData(), size_t(bytes.size()));
    }
}

#endif

} // namespace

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

bool Console::isProgressLine(int last, int percent)
{
    return last < 0 || (percent != last && (percent / 10 != last / 10 || percent == 100));
}

void Console::progress(int percent)
{
    percent = qBound(0, percent, 100);
    if (m_quiet || percent == m_lastPercent)
        return;
    const int last = std::exchange(m_lastPercent, percent);
    if (m_style == ProgressStyle::Lines) {
        if (isProgressLine(last, percent))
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

StandardStream::StandardStream(std::FILE *file, QTextCodec *shown)
{
#ifdef Q_OS_WIN
    Q_UNUSED(shown)
    m_device = std::make_unique<WindowsStandardDevice>(file);
    m_stream.setDevice(m_device.get());
    m_stream.setCodec(QTextCodec::codecForMib(106));
#else
    auto device = std::make_unique<QFile>();
    device->open(file, QIODevice::WriteOnly);
    m_device = std::move(device);
    m_stream.setDevice(m_device.get());
    if (shown)
        m_stream.setCodec(shown);
#endif
}

StandardStream::~StandardStream() = default;

void sendDiagnosticsToStandardError()
{
#ifdef Q_OS_WIN
    qInstallMessageHandler(writeDiagnostic);
#endif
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

void surviveFileSizeLimit()
{
#ifndef Q_OS_WIN
    signal(SIGXFSZ, SIG_IGN);
#endif
}
