/*
 * Decides which serial port belongs to the flight controller, and words that decision for
 * messages. A port's name and USB ids go through qualification(), which applies the rules in
 * portrule; filtering, automatic choice and the log's wording all rest on that one answer. A port
 * chosen by the user bypasses the rules. FixedPortSource supplies such a single port from a path.
 */
#include "portsource.h"

#include <algorithm>

portrule::Qualification qualification(const PortInfo &port)
{
    return portrule::qualify(!port.portName.isEmpty(), port.friendlyName.toUtf8().constData(),
                             unsigned(port.vendorId), unsigned(port.productId));
}

bool isFlightControllerPort(const PortInfo &port)
{
    return portrule::qualifies(qualification(port));
}

QList<PortInfo> flightControllerPorts(const QList<PortInfo> &ports)
{
    QList<PortInfo> byName;
    QList<PortInfo> byId;
    for (const PortInfo &port : ports) {
        const portrule::Qualification q = qualification(port);
        if (q == portrule::Qualification::Name)
            byName << port;
        else if (q == portrule::Qualification::UsbId)
            byId << port;
    }
    // Matches by name come before matches by USB id, and each group keeps the order of the
    // listing.
    return byName + byId;
}

// The result points into ports, so it is valid only while that list lives unchanged; it is null
// when nothing fits. For a user's choice, the first entry with a name is enough.
const PortInfo *chosenPort(const QList<PortInfo> &ports, bool chosenByUser)
{
    if (chosenByUser) {
        const auto named = std::find_if(ports.begin(), ports.end(),
                                        [](const PortInfo &port) { return !port.portName.isEmpty(); });
        return named == ports.end() ? nullptr : &*named;
    }
    const auto chosen = portrule::choose(ports.begin(), ports.end(), qualification);
    return chosen == ports.end() ? nullptr : &*chosen;
}

QString qualificationText(const PortInfo &port)
{
    const std::string_view word = portrule::qualificationWord(qualification(port));
    return QString::fromLatin1(word.data(), int(word.size()));
}

QString usbIdText(const PortInfo &port)
{
    if (port.vendorId == 0 && port.productId == 0)
        return QStringLiteral("-");
    // Each id is padded to four hex digits: 10 and 255 give "000a:00ff".
    return QStringLiteral("%1:%2")
        .arg(port.vendorId, 4, 16, QLatin1Char('0'))
        .arg(port.productId, 4, 16, QLatin1Char('0'));
}

QString flightControllerIdsText()
{
    QStringList ids;
    for (const portrule::UsbId &id : portrule::FlightControllerIds) {
        PortInfo port;
        port.vendorId = id.vendorId;
        port.productId = id.productId;
        ids << usbIdText(port);
    }
    return ids.join(QStringLiteral(" or "));
}

QString nameMarkText()
{
    return QString::fromLatin1(portrule::NameMark.data(), int(portrule::NameMark.size()));
}

QString qualifyingPortText()
{
    return QStringLiteral("serial port whose name contains \"%1\" or whose USB id is %2")
        .arg(nameMarkText(), flightControllerIdsText());
}

FixedPortSource::FixedPortSource(const QString &path) : m_path(path) {}

QList<PortInfo> FixedPortSource::ports()
{
    // Known ports keep what the system says of them; a device path (a simulator's, say) stands alone.
    return {portFor(m_path, listSerialPorts())};
}

PortInfo FixedPortSource::portFor(const QString &name, const QList<PortInfo> &listed)
{
    // The name is resolved to a path first, and that same path serves both the search and the
    // stand-alone entry used when the search finds nothing.
    const QString path = resolvePortPath(name);
    return listedPort(path, listed).value_or(unlistedPort(path));
}
