#pragma once

#include "portinfo.h"

#include <QList>

// The port that the worker's scan takes from a listing: the first with a name whose friendly name
// holds "STM" (case matters), or the first with a name at all when the user named the port. The
// terminal needs the same answer to say which port it is using and when the upload has begun.
bool isFlightControllerPort(const PortInfo &port);
const PortInfo *chosenPort(const QList<PortInfo> &ports, bool chosenByUser);
