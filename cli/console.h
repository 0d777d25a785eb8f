#pragma once

#include <QString>

#include <cstdio>

class QTextStream;

// Everything vpod-upload tells the user: messages and progress on one stream, errors on the other.
class Console
{
public:
    enum class ProgressStyle
    {
        Bar,  // one line redrawn in place, for a terminal
        Lines // one line per new percentage, for logs and pipes
    };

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

// Whether the stream is shown on a terminal, where progress can be redrawn in place.
bool isTerminal(std::FILE *stream);

// A reader that goes away (`vpod-upload ... | head`) makes writes fail instead of killing the process
// with SIGPIPE: an upload under way must not be cut off by its output.
void survivePipeReaderLoss();
