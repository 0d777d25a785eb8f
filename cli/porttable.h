#pragma once

#include "portinfo.h"

#include <QList>
#include <QString>

// The listing of --list-ports: name, friendly name, VID:PID and whether the port qualifies, in
// aligned columns under a heading; a plain sentence when there are none.
QString formatPortTable(const QList<PortInfo> &ports);
