/*
 * Turns the events of an upload session into terminal output, record lines and JSON objects. With
 * a single upload, text and progress go straight to m_console; the other layouts send them through
 * m_block, which works by port. Each outcome passes through keep(), which builds its record from
 * the result and the firmware details stored earlier, so setFirmware() has to come before the
 * first outcome. The counters move with these events and feed a station's footer and its closing
 * line.
 */
#include "consoleview.h"

#include "failurewords.h"
#include "hmxfirmwareupgradeworker.h"
#include "recordkeeper.h"
#include "systemnames.h"
#include "tables.h"
#include "uploadrecord.h"

#include <QCryptographicHash>
#include <QTextStream>

ConsoleView::ConsoleView(QTextStream &out, QTextStream &err, const Options &options)
    : m_options(options), m_console(out, err, options.style, options.quiet),
      m_block(out, &m_console, options.style, options.quiet)
{
}

void ConsoleView::setFirmware(const QString &file, const QByteArray &image)
{
    m_file = file;
    m_size = image.size();
    // Hashed only for what keeps it: a plain upload does not pay for it.
    if (m_options.json || m_options.record)
        m_sha256 = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
}

void ConsoleView::info(const QString &text)
{
    if (m_options.layout == Layout::One)
        m_console.info(text);
    else
        m_block.info(text);
}

void ConsoleView::error(const QString &text)
{
    if (m_options.layout == Layout::One)
        m_console.error(text);
    else
        m_block.error(text);
}

void ConsoleView::uploadStarted(const QString &port)
{
    ++m_running;
    if (m_options.layout == Layout::One) {
        // Both names go in through one arg() call, which replaces in a single pass: a file name
        // that holds "%2" is shown as it is.
        m_console.info(QStringLiteral("Writing %1 through %2").arg(m_file, port));
        return;
    }
    m_block.addPort(port);
    updateTally();
}

QStringList ConsoleView::failureLines(const PortResult &result)
{
    // The port and the step stay on the first line, for scripts and support; the next step follows.
    const FailureWords words = failureWords(result.ended);
    QStringList lines{
        QStringLiteral("%1: %2").arg(result.port, QString::fromStdString(englishSummary(words)))};
    if (!words.nextStep.empty())
        lines << QString::fromStdString(english(words.nextStep));
    return lines;
}

void ConsoleView::progress(const QString &port, int percent)
{
    if (m_options.layout == Layout::One)
        m_console.progress(percent);
    else
        m_block.progress(port, percent);
}

bool ConsoleView::uploadEnded(const PortResult &result)
{
    // Kept before it is shown: an outcome the user has seen is in the record.
    const bool kept = keep(result);
    if (result.outcome == PortResult::Outcome::HeldBack) {
        // Never started: shown and counted apart, so that the operator sees which drone was not written.
        ++m_heldBack;
        const QString line = QStringLiteral("%1 (serial %2) held back: %3")
                                 .arg(result.port, result.portInfo.serialNumber, result.heldBackReason);
        m_options.layout == Layout::One ? m_console.info(line) : m_block.info(line);
        updateTally();
        return kept;
    }
    // Balances the increment in uploadStarted(); a held-back drone has returned above, because it
    // never raised this count.
    --m_running;
    const bool ok = result.outcome == PortResult::Outcome::Succeeded;
    ok ? ++m_done : ++m_failed;
    switch (m_options.layout) {
    case Layout::One:
        if (ok) {
            m_console.info(QStringLiteral("Done: the flight controller has the new firmware and starts it."));
        } else {
            for (const QString &line : failureLines(result))
                m_console.error(line);
        }
        break;
    case Layout::All:
        m_block.conclude(result.port, ok ? QStringLiteral("ok") : QStringLiteral("failed"));
        if (!ok) {
            for (const QString &line : failureLines(result))
                m_block.error(line);
        }
        break;
    case Layout::Station:
        // A finished drone leaves the live lines for a line of its own above them.
        m_block.remove(result.port);
        if (ok) {
            m_block.info(QStringLiteral("%1: ok (%2 s)").arg(result.port).arg(result.seconds, 0, 'f', 1));
        } else {
            for (const QString &line : failureLines(result))
                m_block.error(line);
        }
        updateTally();
        break;
    }
    return kept;
}

void ConsoleView::uploadsAbandoned(const QList<PortResult> &results)
{
    // The answer of keep() is dropped: it has shown the reason for a failure itself, and the
    // remaining results still get their turn.
    for (const PortResult &result : results)
        keep(result);
    // Moves them from the running count to the abandoned one. The footer is not redrawn here;
    // close() tells the number.
    m_running -= results.size();
    m_abandoned += results.size();
}

void ConsoleView::close(const QList<PortResult> &results)
{
    m_block.close();
    if (m_options.layout == Layout::All && !results.isEmpty())
        m_console.info(formatResultTable(results).trimmed());
    // Counts of zero are left out after the first two: 12 done, 1 failed, none held back and 2
    // abandoned gives "Station stopped: 12 done, 1 failed, 2 abandoned".
    if (m_options.layout == Layout::Station)
        m_console.info(
            QStringLiteral("Station stopped: %1 done, %2 failed%3%4")
                .arg(m_done)
                .arg(m_failed)
                .arg(m_heldBack > 0 ? QStringLiteral(", %1 held back").arg(m_heldBack) : QString())
                .arg(m_abandoned > 0 ? QStringLiteral(", %1 abandoned").arg(m_abandoned) : QString()));
}

// False only when the append to the record failed; without a record the answer is true, whether or
// not JSON was written.
bool ConsoleView::keep(const PortResult &result)
{
    if (!m_options.json && !m_options.record)
        return true;
    const UploadRecord record =
        recordOf(result, m_file, m_size, m_sha256, m_options.station, m_options.firmwareVersion);

    // Goes out before the append, so a record that cannot be written does not cost the reader its
    // object; the flush hands over each result at once instead of leaving it in the buffer.
    if (m_options.json)
        *m_options.json << QString::fromUtf8(recordJson(record)) << '\n' << Qt::flush;
    if (!m_options.record)
        return true;
    QString why;
    QString notice;
    const bool appended = m_options.record->append(record, &why, &notice);
    if (!notice.isEmpty())
        error(notice);
    if (appended)
        return true;
    error(why);
    return false;
}

void ConsoleView::setWaiting(int lines)
{
    // The current total, not a change to add.
    m_waiting = lines;
    updateTally();
}

void ConsoleView::updateTally()
{
    // Callers need not check the layout, as only a station has a footer. With 3 done, 1 failed, 2
    // running and the rest zero it reads "done 3, failed 1, in progress 2".
    if (m_options.layout == Layout::Station)
        m_block.setFooter(
            QStringLiteral("done %1, failed %2, %3in progress %4%5")
                .arg(m_done)
                .arg(m_failed)
                .arg(m_heldBack > 0 ? QStringLiteral("held back %1, ").arg(m_heldBack) : QString())
                .arg(m_running)
                .arg(m_waiting > 0 ? QStringLiteral(", waiting for the database %1").arg(m_waiting)
                                   : QString()));
}
