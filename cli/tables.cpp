/*
 * Builds the text tables for ports and for upload results. Each formatter collects rows of cells,
 * the heading first, and formatColumns() measures and joins them, so a heading counts towards its
 * column's width like any other cell. Nothing is kept between calls.
 */
#include "tables.h"

#include "failurewords.h"
#include "portsource.h"

#include <algorithm>
#include <vector>

namespace {

QString resultText(const PortResult &result)
{
    switch (result.outcome) {
    case PortResult::Outcome::Succeeded:
        return QStringLiteral("ok");
    case PortResult::Outcome::Abandoned:
        return QStringLiteral("abandoned; the device stays in its bootloader");
    case PortResult::Outcome::HeldBack:
        return QStringLiteral("held back: ") + result.heldBackReason;
    // Leaves the switch for the text below, which is put together from how the run ended.
    case PortResult::Outcome::Failed:
        break;
    }
    // The port has a column of its own.
    return QString::fromStdString(englishSummary(failureWords(result.ended)));
}

} // namespace

QString formatColumns(const QList<QStringList> &rows)
{
    std::vector<int> widths;
    for (const QStringList &row : rows) {
        // Rows may differ in length: widths grows to the longest one, with new columns starting at
        // 0.
        if (int(widths.size()) < row.size())
            widths.resize(size_t(row.size()), 0);
        for (int column = 0; column < row.size(); ++column)
            widths[size_t(column)] = std::max(widths[size_t(column)], int(row[column].size()));
    }

    QString table;
    for (const QStringList &row : rows) {
        QStringList cells;
        // Stops before the last cell, which is added unpadded so that lines have no trailing fill.
        // With the rows "A", "x" and "LONG", "y" the first column is 4 wide, and "A" is followed
        // by three spaces of padding and two of separation.
        for (int column = 0; column + 1 < row.size(); ++column)
            cells << row[column].leftJustified(widths[size_t(column)]);
        // An empty row has no last cell; it comes out as an empty line.
        if (!row.isEmpty())
            cells << row.last();
        table += cells.join(QStringLiteral("  ")) + QLatin1Char('\n');
    }
    return table;
}

QString formatPortTable(const QList<PortInfo> &ports)
{
    if (ports.isEmpty())
        return QStringLiteral("no serial ports found\n");

    QList<QStringList> rows;
    rows << QStringList{QStringLiteral("NAME"), QStringLiteral("FRIENDLY NAME"), QStringLiteral("VID:PID"),
                        QStringLiteral("SERIAL"), QStringLiteral("QUALIFIES")};
    for (const PortInfo &port : ports) {
        // The dash keeps the column visibly filled when a port has no serial number.
        const QString serial = port.serialNumber.isEmpty() ? QStringLiteral("-") : port.serialNumber;
        rows << QStringList{port.portName, port.friendlyName, usbIdText(port), serial,
                            qualificationText(port)};
    }
    return formatColumns(rows);
}

QString formatResultTable(const QList<PortResult> &results)
{
    QList<QStringList> rows;
    rows << QStringList{QStringLiteral("PORT"), QStringLiteral("RESULT"), QStringLiteral("TIME")};
    // One decimal place: 12.34 seconds are shown as "12.3 s".
    for (const PortResult &result : results)
        rows << QStringList{result.port, resultText(result),
                            QStringLiteral("%1 s").arg(result.seconds, 0, 'f', 1)};
    return formatColumns(rows);
}
