#include "portsource.h"

#include <QFileInfo>

bool isFlightControllerPort(const PortInfo &port)
{
    return !port.portName.isEmpty() && port.friendlyName.contains(QLatin1String("STM"));
}

const PortInfo *chosenPort(const QList<PortInfo> &ports, bool chosenByUser)
{
    for (const PortInfo &port : ports) {
        if (!port.portName.isEmpty() && (chosenByUser || isFlightControllerPort(port)))
            return &port;
    }
    return nullptr;
}

FixedPortSource::FixedPortSource(const QString &path) : m_path(path) {}

QList<PortInfo> FixedPortSource::ports()
{
    // Known ports keep what the system says of them; a device path (a simulator's, say) stands alone.
    const QString path = resolvePortPath(m_path);
    const QList<PortInfo> present = listSerialPorts();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (PortInfo port : present) {
        const QString location = devicePath(port);
        if (port.portName == path || location == path ||
            (!canonical.isEmpty() && QFileInfo(location).canonicalFilePath() == canonical)) {
            port.portName = path;
            return {port};
        }
    }
    PortInfo port;
    port.portName = path;
    port.friendlyName = path;
    port.physName = path;
    return {port};
}
