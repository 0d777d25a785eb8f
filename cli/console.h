#pragma once

#include <QString>
#include <QTextStream>

#include <cstdio>
#include <memory>

class QIODevice;
class QTextCodec;

// Everything vpod-upload tells the user: messages and progress on one stream, errors on the other.
class Console
{
public:
    enum class ProgressStyle
    {
        Bar,  // one line redrawn in place, for a terminal
        Lines // a line per tenth reached, for logs and pipes
    };

    // Whether progress that went from last to percent is worth a line of its own where lines are kept
    // (a log, a shipper): the first, each new tenth, and the end. last < 0: none yet.
    static bool isProgressLine(int last, int percent);

    Console(QTextStream &out, QTextStream &err, ProgressStyle style, bool quiet);

    void info(const QString &text);
    // Prefixed with the program's name, as the shell's own tools do.
    void error(const QString &text);
    void progress(int percent);

private:
    void endBarLine();

    QTextStream &m_out;
    QTextStream &m_err;
    ProgressStyle m_style;
    bool m_quiet;
    int m_lastPercent = -1;
    bool m_barOpen = false;
};

// vpod-upload's standard output or error as a text stream. On Windows a console is handed the text as
// UTF-16, so that names in any language show whatever the console's code page, and a file or a pipe gets
// UTF-8 (--json included). Elsewhere the text goes out through the codec given (keepNamesExact()'s), or
// the locale's when null.
class StandardStream
{
public:
    StandardStream(std::FILE *file, QTextCodec *shown);
    ~StandardStream();
    StandardStream(const StandardStream &) = delete;
    StandardStream &operator=(const StandardStream &) = delete;

    QTextStream &stream() { return m_stream; }

private:
    std::unique_ptr<QIODevice> m_device;
    QTextStream m_stream;
};

// On Windows Qt's diagnostic lines (--verbose) go to the standard error the way the rest of the output
// does, also where no console is attached (Qt would hand them to the debugger then). Elsewhere Qt's own
// handling stays.
void sendDiagnosticsToStandardError();

// Whether the stream is shown on a terminal, where progress can be redrawn in place.
bool isTerminal(std::FILE *stream);

// A reader that goes away (`vpod-upload ... | head`) makes writes fail instead of killing the process
// with SIGPIPE: an upload under way must not be cut off by its output.
void survivePipeReaderLoss();

// A file that reaches the size limit (ulimit -f) gets a short write, which the record handles as a full
// disk (the line taken back, the failure told), instead of the process being killed by SIGXFSZ with
// uploads running and nothing said.
void surviveFileSizeLimit();
