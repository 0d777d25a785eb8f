/*
 * Keeps a line per port and an optional footer, and shows them as a terminal block redrawn in
 * place or as plain output lines. In Bar style the cursor rests below the block and m_drawnLines
 * tells how far up its top is: redraw() goes there and overwrites, erase() goes there and clears.
 * Whatever shortens the block or writes above it must call erase() first and redraw() afterwards.
 * In Lines style or when quiet nothing is drawn, m_drawnLines stays 0 and both do nothing.
 */
#include "progressblock.h"

#include <QTextStream>

#include <algorithm>
#include <utility>

namespace {
const int BarWidth = 30;
const char CursorUp[] = "\x1b[%1A";
const char ClearLine[] = "\r\x1b[2K";
const char ClearToEnd[] = "\x1b[J";
} // namespace

ProgressBlock::ProgressBlock(QTextStream &out, Console *console, Console::ProgressStyle style, bool quiet)
    : m_out(out), m_console(console), m_style(style), m_quiet(quiet)
{
}

void ProgressBlock::addPort(const QString &port)
{
    if (line(port))
        return;
    // The -1 stands for nothing reported yet, so that a first report of 0 is not taken for a
    // repeat.
    m_lines.append(Line{port, -1, QString()});
    if (m_style == Console::ProgressStyle::Bar && !m_quiet)
        redraw();
}

void ProgressBlock::progress(const QString &port, int percent)
{
    Line *entry = line(port);
    percent = qBound(0, percent, 100);
    if (!entry || entry->percent == percent)
        return;
    // The new value is stored even when quiet; the old one is needed to decide whether the step
    // deserves a line.
    const int last = std::exchange(entry->percent, percent);
    if (m_quiet)
        return;
    if (m_style == Console::ProgressStyle::Lines) {
        if (Console::isProgressLine(last, percent))
            m_out << port << ": " << percent << "%\n" << Qt::flush;
    } else
        redraw();
}

void ProgressBlock::conclude(const QString &port, const QString &state)
{
    Line *entry = line(port);
    if (!entry)
        return;
    entry->state = state;
    if (m_quiet)
        return;
    if (m_style == Console::ProgressStyle::Lines)
        m_out << port << ": " << state << '\n' << Qt::flush;
    else
        redraw();
}

void ProgressBlock::remove(const QString &port)
{
    const auto found =
        std::find_if(m_lines.begin(), m_lines.end(), [&](const Line &l) { return l.port == port; });
    if (found == m_lines.end())
        return;
    // Erased while m_drawnLines still counts this line. redraw() clears only the lines it writes,
    // so the old bottom line would otherwise stay on the screen.
    erase();
    m_lines.erase(found);
    redraw();
}

void ProgressBlock::setFooter(const QString &text)
{
    if (text == m_footer)
        return;
    m_footer = text;
    if (m_quiet)
        return;
    if (m_style == Console::ProgressStyle::Lines) {
        if (!text.isEmpty())
            m_out << text << '\n' << Qt::flush;
        return;
    }
    // An emptied footer makes the block one line shorter, which redraw() alone would not clear.
    erase();
    redraw();
}

void ProgressBlock::info(const QString &text)
{
    // The message takes the place of the block, which is then drawn again below it.
    erase();
    m_console->info(text);
    redraw();
}

void ProgressBlock::error(const QString &text)
{
    erase();
    m_console->error(text);
    redraw();
}

void ProgressBlock::close()
{
    m_lines.clear();
    m_footer.clear();
    m_drawnLines = 0;
}

// The pointer leads into m_lines and holds only until a line is added or removed.
ProgressBlock::Line *ProgressBlock::line(const QString &port)
{
    auto found = std::find_if(m_lines.begin(), m_lines.end(), [&](const Line &l) { return l.port == port; });
    return found == m_lines.end() ? nullptr : &*found;
}

QString ProgressBlock::render(const Line &line, int portWidth) const
{
    const int percent = std::max(line.percent, 0);
    // Rounded down: 50 fills 15 of the 30 cells and 99 fills 29, so only 100 shows a full bar.
    const int filled = percent * BarWidth / 100;
    QString text = line.port.leftJustified(portWidth) + QStringLiteral("  [") +
                   QString(filled, QLatin1Char('#')) + QString(BarWidth - filled, QLatin1Char(' ')) +
                   QStringLiteral("] ") + QString::number(percent).rightJustified(3) + QLatin1Char('%');
    if (!line.state.isEmpty())
        text += QStringLiteral("  ") + line.state;
    return text;
}

void ProgressBlock::redraw()
{
    if (m_style != Console::ProgressStyle::Bar || m_quiet || (m_lines.isEmpty() && m_footer.isEmpty()))
        return;
    int portWidth = 0;
    for (const Line &l : m_lines)
        portWidth = std::max(portWidth, int(l.port.size()));
    // Lines leave the block only through erase(); otherwise it only grows, and going back to its top and
    // writing every line covers what was there.
    if (m_drawnLines > 0)
        m_out << QString::fromLatin1(CursorUp).arg(m_drawnLines);
    for (const Line &l : m_lines)
        m_out << ClearLine << render(l, portWidth) << '\n';
    if (!m_footer.isEmpty())
        m_out << ClearLine << m_footer << '\n';
    m_out << Qt::flush;
    // Three ports and a footer, for example, make 4 lines to go up next time.
    m_drawnLines = m_lines.size() + (m_footer.isEmpty() ? 0 : 1);
}

void ProgressBlock::erase()
{
    if (m_drawnLines == 0)
        return;
    m_out << QString::fromLatin1(CursorUp).arg(m_drawnLines) << ClearToEnd << Qt::flush;
    m_drawnLines = 0;
}
