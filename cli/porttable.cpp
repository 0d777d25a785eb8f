/*
 * Formats the serial ports as an aligned table, with the verdict of isFlightControllerPort() in
 * the last column.
 */
#include "porttable.h"

#include "portsource.h"
#include "texttable.h"

namespace {

// A dash when both ids are 0; otherwise four hexadecimal digits each, filled up with zeros, so
// that 0x1a2 and 0x5 give "01a2:0005".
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

    QList<QStringList> rows;
    rows << QStringList{QStringLiteral("NAME"), QStringLiteral("FRIENDLY NAME"), QStringLiteral("VID:PID"),
                        QStringLiteral("QUALIFIES")};
    for (const PortInfo &port : ports) {
        rows << QStringList{port.portName, port.friendlyName, usbIds(port),
                            isFlightControllerPort(port) ? QStringLiteral("yes") : QStringLiteral("no")};
    }
    return formatColumns(rows);
}
