#pragma once

#include "console.h"

#include <QList>
#include <QString>

class QTextStream;

// The progress of several uploads at once, one line per port, and a last line that sums them up: on a
// terminal a block of lines redrawn in place, elsewhere "PORT: N%" for each new percentage and the
// summing-up line whenever it changes. Messages go through it, so that they are written above the block
// instead of into it.
class ProgressBlock
{
public:
    ProgressBlock(QTextStream &out, Console *console, Console::ProgressStyle style, bool quiet);

    void addPort(const QString &port);
    void progress(const QString &port, int percent);
    // The port's last word ("ok", "failed"), shown behind its progress.
    void conclude(const QString &port, const QString &state);
    // Takes the port's line out of the block.
    void remove(const QString &port);
    // The line under the ports; none when empty.
    void setFooter(const QString &text);
    void info(const QString &text);
    void error(const QString &text);
    // Leaves the block as it stands; whatever comes next is written below it.
    void close();

private:
    struct Line
    {
        QString port;
        int percent = -1;
        QString state;
    };

    Line *line(const QString &port);
    QString render(const Line &line, int portWidth) const;
    void redraw();
    void erase();

    QTextStream &m_out;
    Console *m_console;
    Console::ProgressStyle m_style;
    bool m_quiet;
    QList<Line> m_lines;
    QString m_footer;
    int m_drawnLines = 0;
};
