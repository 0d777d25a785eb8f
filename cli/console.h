#pragma once

#include <QString>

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
