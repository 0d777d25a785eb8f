#include "porttable.h"

#include "portsource.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <vector>

namespace {

using Row = std::array<QString, 4>;

QString usbIds(const PortInfo &port)
{
    if (port.vendorId == 0 && port.productId == 0)
        return QStringLiteral("-");
    return QStringLiteral("%1:%2")
        .arg(port.vendorId, 4, 16, QLatin1Char('0'))
        .arg(port.productId, 4, 16, QLatin1Char('0'));
}

} // namespace

QString formatPortTable(const QList<PortInfo> &ports)
{
    if (ports.isEmpty())
        return QStringLiteral("no serial ports found\n");

    std::vector<Row> rows;
    rows.push_back({QStringLiteral("NAME"), QStringLiteral("FRIENDLY NAME"), QStringLiteral("VID:PID"),
                    QStringLiteral("QUALIFIES")});
    for (const PortInfo &port : ports) {
        rows.push_back({port.portName, port.friendlyName, usbIds(port),
                        isFlightControllerPort(port) ? QStringLiteral("yes") : QStringLiteral("no")});
    }

    std::array<int, 4> widths{};
    for (const Row &row : rows) {
        for (size_t column = 0; column < row.size(); ++column)
            widths[column] = std::max(widths[column], int(row[column].size()));
    }

    QString table;
    for (const Row &row : rows) {
        QStringList cells;
        for (size_t column = 0; column + 1 < row.size(); ++column)
            cells << row[column].leftJustified(widths[column]);
        cells << row.back();
        table += cells.join(QStringLiteral("  ")) + QLatin1Char('\n');
    }
    return table;
}
