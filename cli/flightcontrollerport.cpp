/*
 * Picks the first qualifying port in list order; the result points into the caller's list, or is
 * null when none qualifies.
 */
#include "flightcontrollerport.h"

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
